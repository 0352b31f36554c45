'use strict'
// Commands for the Node peers arrive as JSON, one object a line, on standard
// input. Calls `handle(cmd)` for each, in order; a line that is not JSON goes
// to `bad(line)`.
function onJSONLines (stream, handle, bad) {
  let buffered = ''
  stream.setEncoding('utf8')
  stream.on('data', (chunk) => {
    buffered += chunk
    let nl
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, nl).trim()
      buffered = buffered.slice(nl + 1)
      if (!line) continue
      let cmd
      try { cmd = JSON.parse(line) } catch (e) { bad(line); continue }
      handle(cmd)
    }
  })
}

module.exports = { onJSONLines }
