'use strict'
// A server resource pack, sent at join as the game does
// (PlayerList.placeNewPlayer: ServerPlayer.sendTexturePack with the
// server's pack) and again on a reload, as plugins (ForcePack,
// ItemsAdder ...) do, with the rules a player must meet:
//   - declined: the game kicks when the pack is required
//     (ServerGamePacketListenerImpl.handleResourcePackResponse:
//     "multiplayer.requiredTexturePrompt.disconnect");
//   - the plugin's rules (ForcePack), not the game's: failed download
//     kicks; no "loaded" within `timeoutMs` of the request kicks; "loaded"
//     without "accepted" before it kicks; a second "accepted" for one
//     request kicks; a repeated "loaded" is ignored.
// In 1.20.1 a status names no pack: it answers the request sent last.
// Statuses are 0 loaded, 1 declined, 2 failed download, 3 accepted
// (ServerboundResourcePackPacket.Action).

const LOADED = 0
const DECLINED = 1
const FAILED = 2
const ACCEPTED = 3

class ResourcePacks {
  constructor ({ url = 'http://127.0.0.1:9/pack.zip', hash = 'da39a3ee5e6b4b0d3255bfef95601890afd80709', forced = true, prompt, timeoutMs = 20000, emit }) {
    this.pack = { url, hash, forced, prompt }
    this.timeoutMs = timeoutMs
    this.emit = emit
    this.states = new Map() // client -> { request, phase, timer }
  }

  attach (client) {
    const state = { request: 0, phase: 'none', timer: null }
    this.states.set(client, state)
    client.on('packet', (params, meta) => {
      if (meta.state !== 'play' || meta.name !== 'resource_pack_receive' || !this.states.has(client)) return
      this.status(client, state, params.result)
    })
    client.once('end', () => {
      clearTimeout(state.timer)
      this.states.delete(client)
    })
    this.send(client)
  }

  // Sends the pack (again) to one client: a new request.
  send (client) {
    const state = this.states.get(client)
    if (!state) return
    clearTimeout(state.timer)
    state.request++
    state.phase = 'sent'
    const request = state.request
    client.write('resource_pack_send', {
      url: this.pack.url,
      hash: this.pack.hash,
      forced: this.pack.forced,
      promptMessage: this.pack.prompt === undefined ? undefined : JSON.stringify(this.pack.prompt)
    })
    this.emit({ event: 'pack_sent', client: client.id, request })
    state.timer = setTimeout(() => this.kick(client, 'no pack loaded within the time limit', request), this.timeoutMs)
  }

  // Every client again, as a plugin's reload does.
  reload (clients) {
    for (const c of clients) this.send(c)
  }

  status (client, state, result) {
    this.emit({ event: 'pack_status', client: client.id, request: state.request, result })
    if (result === DECLINED) {
      if (this.pack.forced) this.kick(client, 'declined', state.request, 'multiplayer.requiredTexturePrompt.disconnect')
    } else if (result === FAILED) {
      this.kick(client, 'failed download', state.request)
    } else if (result === ACCEPTED) {
      if (state.phase !== 'sent') return this.kick(client, `accepted while ${state.phase}`, state.request)
      state.phase = 'accepted'
    } else if (result === LOADED) {
      // A repeated "loaded" changes nothing.
      if (state.phase === 'loaded') return
      if (state.phase !== 'accepted') return this.kick(client, `loaded while ${state.phase}`, state.request)
      state.phase = 'loaded'
      clearTimeout(state.timer)
    }
  }

  kick (client, detail, request, key = 'Please accept the server resource pack') {
    if (!this.states.has(client)) return
    const state = this.states.get(client)
    clearTimeout(state.timer)
    this.states.delete(client)
    this.emit({ event: 'rule', client: client.id, username: client.username, rule: 'resource_pack', detail, request })
    client.end(detail, JSON.stringify(key.includes('.') ? { translate: key } : { text: key }))
  }
}

module.exports = { ResourcePacks }
