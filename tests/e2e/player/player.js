'use strict'
// A second player for end-to-end tests: a mineflayer bot in offline mode that
// joins a game server on this machine, driven by JSON lines on stdin.
//
// Usage: node player.js '{"host":"127.0.0.1","port":N,"username":"Steve"}'
//
// Standard output, one JSON object per line:
//   {"event":"listening"}             the script runs (first line, always)
//   {"event":"login"}                 the server accepted the login
//   {"event":"spawn"}
//   {"event":"message","text":T,"position":P,"json":{...}}
//       every chat or system line, T as plain text, P "chat", "system" or "game_info"
//   {"event":"kicked","reason":T,"json":R,"loggedIn":B}   R the raw reason
//   {"event":"end","reason":..}       the connection is gone; the script exits
//   {"event":"error","message":..}
//
// Standard input, one JSON command per line:
//   {"cmd":"chat","text":"hello"}     a chat line (or a command when it starts with "/")
//   {"cmd":"quit"}                    leave the game
// The script also leaves when its standard input closes.

const net = require('net')
const mineflayer = require('mineflayer')
const { onJSONLines } = require('../json_lines')

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function isLoopback (host) {
  return host === 'localhost' || host === '::1' || (net.isIPv4(host) && host.startsWith('127.'))
}

function main () {
  const opts = JSON.parse(process.argv[2] || '{}')
  const host = opts.host || '127.0.0.1'
  if (!isLoopback(host)) throw new Error('the game server must be on a loopback address: ' + host)

  const bot = mineflayer.createBot({
    host,
    port: opts.port,
    username: opts.username || 'Steve',
    auth: 'offline',
    version: '1.20.1',
    physicsEnabled: false,
    hideErrors: true,
    logErrors: false
  })
  const ChatMessage = require('prismarine-chat')('1.20.1')
  emit({ event: 'listening' })

  bot.on('login', () => emit({ event: 'login' }))
  bot.on('spawn', () => emit({ event: 'spawn' }))
  bot.on('message', (msg, position) => {
    emit({ event: 'message', text: msg.toString(), position, json: msg.json })
  })
  bot.on('kicked', (reason, loggedIn) => {
    let text = reason
    let raw = reason
    try {
      raw = typeof reason === 'string' ? JSON.parse(reason) : reason
      text = new ChatMessage(raw).toString()
    } catch {}
    emit({ event: 'kicked', reason: text, json: raw, loggedIn })
  })
  bot.on('error', (e) => emit({ event: 'error', message: String(e && e.message) }))
  bot.on('end', (reason) => {
    emit({ event: 'end', reason: String(reason) })
    setTimeout(() => process.exit(0), 50)
  })

  onJSONLines(process.stdin, (cmd) => {
    try {
      if (cmd.cmd === 'chat') bot.chat(cmd.text)
      else if (cmd.cmd === 'quit') bot.quit()
      else throw new Error('unknown command ' + cmd.cmd)
      emit({ event: 'done', cmd: cmd.cmd })
    } catch (e) {
      emit({ event: 'error', message: String(e && e.message) })
    }
  }, (line) => emit({ event: 'error', message: 'bad command: ' + line }))
  process.stdin.on('end', () => {
    bot.quit()
    setTimeout(() => process.exit(0), 200)
  })
}

try {
  main()
} catch (e) {
  emit({ event: 'error', message: String(e && e.stack) })
  process.exit(1)
}
