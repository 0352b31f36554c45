'use strict'
// Signed chat as a real server relays it: players with a chat session whose
// lines reach every client as signed player chat, each line carrying the
// last-seen list its sender's client built; the server packs those lists
// against its own signature cache for each client, and checks what each
// client acknowledges, with its pending limit.
const crypto = require('crypto')

// The server's view of what one player has seen, as the game keeps it
// (net.minecraft.network.chat.LastSeenMessagesValidator: addPending,
// applyOffset, applyUpdate): 20 tracked slots beyond what the player has
// acknowledged, then every signed message sent since. Returns an error text
// for a violation, else null.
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
  // Returns {lastSeen}, the acknowledged signatures in slot order, which the
  // line is signed over, or {error}.
  applyUpdate (offset, acknowledged) {
    const bad = this.applyOffset(offset)
    if (bad) return { error: bad }
    const bit = (i) => (acknowledged[i >> 3] >> (i & 7)) & 1
    for (let i = this.window; i < acknowledged.length * 8; i++) {
      if (bit(i)) return { error: `acknowledged bit ${i} beyond the ${this.window} tracked slots` }
    }
    const lastSeen = []
    for (let i = 0; i < this.window; i++) {
      const entry = this.tracked[i]
      if (bit(i)) {
        if (entry === null) return { error: `acknowledged slot ${i} is empty` }
        entry.pending = false
        lastSeen.push(entry.signature)
      } else {
        if (entry !== null && !entry.pending) return { error: `slot ${i} was acknowledged before and is now left out` }
        this.tracked[i] = null
      }
    }
    return { lastSeen }
  }
}

// ServerGamePacketListenerImpl.addPendingMessage: more tracked than this
// disconnects the player with "multiplayer.disconnect.too_many_pending_chats".
const kPendingLimit = 4096

// A signature's content as a key for sets and comparisons, taken once.
function keyOf (signature) {
  if (signature._key === undefined) signature._key = signature.toString('latin1')
  return signature._key
}

// The server's numbering of recently seen signatures, one per player
// connection (net.minecraft.network.chat.MessageSignatureCache, 1.20.1).
class MessageSignatureCache {
  constructor (size = 128) { this.entries = new Array(size).fill(null) }

  // MessageSignatureCache.pack: the lowest slot holding the content, or -1.
  pack (signature) {
    const key = keyOf(signature)
    for (let i = 0; i < this.entries.length; i++) {
      if (this.entries[i] !== null && keyOf(this.entries[i]) === key) return i
    }
    return -1
  }

  // MessageSignatureCache.push(PlayerChatMessage): the last-seen list, then
  // the own signature, into a deque; each slot from 0 takes the deque's
  // last entry, and what the slot held goes to the deque's front unless the
  // message names it; the fill stops when the deque is empty or the slots
  // run out.
  push (lastSeen, signature) {
    const queue = [...lastSeen]
    if (signature) queue.push(signature)
    const named = new Set(queue.map(keyOf))
    for (let i = 0; queue.length > 0 && i < this.entries.length; i++) {
      const old = this.entries[i]
      this.entries[i] = queue.pop()
      if (old !== null && !named.has(keyOf(old))) queue.unshift(old)
    }
  }
}

// A signed message's last-seen list as the server sends it to one client
// (SignedMessageBody.pack -> LastSeenMessages.pack -> MessageSignature.pack):
// a cached signature by its slot, any other in full. minecraft-protocol
// carries the slot + 1, and 0 before a full signature.
function packLastSeen (lastSeen, cache) {
  return lastSeen.map((signature) => {
    const id = cache.pack(signature)
    return id >= 0 ? { id: id + 1 } : { id: 0, signature }
  })
}

// What a player's own game client has seen, as it builds the last-seen list
// of each line it signs (net.minecraft.network.chat.LastSeenMessagesTracker,
// 20 entries, every message displayed).
class LastSeenMessagesTracker {
  constructor (size = 20) {
    this.tracked = new Array(size).fill(null)
    this.tail = 0
    this.offset = 0
    this.lastTracked = null
  }

  // LastSeenMessagesTracker.addPending: a repeat of the message tracked last
  // is not tracked again.
  addPending (signature) {
    if (this.lastTracked !== null && keyOf(this.lastTracked) === keyOf(signature)) return false
    this.lastTracked = signature
    this.tracked[this.tail] = { signature, pending: true }
    this.tail = (this.tail + 1) % this.tracked.length
    this.offset++
    return true
  }

