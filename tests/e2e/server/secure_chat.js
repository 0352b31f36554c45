'use strict'
// Secure chat as vanilla 1.20.1 enforces it (enforce-secure-chat=true): each
// client's chat session is checked against the key service's key, and every
// chat line and every signed command argument against the session's key and
// chain. The rules, from the decompiled classes:
//
// - ServerGamePacketListenerImpl.handleChatSessionUpdate: a session whose key
//   data equals the current one is ignored; a key that expires before the
//   current one disconnects ("multiplayer.disconnect.expired_public_key");
//   otherwise RemoteChatSession.Data.validate with no grace period:
//   ProfilePublicKey.createValidated refuses an expired key (the same
//   disconnect) and a key whose signature does not verify
//   ("multiplayer.disconnect.invalid_public_key_signature"). A valid one
//   restarts the chain (resetPlayerChatState: a new SignedMessageChain at
//   index 0 for the new session).
// - ProfilePublicKey.Data.signedPayload: the profile UUID's two halves, the
//   expiry in epoch milliseconds, the key's X.509 bytes; the services'
//   validator checks it with SHA1withRSA.
// - SignedMessageChain.decoder: every message takes the next link first;
//   an expired key refuses the message ("chat.disabled.expiredProfileKey",
//   no disconnect); a signature that is missing or does not verify
//   disconnects ("multiplayer.disconnect.unsigned_chat").
//   PlayerChatMessage.updateSignature signs int 1, the link (sender,
//   session, int index) and SignedMessageBody.updateSignature (salt, epoch
//   seconds, the text, the last-seen signatures), with SHA256withRSA.
// - Decoder.REJECT_ALL, the decoder of a player without a chat session on a
//   server that enforces secure chat: every message, and every command with
//   a signable argument, is refused ("chat.disabled.missingProfileKey", no
//   disconnect).
// - ServerGamePacketListenerImpl.collectSignedArguments: each argument that
//   SignableCommand.of collects is unpacked with the signature sent under
//   its name; signatures for anything else are never looked at.
//   SignableCommand.of stops at a redirect to the root (execute ... run).
//
// The last-seen signatures a message is signed over are those of the slots
// it acknowledges (LastSeenMessagesValidator.applyUpdate), as the signedChat
// mode's window applies the packet's update (else there are none); a refused
// update has already disconnected the client and the line goes no further.
const crypto = require('crypto')

function int32 (n) { const b = Buffer.alloc(4); b.writeInt32BE(n); return b }
function int64 (n) { const b = Buffer.alloc(8); b.writeBigInt64BE(BigInt.asIntN(64, BigInt(n))); return b }
// minecraft-protocol reads an i64 as an array whose valueOf is a BigInt.
function big (v) { return BigInt(typeof v === 'object' && v !== null ? v.valueOf() : v) }
function uuidBytes (u) { return Buffer.from(String(u).replace(/-/g, ''), 'hex') }

// SignableCommand.of for the commands of 1.20.1 with a message argument.
function signableArguments (command) {
  const sp = command.indexOf(' ')
  if (sp < 0) return []
  let name = command.slice(0, sp)
  if (name.startsWith('minecraft:')) name = name.slice(10)
  const rest = command.slice(sp + 1)
  if (['say', 'teammsg', 'tm'].includes(name)) return rest ? [{ name: 'message', text: rest }] : []
  if (name === 'me') return rest ? [{ name: 'action', text: rest }] : []
  let arg = null
  if (['tell', 'msg', 'w'].includes(name)) arg = 'message'
  if (['kick', 'ban', 'ban-ip'].includes(name)) arg = 'reason'
  if (!arg) return []
  const end = skipTarget(rest)
  if (end < 0 || end + 1 >= rest.length || rest[end] !== ' ') return []
  return [{ name: arg, text: rest.slice(end + 1) }]
}

// EntitySelectorParser's extent of one target: a quoted name, a selector with
// its [...] options, or a word.
function skipTarget (s) {
  let i = 0
  if (s[0] === '"' || s[0] === "'") {
    for (i = 1; i < s.length; i++) {
      if (s[i] === '\\') i++
      else if (s[i] === s[0]) return i + 1
    }
    return -1
  }
  if (s[0] === '@') {
    i = 2
    if (i > s.length) return -1
    if (s[i] !== '[') return i
    let quote = null
    for (i++; i < s.length; i++) {
      if (quote) {
        if (s[i] === '\\') i++
        else if (s[i] === quote) quote = null
      } else if (s[i] === '"' || s[i] === "'") quote = s[i]
      else if (s[i] === ']') return i + 1
    }
    return -1
  }
  while (i < s.length && s[i] !== ' ') i++
  return i
}

class SecureChat {
  // trustKey: the key service's public key (X.509 DER, base64);
  // lastSeenOf(client, packetName, params): the signatures the packet
  // acknowledges, or null when its update was refused.
  constructor ({ trustKey, emit, lastSeenOf }) {
    this.trust = crypto.createPublicKey({ key: Buffer.from(trustKey, 'base64'), format: 'der', type: 'spki' })
    this.emit = emit
    this.lastSeenOf = lastSeenOf || (() => [])
    this.sessions = new Map() // client -> {id, key, expiresAt, keyBytes, signature, next}
  }

