// Prints, as one JSON object, the plain text that prismarine-chat (an
// independent renderer, with minecraft-data's 1.20.1 language) gives for the
// component of every captured system_chat packet: {"N": text, ...}.
// usage: node render_captures.js E2E_DIR
const fs = require('fs')
const path = require('path')

const e2e = process.argv[2]
const ChatMessage = require(path.join(e2e, 'node_modules', 'prismarine-chat'))('1.20.1')
const dir = path.join(e2e, 'node_modules/minecraft-packets/minecraft-packets/data/pc/1.20.1/from-server/system_chat')
const out = {}
for (const f of fs.readdirSync(dir)) {
  if (!f.endsWith('.json')) continue
  const packet = JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8'))
  out[path.basename(f, '.json')] = new ChatMessage(JSON.parse(packet.content)).toString()
}
process.stdout.write(JSON.stringify(out))
