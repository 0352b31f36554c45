'use strict'
// A Forge 1.20.1 server as a vanilla client meets it (option "forge"): the
// status ping carries "forgeData" (its channels, mods and network version),
// and the login asks on the "fml:loginwrapper" channel, which a vanilla client
// does not understand, before the server refuses it.

const MODS = [{ modId: 'forge', modmarker: '47.2.0' }, { modId: 'examplemod', modmarker: '1.0.0' }]

function status (response) {
  response.forgeData = {
    channels: [{ res: 'fml:handshake', version: 'FML3', required: true }],
    mods: MODS,
    fmlNetworkVersion: 3,
    truncated: false
  }
  return response
}

// Sends the wrapped handshake, waits for the answer, then refuses the client.
function refuseLogin (client, emit) {
  client.once('login_plugin_response', (packet) => {
    emit({ event: 'forge_refused', client: client.id, understood: packet.data !== undefined })
    client.end('forge', JSON.stringify({
      text: 'This server has mods that require Forge to be installed on the client. Contact your server admin for more details.'
    }))
  })
  client.write('login_plugin_request', { messageId: 0, channel: 'fml:loginwrapper', data: Buffer.from('0d666d6c3a68616e647368616b6500', 'hex') })
}

module.exports = { status, refuseLogin }
