'use strict'
// Signed chat as a real server relays it: one player with a chat session
// whose lines reach every client as signed player chat, and the server's
// last-seen check of what each client acknowledges, with its pending limit.
const crypto = require('crypto')

// The server's view of what one player has seen, as the game keeps it: 20
// tracked slots beyond what the player has acknowledged, then every signed
// message sent since. Returns an error text for a violation, else null.
class LastSeenValidator {
  constructor (window = 20) {
    this.window = window
    this.tracked = new Array(window).fill(null)
    this.lastPending = null
  }

  // A signed message sent to the player. A signature repeating the one sent
  // just before is not tracked twice.
  addPending (signature) {
    if (this.lastPending && signature.equals(this.lastPending)) return
    this.tracked.push({ signature, pending: true })
    this.lastPending = signature
  }

  count () { return this.tracked.length }

  // The message acknowledgement: drop `offset` messages the player has seen.
  applyOffset (offset) {
    const most = this.tracked.length - this.window
    if (!(offset >= 0 && offset <= most)) return `offset ${offset} beyond the ${most} messages sent`
    this.tracked.splice(0, offset)
    return null
  }

  // A chat line or command: the offset, then one bit per tracked slot
  // (bit i is bit i % 8 of byte i / 8). An acknowledged slot must hold a
  // message; a slot left out must not have been acknowledged before.
  applyUpdate (offset, acknowledged) {
    const bad = this.applyOffset(offset)
    if (bad) return bad
    const bit = (i) => (acknowledged[i >> 3] >> (i & 7)) & 1
    for (let i = this.window; i < acknowledged.length * 8; i++) {
      if (bit(i)) return `acknowledged bit ${i} beyond the ${this.window} tracked slots`
    }
    for (let i = 0; i < this.window; i++) {
      const entry = this.tracked[i]
      if (bit(i)) {
        if (entry === null) return `acknowledged slot ${i} is empty`
        entry.pending = false
      } else {
        if (entry !== null && !entry.pending) return `slot ${i} was acknowledged before and is now left out`
        this.tracked[i] = null
      }
    }
    return null
  }
}

const kPendingLimit = 4096

function int32 (n) { const b = Buffer.alloc(4); b.writeInt32BE(n); return b }
function int64 (n) { const b = Buffer.alloc(8); b.writeBigInt64BE(BigInt.asIntN(64, n)); return b }
function uuidBytes (u) { return Buffer.from(u.replace(/-/g, ''), 'hex') }

// One player with a chat session, signing as the game's client does.
class Signer {
  constructor (name) {
    this.name = name
    this.uuid = '5161e7a0-0000-4000-8000-' + crypto.createHash('sha256').update(name).digest('hex').slice(0, 12)
    this.session = crypto.randomUUID()
    const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
    this.privateKey = privateKey
    this.publicDer = publicKey.export({ type: 'spki', format: 'der' })
    this.index = 0
  }

  // The tab-list entry that announces the player and its chat session.
  infoPacket () {
    return {
      action: { add_player: true, initialize_chat: true, update_game_mode: true, update_listed: true, update_latency: true, update_display_name: false },
      data: [{
        uuid: this.uuid,
        player: { name: this.name, properties: [] },
        chatSession: {
          uuid: this.session,
          publicKey: { expireTime: BigInt(Date.now() + 86400000), keyBytes: this.publicDer, keySignature: crypto.randomBytes(512) }
        },
        gamemode: 0,
        listed: 1,
        latency: 0
      }]
    }
  }

  // A new line of this player: its place in the chain, salt, time and signature.
  sign (text) {
    const index = this.index++
    const salt = crypto.randomBytes(8).readBigInt64BE()
    const timestamp = BigInt(Date.now())
    const body = Buffer.from(text, 'utf8')
    const signable = Buffer.concat([int32(1), uuidBytes(this.uuid), uuidBytes(this.session), int32(index),
      int64(salt), int64(timestamp / 1000n), int32(body.length), body, int32(0)])
    return { index, salt, timestamp, text, signature: crypto.sign('sha256', signable, this.privateKey) }
  }
}

// The mode as a whole: call attach() for each client that reaches play, and
// say() for each line of the signer.
class SignedChat {
  constructor ({ name, chatType, emit }) {
    this.signer = new Signer(name || 'Sage')
    this.chatType = chatType
    this.emit = emit
    this.validators = new Map() // client -> LastSeenValidator
  }

  attach (client) {
    this.restart(client)
    client.once('end', () => this.validators.delete(client))
    const refuse = (packet, detail) => {
      this.emit({ event: 'chat_violation', client: client.id, packet, detail, reason: 'multiplayer.disconnect.chat_validation_failed' })
      this.validators.delete(client)
      client.end('chat validation failed', JSON.stringify({ translate: 'multiplayer.disconnect.chat_validation_failed' }))
    }
    client.on('packet', (params, meta) => {
      const validator = this.validators.get(client)
      if (meta.state !== 'play' || !validator) return
      let bad = null
      if (meta.name === 'message_acknowledgement') bad = validator.applyOffset(params.count)
      else if (meta.name === 'chat_message') bad = validator.applyUpdate(params.offset, params.acknowledged)
      else if (meta.name === 'chat_command') bad = validator.applyUpdate(params.messageCount, params.acknowledged)
      else return
      if (bad) refuse(meta.name, bad)
    })
  }

  // The client's bookkeeping starts afresh (a new server after a proxy's
  // switch, or the login), and it hears of the signed player.
  restart (client) {
    this.validators.set(client, new LastSeenValidator())
    client.write('player_info', this.signer.infoPacket())
  }

  // One signed line to every attached client in `clients`.
  say (text, clients) {
    const m = this.signer.sign(text)
    for (const client of clients) {
      const validator = this.validators.get(client)
      if (!validator) continue
      client.write('player_chat', {
        senderUuid: this.signer.uuid,
        index: m.index,
        signature: m.signature,
        plainMessage: m.text,
        timestamp: m.timestamp,
        salt: m.salt,
        previousMessages: [],
        unsignedChatContent: undefined,
        filterType: 0,
        type: this.chatType,
        networkName: JSON.stringify({ text: this.signer.name, insertion: this.signer.name }),
        networkTargetName: undefined
      })
      validator.addPending(m.signature)
      if (validator.count() > kPendingLimit) {
        this.emit({ event: 'chat_violation', client: client.id, packet: 'player_chat', detail: `${validator.count()} messages pending`, reason: 'multiplayer.disconnect.too_many_pending_chats' })
        this.validators.delete(client)
        client.end('too many pending chats', JSON.stringify({ translate: 'multiplayer.disconnect.too_many_pending_chats' }))
      }
    }
  }

  // `count` lines, text with {i} replaced by the line's number, at about
  // `perSecond` a second (0: as fast as they can be signed, reading what the
  // clients send between every few lines as a server does). With `every` > 1
  // only one line in `every` is signed chat, the others system lines.
  async sayMany ({ text, count, perSecond = 0, every = 1 }, clients) {
    const start = Date.now()
    for (let i = 0; i < count; i++) {
      if (perSecond > 0) {
        const wait = start + (i * 1000) / perSecond - Date.now()
        if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait))
      } else if (i % 16 === 0) {
        await new Promise((resolve) => setImmediate(resolve))
      }
      const line = text.replace('{i}', String(i))
      if (every <= 1 || i % every === 0) {
        this.say(line, clients())
      } else {
        const content = JSON.stringify({ text: line, color: 'gray' })
        for (const c of clients()) c.write('system_chat', { content, isActionBar: false })
      }
    }
  }
}

module.exports = { SignedChat, LastSeenValidator }