  // LastSeenMessagesTracker.generateAndApplyUpdate: the tracked entries from
  // the oldest (at the tail) on, all acknowledged.
  generateAndApplyUpdate () {
    const offset = this.offset
    this.offset = 0
    const lastSeen = []
    for (let i = 0; i < this.tracked.length; i++) {
      const entry = this.tracked[(this.tail + i) % this.tracked.length]
      if (entry !== null) {
        lastSeen.push(entry.signature)
        entry.pending = false
      }
    }
    return { lastSeen, offset }
  }
}


function int32 (n) { const b = Buffer.alloc(4); b.writeInt32BE(n); return b }
function int64 (n) { const b = Buffer.alloc(8); b.writeBigInt64BE(BigInt.asIntN(64, n)); return b }
function uuidBytes (u) { return Buffer.from(u.replace(/-/g, ''), 'hex') }

// One player with a chat session, signing as the game's client does: each
// line's last-seen list is what its client tracked of the signed chat it
// received, its own lines included.
class Signer {
  constructor (name) {
    this.name = name
    this.uuid = '5161e7a0-0000-4000-8000-' + crypto.createHash('sha256').update(name).digest('hex').slice(0, 12)
    this.session = crypto.randomUUID()
    const { publicKey, privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
    this.privateKey = privateKey
    this.publicDer = publicKey.export({ type: 'spki', format: 'der' })
    this.index = 0
    this.seen = new LastSeenMessagesTracker()
  }

  // The tab-list entry that announces the player and its chat session.
  infoEntry () {
    return {
      uuid: this.uuid,
      player: { name: this.name, properties: [] },
      chatSession: {
        uuid: this.session,
        publicKey: { expireTime: BigInt(Date.now() + 86400000), keyBytes: this.publicDer, keySignature: crypto.randomBytes(512) }
      },
      gamemode: 0,
      listed: 1,
      latency: 0
    }
  }

  // A new line of this player: its place in the chain, salt, time, last-seen
  // list and signature (PlayerChatMessage.updateSignature: version 1, the
  // link, then SignedMessageBody.updateSignature with LastSeenMessages).
  sign (text) {
    const index = this.index++
    const salt = crypto.randomBytes(8).readBigInt64BE()
    const timestamp = BigInt(Date.now())
    const body = Buffer.from(text, 'utf8')
    const { lastSeen } = this.seen.generateAndApplyUpdate()
    const signable = Buffer.concat([int32(1), uuidBytes(this.uuid), uuidBytes(this.session), int32(index),
      int64(salt), int64(timestamp / 1000n), int32(body.length), body, int32(lastSeen.length), ...lastSeen])
    return { index, salt, timestamp, text, lastSeen, signature: crypto.sign('sha256', signable, this.privateKey) }
  }
}

// A small deterministic generator (mulberry32), so that a run's order of
// speakers is the same every time.
function generator (seed) {
  let a = seed >>> 0
  return () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
}

// The mode as a whole: call attach() for each client that reaches play, and
// say() for each signed line. `names` are the signed players, all in every
// client's tab list.
class SignedChat {
  constructor ({ names, chatType, emit }) {
    this.signers = (names && names.length ? names : ['Sage']).map((n) => new Signer(n))
    this.chatType = chatType
    this.emit = emit
    this.validators = new Map() // client -> LastSeenValidator
    this.caches = new Map() // client -> MessageSignatureCache
    this.applied = new WeakMap() // packet params -> what lastSeenUpdate made of them
    this.pick = generator(1)
  }

  attach (client) {
    this.restart(client)
    client.once('end', () => {
      this.validators.delete(client)
      this.caches.delete(client)
    })
    client.on('packet', (params, meta) => {
      const validator = this.validators.get(client)
      if (meta.state !== 'play' || !validator) return
      if (meta.name === 'message_acknowledgement') {
        const bad = validator.applyOffset(params.count)
        if (bad) this.refuse(client, meta.name, bad)
      } else if (meta.name === 'chat_message' || meta.name === 'chat_command') {
        this.lastSeenUpdate(client, meta.name, params)
      }
    })
  }

  refuse (client, packet, detail) {
    this.emit({ event: 'chat_violation', client: client.id, packet, detail, reason: 'multiplayer.disconnect.chat_validation_failed' })
    this.validators.delete(client)
    client.end('chat validation failed', JSON.stringify({ translate: 'multiplayer.disconnect.chat_validation_failed' }))
  }

