'use strict'
// Pings as an anti-cheat plugin sends them (Grim's transactions): a play
// `ping` every 80 to 100 ms with ids 0, -1, -2 ..., each to be answered by a
// `pong` with the same id, in order. A client that leaves the oldest ping
// unanswered for `timeoutMs` (the plugin's max-transaction-time, 60 s by
// default) is kicked with "disconnect.timeout"; a pong that is not the one
// next expected gets a kick too. This is the plugin's rule, not the game's:
// the vanilla server sends no pings and ignores pongs
// (ServerGamePacketListenerImpl.handlePong does nothing).

class PingCheck {
  constructor ({ minIntervalMs = 80, maxIntervalMs = 100, timeoutMs = 60000, emit }) {
    this.minIntervalMs = minIntervalMs
    this.maxIntervalMs = maxIntervalMs
    this.timeoutMs = timeoutMs
    this.emit = emit
    this.states = new Map() // client -> { nextId, outstanding: [{id, at}], sent, answered, worstMs }
  }

  attach (client) {
    const state = { nextId: 0, outstanding: [], sent: 0, answered: 0, worstMs: 0, timer: null }
    this.states.set(client, state)
    const kick = (key, detail) => {
      if (!this.states.has(client)) return
      this.stop(client)
      this.emit({ event: 'rule', client: client.id, username: client.username, rule: key, detail })
      client.end(key, JSON.stringify({ translate: key }))
    }
    const tick = () => {
      if (!this.states.has(client)) return
      const now = Date.now()
      const oldest = state.outstanding[0]
      if (oldest && now - oldest.at > this.timeoutMs) return kick('disconnect.timeout', `ping ${oldest.id} unanswered for ${now - oldest.at} ms`)
      const id = state.nextId--
      state.outstanding.push({ id, at: now })
      state.sent++
      client.write('ping', { id })
      const span = this.maxIntervalMs - this.minIntervalMs
      state.timer = setTimeout(tick, this.minIntervalMs + Math.floor(Math.random() * (span + 1)))
    }
    client.on('packet', (params, meta) => {
      if (meta.state !== 'play' || meta.name !== 'pong' || !this.states.has(client)) return
      const expected = state.outstanding.shift()
      if (!expected || expected.id !== params.id) {
        return kick('disconnect.timeout', `pong ${params.id} where ${expected ? expected.id : 'none'} was due`)
      }
      state.answered++
      state.worstMs = Math.max(state.worstMs, Date.now() - expected.at)
    })
    client.once('end', () => this.stop(client))
    tick()
  }

  stop (client) {
    const state = this.states.get(client)
    if (!state) return
    clearTimeout(state.timer)
    this.states.delete(client)
  }

  // What each client has been sent and has answered.
  stats () {
    const out = []
    for (const [client, s] of this.states) {
      out.push({ client: client.id, sent: s.sent, answered: s.answered, outstanding: s.outstanding.length, worstMs: s.worstMs })
    }
    return out
  }
}

module.exports = { PingCheck }
