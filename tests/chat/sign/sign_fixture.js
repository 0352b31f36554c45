// Plays the chat-signing side of a 1.20.1 game client, with node:crypto only.
// Reads one JSON request on stdin:
//   { "messages": [ { "sender": hex16, "session": hex16, "index": n,
//                     "salt": "decimal int64", "timestamp": "decimal ms",
//                     "text": "...", "lastSeen": [hex256, ...] } ] }
// and writes on stdout:
//   { "publicKey": hex DER SubjectPublicKeyInfo of a fresh RSA-2048 key,
//     "signatures": [hex256 per message],
//     "serviceKey": hex DER of a second RSA-2048 key playing the key service,
//     "keySignature": hex of the service's signature of publicKey,
//     "ecKey": hex DER of an elliptic-curve public key }
'use strict'
const crypto = require('node:crypto')

function int32 (n) {
  const b = Buffer.alloc(4)
  b.writeInt32BE(n)
  return b
}

function int64 (s) {
  const b = Buffer.alloc(8)
  b.writeBigInt64BE(BigInt(s))
  return b
}

// What the client feeds its SHA256withRSA signer for one chat message.
function signable (m) {
  const text = Buffer.from(m.text, 'utf8')
  const seconds = BigInt(m.timestamp) / 1000n
  const lastSeen = (m.lastSeen || []).map(h => Buffer.from(h, 'hex'))
  return Buffer.concat([
    int32(1),
    Buffer.from(m.sender, 'hex'),
    Buffer.from(m.session, 'hex'),
    int32(m.index),
    int64(m.salt),
    int64(seconds),
    int32(text.length), text,
    int32(lastSeen.length), ...lastSeen
  ])
}

// The key service signs a text form of the player's DER key: a PEM-style
// block with 76-character Base64 lines.
function keyText (der) {
  const b64 = der.toString('base64')
  const lines = b64.match(/.{1,76}/g) || []
  return '-----BEGIN RSA PRIVATE KEY-----\n' + lines.map(l => l + '\n').join('') +
    '\n-----END RSA PRIVATE KEY-----\n'
}

const request = JSON.parse(require('node:fs').readFileSync(0, 'utf8'))
const player = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
const service = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
const der = player.publicKey.export({ type: 'spki', format: 'der' })

const out = {
  publicKey: der.toString('hex'),
  signatures: request.messages.map(m => crypto.sign('sha256', signable(m), player.privateKey).toString('hex')),
  serviceKey: service.publicKey.export({ type: 'spki', format: 'der' }).toString('hex'),
  keySignature: crypto.sign('sha256', Buffer.from(keyText(der), 'latin1'), service.privateKey).toString('hex'),
  ecKey: crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' }).publicKey
    .export({ type: 'spki', format: 'der' }).toString('hex')
}
process.stdout.write(JSON.stringify(out))