  attach (client) {
    client.on('packet', (params, meta) => {
      if (meta.state === 'play' && meta.name === 'chat_session_update') this.sessionUpdate(client, params)
    })
    client.once('end', () => this.sessions.delete(client))
  }

  // A new server behind a proxy: it has no chat session of the client.
  forget (client) {
    this.sessions.delete(client)
  }

  disconnect (client, key, detail) {
    this.emit({ event: 'secure_chat', client: client.id, verdict: 'disconnect', reason: key, detail })
    client.end(key, JSON.stringify({ translate: key }))
  }

  refuse (client, key, detail) {
    this.emit({ event: 'secure_chat', client: client.id, verdict: 'refused', reason: key, detail })
    client.write('system_chat', { content: JSON.stringify({ translate: key, color: 'red' }), isActionBar: false })
  }

  sessionUpdate (client, p) {
    const expiresAt = big(p.expireTime)
    const keyBytes = Buffer.from(p.publicKey)
    const signature = Buffer.from(p.signature)
    const old = this.sessions.get(client)
    if (old && old.expiresAt === expiresAt && old.keyBytes.equals(keyBytes) && old.signature.equals(signature)) return
    if (old && expiresAt < old.expiresAt) return this.disconnect(client, 'multiplayer.disconnect.expired_public_key', 'older key')
    if (expiresAt < BigInt(Date.now())) return this.disconnect(client, 'multiplayer.disconnect.expired_public_key', 'expired')
    const payload = Buffer.concat([uuidBytes(client.uuid), int64(expiresAt), keyBytes])
    if (!crypto.verify('sha1', payload, this.trust, signature)) {
      return this.disconnect(client, 'multiplayer.disconnect.invalid_public_key_signature', 'key signature')
    }
    let key
    try {
      key = crypto.createPublicKey({ key: keyBytes, format: 'der', type: 'spki' })
    } catch (e) {
      return this.disconnect(client, 'multiplayer.disconnect.invalid_public_key_signature', 'not a key')
    }
    this.sessions.set(client, { id: p.sessionUUID, key, expiresAt, keyBytes, signature, next: 0 })
    this.emit({ event: 'chat_session', client: client.id, session: p.sessionUUID, expiresAt: String(expiresAt) })
  }

  // One message through the chain: false when it is refused or disconnects.
  unpack (client, session, signature, text, timestamp, salt, lastSeen, what) {
    const index = session.next++
    if (session.expiresAt < BigInt(Date.now())) {
      this.refuse(client, 'chat.disabled.expiredProfileKey', what)
      return false
    }
    const signed = Buffer.concat([int32(1), uuidBytes(client.uuid), uuidBytes(session.id), int32(index),
      int64(big(salt)), int64(big(timestamp) / 1000n), int32(Buffer.byteLength(text)), Buffer.from(text, 'utf8'),
      int32(lastSeen.length), ...lastSeen])
    if (!signature || !crypto.verify('sha256', signed, session.key, Buffer.from(signature))) {
      this.disconnect(client, 'multiplayer.disconnect.unsigned_chat', `${what}: index ${index}, ${signature ? 'bad' : 'no'} signature`)
      return false
    }
    return true
  }

  // Called by the world before it acts on a chat line or command: true when
  // the game would go on with it.
  admit (client, name, p) {
    const session = this.sessions.get(client)
    if (name === 'chat_message') {
      if (!session) {
        this.refuse(client, 'chat.disabled.missingProfileKey', 'chat')
        return false
      }
      const lastSeen = this.lastSeenOf(client, name, p)
      if (lastSeen === null) return false
      const ok = this.unpack(client, session, p.signature, p.message, p.timestamp, p.salt, lastSeen, 'chat')
      if (ok) this.emit({ event: 'secure_chat', client: client.id, verdict: 'signed', packet: name, text: p.message })
      return ok
    }
    if (name === 'chat_command') {
      const args = signableArguments(p.command)
      if (args.length === 0) return true
      if (!session) {
        this.refuse(client, 'chat.disabled.missingProfileKey', 'command')
        return false
      }
      const lastSeen = this.lastSeenOf(client, name, p)
      if (lastSeen === null) return false
      const sent = new Map((p.argumentSignatures || []).map((a) => [a.argumentName, a.signature]))
      for (const a of args) {
        if (!this.unpack(client, session, sent.get(a.name), a.text, p.timestamp, p.salt, lastSeen, `/${p.command.split(' ')[0]} ${a.name}`)) return false
      }
      this.emit({ event: 'secure_chat', client: client.id, verdict: 'signed', packet: name, text: p.command, arguments: args.map((a) => a.name) })
      return true
    }
    return true
  }
}

module.exports = { SecureChat, signableArguments }