  // The last-seen update of one chat line or command applied to the client's
  // window, once per packet whoever asks first: this mode's own check, or
  // secure chat, which verifies the line's signatures over the list the
  // update yields (ServerGamePacketListenerImpl.tryHandleChat:
  // unpackAndApplyLastSeen, then the signed message built over its result).
  // Asking before or after the other makes no difference. Returns
  // {lastSeen} or {error} (the client is then disconnected), or null when
  // the client is not checked (gone, or refused before).
  lastSeenUpdate (client, name, params) {
    if (this.applied.has(params)) return this.applied.get(params)
    const validator = this.validators.get(client)
    if (!validator) return null
    const result = validator.applyUpdate(name === 'chat_message' ? params.offset : params.messageCount, params.acknowledged)
    this.applied.set(params, result)
    if (result.error) this.refuse(client, name, result.error)
    return result
  }

  // The client's bookkeeping starts afresh (a new server after a proxy's
  // switch, or the login), and it hears of the signed players: a new
  // connection starts its numbering afresh
  // (ServerGamePacketListenerImpl's messageSignatureCache).
  restart (client) {
    this.validators.set(client, new LastSeenValidator())
    this.caches.set(client, new MessageSignatureCache())
    client.write('player_info', {
      action: { add_player: true, initialize_chat: true, update_game_mode: true, update_listed: true, update_latency: true, update_display_name: false },
      data: this.signers.map((s) => s.infoEntry())
    })
  }

  // One signed line of `signer` (a name, or the next speaker) to every
  // attached client in `clients`, as PlayerList.broadcastChatMessage sends
  // it: ServerGamePacketListenerImpl.sendPlayerChatMessage packs the body
  // against the client's cache, then addPendingMessage records the message
  // in that cache and in the client's last-seen window. Returns the length
  // of the line's last-seen list.
  say (text, clients, signer) {
    const from = signer ? this.signers.find((s) => s.name === signer) : this.signers[Math.floor(this.pick() * this.signers.length)]
    if (!from) throw new Error('no signed player ' + signer)
    const m = from.sign(text)
    for (const client of clients) {
      const validator = this.validators.get(client)
      const cache = this.caches.get(client)
      if (!validator || !cache) continue
      client.write('player_chat', {
        senderUuid: from.uuid,
        index: m.index,
        signature: m.signature,
        plainMessage: m.text,
        timestamp: m.timestamp,
        salt: m.salt,
        previousMessages: packLastSeen(m.lastSeen, cache),
        unsignedChatContent: undefined,
        filterType: 0,
        type: this.chatType,
        networkName: JSON.stringify({ text: from.name, insertion: from.name }),
        networkTargetName: undefined
      })
      cache.push(m.lastSeen, m.signature)
      validator.addPending(m.signature)
      if (validator.count() > kPendingLimit) {
        this.emit({ event: 'chat_violation', client: client.id, packet: 'player_chat', detail: `${validator.count()} messages pending`, reason: 'multiplayer.disconnect.too_many_pending_chats' })
        this.validators.delete(client)
        client.end('too many pending chats', JSON.stringify({ translate: 'multiplayer.disconnect.too_many_pending_chats' }))
      }
    }
    // Every signed player's client sees the line too (ClientPacketListener.
    // markMessageAsProcessed adds it to its tracker).
    for (const s of this.signers) s.seen.addPending(m.signature)
    return m.lastSeen.length
  }

  // `count` lines, text with {i} replaced by the line's number, at about
  // `perSecond` a second (0: as fast as they can be signed, reading what the
  // clients send between every few lines as a server does). With `every` > 1
  // only one line in `every` is signed chat, the others system lines; with
  // `systemEvery` > 1 every systemEvery-th line is a system line instead.
  // The speaker of each signed line is `from`, or drawn from the signed
  // players. Returns how many lines were signed and the longest last-seen
  // list among them.
  async sayMany ({ text, count, perSecond = 0, every = 1, systemEvery = 0, from }, clients) {
    const start = Date.now()
    const summary = { signed: 0, longestLastSeen: 0 }
    for (let i = 0; i < count; i++) {
      if (perSecond > 0) {
        const wait = start + (i * 1000) / perSecond - Date.now()
        if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait))
      } else if (i % 16 === 0) {
        await new Promise((resolve) => setImmediate(resolve))
      }
      const line = text.replace('{i}', String(i))
      const signed = systemEvery > 1 ? i % systemEvery !== systemEvery - 1 : every <= 1 || i % every === 0
      if (signed) {
        const n = this.say(line, clients(), from)
        summary.signed++
        summary.longestLastSeen = Math.max(summary.longestLastSeen, n)
      } else {
        const content = JSON.stringify({ text: line, color: 'gray' })
        for (const c of clients()) c.write('system_chat', { content, isActionBar: false })
      }
    }
    return summary
  }
}

module.exports = { SignedChat, LastSeenValidator, MessageSignatureCache, LastSeenMessagesTracker }
