'use strict'
// The real 1.20.1 game server for end-to-end tests (minecraft-protocol's server
// side), with knobs the tests need and a line protocol to drive it.
//
// Usage: node game_server.js '<options as JSON>'
//
// Standard output, one JSON object per line:
//   {"event":"listening","port":N,"sessionUrl":U}   always the first line
//   {"event":"connection","client":C}
//   {"event":"packet","client":C,"state":S,"name":P,"params":{...}}
//       every packet the client sent (Buffers as hex text, BigInts as text)
//   {"event":"login","client":C,"username":..,"uuid":..}  after login success
//   {"event":"end","client":C,"reason":..}
//   {"event":"session_join",...} / {"event":"session_hasJoined",...}
//       requests to the in-process session fixture (online mode)
//   {"event":"done","cmd":..}   a command from standard input has been carried out
//   {"event":"error","message":..}
//   {"event":"chat_violation","client":C,"packet":P,"detail":..,"reason":..}
//       (signedChat) the client broke the last-seen rules and was disconnected
//
// Standard input, one JSON command per line (also accepted in options.afterJoin):
//   {"cmd":"write","name":P,"params":{...}}  write a packet by its minecraft-data name;
//       in params {"$hex":"0a0b"} stands for a Buffer and {"$i64":"-5"} for a
//       64-bit number given as decimal text
//   {"cmd":"raw","hex":"<id varint><payload>"}  write any packet as bytes
//   {"cmd":"end","reason":"text"}   kick: disconnect packet, then close
//   {"cmd":"close"}                 flush and close the connection, no disconnect packet
//   {"cmd":"wait","ms":N}           (in afterJoin scripts) pause
//   {"cmd":"quit"}                  stop the server and exit
//   {"cmd":"signed_chat","text":"line {i}","count":N,"perSecond":R,"every":K,
//    "systemEvery":S,"from":P}
//       (signedChat) N lines of the signed-chat players (of P alone when given),
//       {i} being the line's number, at about R a second (0 or absent: as fast
//       as they are signed); with K > 1 one line in K is signed chat and the
//       others system lines; with S > 1 every S-th line is a system line; then
//       {"event":"signed_chat_done","signed":n,"longestLastSeen":m}
//   {"cmd":"entry","uuid":U,"name":N,"listed":B,"joinLine":J}  (players) a tab-list
//       entry that is no connected player (an NPC of a plugin, an unlisted entry, or
//       with J true a player on another server of a proxy, announced with the join
//       line); commands can name it like a player, and a kick removes it
//   {"cmd":"unentry","uuid":U}      (players) removes such an entry
//   {"cmd":"options","options":{...}}  changes options from now on (joinLine, opLevels, ...)
//   {"cmd":"pack_reload"}           (resourcePack) send the pack again, as a plugin's reload
//   {"cmd":"ping_stats"}            (pings) report {"event":"ping_stats","clients":[{client,
//       sent, answered, outstanding, worstMs}]}
//   {"cmd":"switch","entries":[{uuid,name}]}  (players) a proxy moves the client to
//       another server (server_switch.js): every tab entry removed, a new login and
//       a respawn, the new server's tab list (the connected players and these
//       entries) and fresh chat bookkeeping
// Commands go to every connected client unless "client" names one.
// The process also exits when its standard input closes.
//
// Options:
//   onlineMode (false)           ask for encryption and check the session
//   sessionServer                base URL of the session service (loopback only);
//                                with onlineMode and no URL, a fixture is started here
//   sessionRefuseTokens ([])     fixture: access tokens it refuses with 403
//   compressionThreshold (256)   threshold announced at login; negative: compression off
//   kickOnLogin                  chat component (object or text): refuse the client
//                                with this disconnect reason right after login start
//   silentLogin (false)          read login start, then say nothing at all (a hung host)
//   loginPlugin ([])             [{messageId, channel, dataHex}]: login plugin requests
//                                sent after login start; their answers are recorded
//   joinPackets (true)           send the Login packet (registry codec) and a position on join
//   afterJoin ([])               commands run in order once the client is in play state
//   keepAlive (true)             minecraft-protocol's keep-alive loop
//   players (false)              behave towards players as the real game does:
//       a login is announced to the others (player_info with profile, game mode
//       and listed; "multiplayer.player.joined" in yellow) and a departure too
//       (player_remove, "multiplayer.player.left"); the joining client gets the
//       list of those already in and its health; a chat line goes to every
//       client as unsigned player chat of the ordinary type; the commands
//       "tell"/"msg"/"w" <name> <text> (whispers both ways) and
//       "kick" <name> [reason] (disconnect, and "commands.kick.success" to the
//       sender) are carried out; anything else is an unknown command.
//       A chat line is checked as the game does: one over 256 characters
//       disconnects its sender ("disconnect.genericReason", the decoder's
//       exception), as does one holding '§', DEL or a control character
//       ("illegal characters"); the line goes out as it came.
//   ownJoinLine (false)          (players) the joining client hears its own
//       join line too, as Paper servers do
//   namePrefix ('')              (players) decorate every name in chat as rank
//       plugins do: the text is empty, the prefix and the name are in "extra",
//       and "insertion" keeps the plain name
//   chatPlugin (false)           (players) chat lines go to everyone as system
//       lines "[Member] <name> » <text>", as chat plugins send them
//   opLevel (4)                  (joinPackets) the client's permission level, told
//       at join as the game does: entity status 24 + level for its own entity
//   brand ('vanilla')            (joinPackets) the server brand sent at join on the
//       "minecraft:brand" channel ("Paper", "Spigot", ...); null sends none
//   statusVersion                {name, protocol}: the version the server list ping
//       (status) reports, as a server of another version would; the login still speaks 1.20.1
//   statusSample ([])            names the status lists as online players (the sample),
//       each with a made-up UUID; players online is at least their number
//   motd                         the status description: text, or a chat component
//   port (0)                     listen on this loopback port (0: a free one), so
//       that a test can stop the server and start another at the same address
//   loginThrottleMs (0)          Bukkit's connection throttle: a login that starts
//       within this many ms of the previous one from the same address (refused
//       or not) is refused with "Connection throttled! Please wait before
//       reconnecting." and reported as {"event":"throttled","client":C}; 0: off
//       (CraftBukkit's HandshakeListener.handleIntention; it spares 127.0.0.1,
//       which this fixture, only ever reached over loopback, does not)
//   signedChat (false)           true, {"name": N} or {"names": [N, ...]}: players
//       ("Sage") with a chat session are in the tab list of every client, and
//       their lines reach them as signed player chat (signed_chat command, with
//       "from" a name or, absent, a speaker drawn in a fixed order); each line
//       carries the last-seen list its sender's client built, packed against
//       the server's signature cache for each client as the game does; each
//       client's chat lines, commands and message acknowledgements are checked
//       as the game checks them (its last-seen window of 20 and pending limit
//       of 4,096), and a violation disconnects it with the game's reason
//   pings (false)                true or {minIntervalMs, maxIntervalMs, timeoutMs}: an
//       anti-cheat's pings (ping.js): every 80-100 ms, a pong of the same id
//       due in order, a kick with "disconnect.timeout" after timeoutMs (60 s)
//   resourcePack (false)         true or {url, hash, forced, prompt, timeoutMs}: a
//       server pack sent at join and on pack_reload, with the game's and
//       ForcePack's rules for the answers (resource_pack.js); each answer is
//       reported as {"event":"pack_status","client":C,"request":N,"result":R}
//       and each request as {"event":"pack_sent","client":C,"request":N}
//   opLevels ({})                (players) permission levels by player name, over opLevel
//   secureChat                   {trustKey: base64 X.509 key of the key service}:
//       (players) enforce-secure-chat as vanilla does it (secure_chat.js): chat
//       sessions, signed lines and signed command arguments are checked, and
//       each verdict is reported as {"event":"secure_chat",...} or
//       {"event":"chat_session",...}
//
// The game's rules in players mode, always on:
//   - commands are read and carried out as the game's parser does
//     (command_parser.js): "tell"/"msg"/"w" <players> <text> (MsgCommand),
//     "tellraw" <players> <json> (TellRawCommand: level 2), "kick" <players>
//     [reason] (KickCommand: level 3) and "execute as <entities> ... run
//     <command>" (ExecuteCommand: level 2). A players-only argument refuses a
//     UUID or @e ("argument.player.entities", EntityArgument.parse) but takes
//     @s; a quoted name ("@a") is a name, never a selector; names resolve
//     ignoring letter case to the first twin who joined (vanilla) or the last
//     (Bukkit family). A selector needs level 2 to resolve; no match answers
//     "argument.entity.notfound.player". A command the sender may not use, or
//     that does not exist, answers "command.unknown.command" and the context
//     line ending in "command.context.here", as do the parser's refusals.
//   - the vanilla commands are also "minecraft:<name>" at top level when the
//     brand is of the Bukkit family (Paper, Spigot, Purpur, Folia,
//     CraftBukkit); plain vanilla answers them as unknown; after
//     "execute ... run" only the plain names parse.
//   - the spam counter (ServerGamePacketListenerImpl.detectRateSpam): +20
//     once each chat line is broadcast or command carried out, -1 a tick;
//     above 200 the sender is disconnected with "disconnect.spam", unless it
//     is an operator (level 1 or more).
//   - a chat line or command whose timestamp is before the sender's previous
//     one disconnects it with "multiplayer.disconnect.out_of_order_chat"
//     (tryHandleChat).
//   Each command is reported as {"event":"command","client":C,"username":N,
//   "command":..,"targets":[names],"error":key or null}; each disconnect by a
//   rule as {"event":"rule","client":C,"username":N,"rule":key}.
// More of the game, as options (players mode):
//   tps (20)                     ticks a second for the spam counter (tick()
//       takes one off chatSpamTickCount)
//   idleTimeoutMs (0)            disconnect a player with "multiplayer.disconnect.idling"
//       after this long without an action (an arm swing, a chat line or a
//       command); 0: never (ServerGamePacketListenerImpl.tick against
//       getLastActionTime, which handleAnimate and tryHandleChat reset among
//       others the bot never sends)
//   joinLine ('vanilla')         'vanilla': the "multiplayer.player.joined" line;
//       'custom': a plugin's own line "» <name> has arrived" without a
//       translation key; 'none': no join line at all (vanish, silent joins)
//   tabListOrder ('vanilla')     (players) the order of the tab list at a login:
//       'vanilla', 'paper' or 'spigot' (tab_list.js)
//   pluginCommands (false)       on a Bukkit-family brand, plain "tell"/"msg"/"kick"
//       are a plugin's: names only, the first name starting with the argument
//       (letter case ignored), feedback in the plugin's own words
//   authPlugin                   (players) a login plugin: {"kind":"authme"|"catseed", ...};
//       see login_plugin.js
//   forge (false)                a Forge server: forgeData in the status, and a
//       login refused after an "fml:loginwrapper" request; see forge.js

const path = require('path')
const net = require('net')

const mcDir = path.dirname(require.resolve('minecraft-protocol/package.json'))
const mc = require('minecraft-protocol')
const DefaultServer = require(path.join(mcDir, 'src/server.js'))
const { startSessionFixture } = require('./session_fixture')
const { onJSONLines } = require('../json_lines')
const { SignedChat } = require('./signed_chat')
const { PingCheck } = require('./ping')
const { ResourcePacks } = require('./resource_pack')
const { LoginPlugin } = require('./login_plugin')
const forge = require('./forge')
const { SecureChat } = require('./secure_chat')
const { CommandParser, CommandRunner, CommandError, PlayerNames } = require('./command_parser')
const { sendLoginList } = require('./tab_list')
const { switchServer } = require('./server_switch')

const VERSION = '1.20.1'

function emit (obj) {
  process.stdout.write(JSON.stringify(obj, replacer) + '\n')
}

function replacer (key, value) {
  if (typeof value === 'bigint') return value.toString()
  if (value && value.type === 'Buffer' && Array.isArray(value.data)) return Buffer.from(value.data).toString('hex')
  return value
}

// Values JSON cannot carry, in the params of a "write" command.
function revive (value) {
  if (Array.isArray(value)) return value.map(revive)
  if (value === null || typeof value !== 'object') return value
  const keys = Object.keys(value)
  if (keys.length === 1 && keys[0] === '$hex') return Buffer.from(value.$hex, 'hex')
  if (keys.length === 1 && keys[0] === '$i64') return BigInt.asIntN(64, BigInt(value.$i64))
  const out = {}
  for (const k of keys) out[k] = revive(value[k])
  return out
}

function isLoopbackUrl (u) {
  let host
  try { host = new URL(u).hostname } catch { return false }
  host = host.replace(/^\[|\]$/g, '')
  return host === 'localhost' || host === '::1' || (net.isIPv4(host) && host.startsWith('127.'))
}

// The server side of minecraft-protocol 1.54.0 asks the public session service
// whatever its options say; point its session client at our base URL instead and
// refuse anything that is not on this machine.
function pinSessionServer (baseUrl) {
  const ygg = require(require.resolve('yggdrasil', { paths: [mcDir] }))
  const original = ygg.server
  ygg.server = function (moduleOptions) {
    if (!isLoopbackUrl(baseUrl)) throw new Error('session server must be a loopback URL: ' + baseUrl)
    return original({ ...(moduleOptions || {}), host: baseUrl })
  }
}

// Listen on loopback, on a free port unless the options name one:
// minecraft-protocol turns port 0 into 25565.
let listenPort = 0
class LoopbackServer extends DefaultServer {
  listen () { super.listen(listenPort, '127.0.0.1') }
}

// A protocol string: VarInt length, then UTF-8.
function mcString (text) {
  const body = Buffer.from(text, 'utf8')
  const len = []
  let n = body.length
  do {
    let b = n & 0x7f
    n >>>= 7
    if (n !== 0) b |= 0x80
    len.push(b)
  } while (n !== 0)
  return Buffer.concat([Buffer.from(len), body])
}

// The server list ping's answer with the test's version, sample and description.
function statusResponse (response, opts) {
  if (opts.statusVersion) response.version = { ...response.version, ...opts.statusVersion }
  if (opts.statusSample) {
    response.players.sample = opts.statusSample.map((name, i) =>
      ({ name, id: `00000000-0000-4000-8000-${(i + 1).toString(16).padStart(12, '0')}` }))
    response.players.online = Math.max(response.players.online, opts.statusSample.length)
  }
  if (opts.motd !== undefined) response.description = typeof opts.motd === 'string' ? { text: opts.motd } : opts.motd
  if (opts.forge) forge.status(response)
  return response
}

function chatJson (reason) {
  return typeof reason === 'string' ? JSON.stringify({ text: reason }) : JSON.stringify(reason)
}

async function main () {
  const opts = JSON.parse(process.argv[2] || '{}')
  const onlineMode = !!opts.onlineMode
  let sessionUrl = opts.sessionServer || null
  if (onlineMode && !sessionUrl) {
    const fixture = await startSessionFixture({ refuseTokens: opts.sessionRefuseTokens, onEvent: emit })
    sessionUrl = fixture.url
  }
  if (sessionUrl && !isLoopbackUrl(sessionUrl)) throw new Error('session server must be a loopback URL')
  // Even in offline mode nothing may reach the public service.
  pinSessionServer(sessionUrl || 'http://127.0.0.1:9')

  const threshold = opts.compressionThreshold ?? 256
  listenPort = opts.port || 0
  const lastLogin = new Map() // address -> when its last login started (loginThrottleMs)
  const server = mc.createServer({
    version: VERSION,
    'online-mode': onlineMode,
    sessionServer: sessionUrl || undefined,
    keepAlive: opts.keepAlive ?? true,
    // 1.20.1 tells enforce-secure-chat in ClientboundServerDataPacket
    // (ServerPlayer.sendServerStatus, right after the join's teleport), which
    // the library writes with this option; the login packet has no such
    // field before 1.20.5.
    enforceSecureProfile: !!opts.secureChat,
    // A silent login must outlast the client's own 30 s limit.
    kickTimeout: opts.silentLogin ? 120 * 1000 : undefined,
    hideErrors: true,
    beforePing: (response) => statusResponse(response, opts),
    errorHandler: (client, err) => {
      emit({ event: 'error', client: client.id, message: String(err && err.message) })
      client.end(String(err && err.message))
    },
    Server: LoopbackServer
  })
  const mcData = require('minecraft-data')(VERSION)

  server.on('connection', (client) => {
    emit({ event: 'connection', client: client.id })

    // Compression as the test asks: the library always announces 256.
    Object.defineProperty(client, 'compressionThreshold', {
      configurable: true,
      get () { return this.compressor == null ? -2 : this.compressor.compressionThreshold },
      set (_) { if (threshold >= 0) this.setCompressionThreshold(threshold) }
    })
    const write = client.write.bind(client)
    client.write = (name, params) => {
      if (name === 'compress') {
        if (threshold < 0) return
        params = { threshold }
      }
      write(name, params)
    }

    client.on('packet', (params, meta) => {
      emit({ event: 'packet', client: client.id, state: meta.state, name: meta.name, params })
    })
    client.on('end', (reason) => emit({ event: 'end', client: client.id, reason: String(reason) }))

    // Put our own login steps in front of the library's.
    const libraryLogin = client.listeners('login_start')
    client.removeAllListeners('login_start')
    client.once('login_start', async (packet) => {
      if (opts.loginThrottleMs) {
        // As Bukkit does it: every attempt restarts the address's clock.
        const address = client.socket.remoteAddress
        const now = Date.now()
        const last = lastLogin.get(address)
        lastLogin.set(address, now)
        if (last !== undefined && now - last < opts.loginThrottleMs) {
          emit({ event: 'throttled', client: client.id, sinceLastMs: now - last })
          client.end('throttled', chatJson('Connection throttled! Please wait before reconnecting.'))
          return
        }
      }
      if (opts.silentLogin) {
        emit({ event: 'silent', client: client.id })
        return
      }
      if (opts.forge) return forge.refuseLogin(client, emit)
      if (opts.kickOnLogin !== undefined) {
        client.end('kicked by test', chatJson(opts.kickOnLogin))
        return
      }
      for (const req of opts.loginPlugin || []) {
        const answer = new Promise((resolve) => client.once('login_plugin_response', resolve))
        client.write('login_plugin_request', {
          messageId: req.messageId,
          channel: req.channel,
          data: Buffer.from(req.dataHex || '', 'hex')
        })
        await answer
      }
      for (const f of libraryLogin) f(packet)
    })
  })

  // The play login packet (ClientboundLoginPacket, PlayerList.placeNewPlayer);
  // a proxy's switch sends another one in the middle of play.
  function loginPacket (client, entityId) {
    return {
      ...mcData.loginPacket,
      entityId,
      isHardcore: false,
      gameMode: 0,
      previousGameMode: -1,
      hashedSeed: [0, 0],
      maxPlayers: server.maxPlayers,
      viewDistance: 10,
      reducedDebugInfo: false,
      enableRespawnScreen: true,
      isDebug: false,
      isFlat: false
    }
  }

  server.on('playerJoin', (client) => {
    if (opts.joinPackets ?? true) {
      // PlayerList.placeNewPlayer: the login packet, the brand and the
      // permission level, then the teleport; the list of those already in
      // follows the teleport (World.join).
      client.write('login', loginPacket(client, client.id + 1))
      serverState(client, client.id + 1)
      client.write('position', { x: 0, y: 64, z: 0, yaw: 0, pitch: 0, flags: 0, teleportId: 1 })
    }
  })

  // What a server tells a player right after its login packet, as
  // PlayerList.placeNewPlayer does: the brand (a custom payload on
  // minecraft:brand, getServerModName), then sendPlayerPermissionLevel's
  // entity event, 24 + the level (24 for none, 28 for 4).
  function serverState (client, entityId) {
    const brand = opts.brand === undefined ? 'vanilla' : opts.brand
    if (brand !== null) client.write('custom_payload', { channel: 'minecraft:brand', data: mcString(brand) })
    client.write('entity_status', { entityId, entityStatus: 24 + world.levelOf(client) })
  }

  server.on('login', (client) => {
    // The library's chat checks throw on a bot's unsigned acknowledgements;
    // the tests read what was sent from the packet records instead.
    for (const ev of ['chat_session_update', 'chat_message', 'message_acknowledgement']) client.removeAllListeners(ev)
    emit({ event: 'login', client: client.id, username: client.username, uuid: client.uuid })
    // The signed player is among those already in, before the newcomer's
    // own entry and the world's state.
    if (signedChat) signedChat.attach(client)
    if (opts.players) world.join(client)
    if (opts.players && world.plugin) world.plugin.attach(client)
    if (pings) pings.attach(client)
    if (packs) packs.attach(client)
    if (secureChat) secureChat.attach(client)
    runScript(opts.afterJoin || [], [client]).catch((e) => emit({ event: 'error', message: String(e) }))
  })

  const world = new World(server, mcData, opts)
  if (opts.authPlugin) world.plugin = new LoginPlugin(opts.authPlugin, emit)
  const signedChat = opts.signedChat
    ? new SignedChat({ names: opts.signedChat.names || (opts.signedChat.name ? [opts.signedChat.name] : null), chatType: world.chatTypes.chat, emit })
    : null
  const pings = opts.pings ? new PingCheck({ ...(opts.pings === true ? {} : opts.pings), emit }) : null
  const packs = opts.resourcePack ? new ResourcePacks({ ...(opts.resourcePack === true ? {} : opts.resourcePack), emit }) : null

  // (players) secure chat as vanilla enforces it; see secure_chat.js.
  const secureChat = opts.secureChat
    ? new SecureChat({
      trustKey: opts.secureChat.trustKey,
      emit,
      // The signatures a line acknowledges: the signed-chat window's update
      // for this very packet; null when the window refused the update or
      // the client before it (it is disconnected).
      lastSeenOf: (client, name, params) => {
        if (!signedChat) return []
        const r = signedChat.lastSeenUpdate(client, name, params)
        return r === null || r.error ? null : r.lastSeen
      }
    })
    : null
  if (secureChat) world.secure = (client, name, params) => secureChat.admit(client, name, params)

  function targets (cmd) {
    const all = Object.values(server.clients)
    return cmd.client === undefined ? all : all.filter((c) => c.id === cmd.client)
  }

  async function runCommand (cmd, clients) {
    switch (cmd.cmd) {
      case 'write':
        for (const c of clients) c.write(cmd.name, revive(cmd.params || {}))
        break
      case 'raw':
        for (const c of clients) c.writeRaw(Buffer.from(cmd.hex, 'hex'))
        break
      case 'end':
        for (const c of clients) c.end(cmd.reason || 'ended by test')
        break
      case 'close':
        // _end skips the disconnect packet; ending the serializer flushes what is queued.
        for (const c of clients) c._end('closed by test')
        break
      case 'wait':
        await new Promise((resolve) => setTimeout(resolve, cmd.ms || 0))
        break
      case 'signed_chat':
        if (!signedChat) throw new Error('signed_chat needs the signedChat option')
        emit({ event: 'signed_chat_done', ...(await signedChat.sayMany(cmd, () => cmd.client === undefined ? Object.values(server.clients) : targets(cmd))) })
        break
      case 'entry':
        world.entry(cmd.uuid, cmd.name, cmd.listed ?? true, !!cmd.joinLine)
        break
      case 'options':
        Object.assign(opts, cmd.options || {})
        break
      case 'switch':
        // (players) a proxy's server switch (server_switch.js)
        if (!opts.players) throw new Error('switch needs the players option')
        for (const c of clients) {
          switchServer({ world, client: c, signedChat, secureChat, loginPacket, serverState, entries: cmd.entries, entityId: c.id + 1001 })
        }
        break
      case 'unentry':
        world.unentry(cmd.uuid)
        break
      case 'pack_reload':
        if (!packs) throw new Error('pack_reload needs the resourcePack option')
        packs.reload(clients)
        break
      case 'ping_stats':
        if (!pings) throw new Error('ping_stats needs the pings option')
        emit({ event: 'ping_stats', clients: pings.stats() })
        break
      case 'quit':
        server.close()
        setTimeout(() => process.exit(0), 50)
        break
      default:
        throw new Error('unknown command ' + cmd.cmd)
    }
  }

  async function runScript (cmds, clients) {
    for (const cmd of cmds) await runCommand(cmd, cmd.client === undefined ? clients : targets(cmd))
  }

  server.on('listening', () => {
    emit({ event: 'listening', port: server.socketServer.address().port, sessionUrl })
  })
  server.on('error', (e) => emit({ event: 'error', message: String(e && e.message) }))

  onJSONLines(process.stdin, (cmd) => {
    runCommand(cmd, targets(cmd))
      .then(() => emit({ event: 'done', cmd: cmd.cmd }))
      .catch((e) => emit({ event: 'error', message: String(e) }))
  }, (line) => emit({ event: 'error', message: 'bad command: ' + line }))
  process.stdin.on('end', () => process.exit(0))
}

// The part of a real server that players see of each other: who is in, their
// chat, whispers and kicks.
class World {
  constructor (server, mcData, opts = {}) {
    // Replaced when secure chat is enforced: may the world act on this line?
    this.secure = () => true
    this.server = server
    this.opts = opts
    this.players = new Map() // client id -> client, in order of joining
    this.chatIndex = new Map() // client id -> index of its next chat line
    this.spam = new Map() // client id -> the game's chat spam counter
    this.lastStamp = new Map() // client id -> timestamp of its last chat line or command
    this.lastAction = new Map() // client id -> Date.now() of its last action
    this.entries = new Map() // uuid -> name: tab-list entries that are no players
    this.parser = new CommandParser({ bukkit: () => this.bukkit() })
    this.runner = new CommandRunner({
      players: () => [...this.players.values()],
      entities: () => this.targetsAll(),
      names: this.names = new PlayerNames(() => this.bukkit()),
      whisper: (from, to, text) => this.whisper(from, to, text),
      system: (to, component) => this.system(to, component),
      kick: (target, reason, by) => this.kick(target, reason, by)
    })
    const tps = opts.tps ?? 20
    setInterval(() => {
      for (const [id, n] of this.spam) if (n > 0) this.spam.set(id, n - 1)
    }, 1000 / tps).unref()
    if (opts.idleTimeoutMs) {
      setInterval(() => {
        const now = Date.now()
        for (const c of this.players.values()) {
          if (now - (this.lastAction.get(c.id) ?? now) >= opts.idleTimeoutMs) this.ruleKick(c, 'multiplayer.disconnect.idling')
        }
      }, 250).unref()
    }
    this.chatTypes = {}
    const codec = mcData.loginPacket.dimensionCodec.value['minecraft:chat_type'].value.value.value.value
    for (const e of codec) this.chatTypes[e.name.value.replace('minecraft:', '')] = e.id.value
  }

  // The name as the game shows it in chat: click to whisper, hover for the profile.
  displayName (client) {
    const name = {
      insertion: client.username,
      clickEvent: { action: 'suggest_command', value: `/tell ${client.username} ` },
      hoverEvent: { action: 'show_entity', contents: { type: 'minecraft:player', id: client.uuid, name: { text: client.username } } },
      text: client.username
    }
    if (!this.opts.namePrefix) return name
    return { ...name, text: '', extra: [{ text: this.opts.namePrefix, color: 'gold' }, { text: client.username }] }
  }

  infoEntry (client) {
    return {
      uuid: client.uuid,
      player: { name: client.username, properties: [] },
      chatSession: undefined,
      gamemode: 0,
      listed: 1,
      latency: 0,
      displayName: undefined
    }
  }

  // ClientboundPlayerInfoUpdatePacket.createPlayerInitializing: these six
  // actions, each entry a profile, its chat session, game mode, listed,
  // latency and tab-list name.
  playerInfo (clients) {
    return {
      action: { add_player: true, initialize_chat: true, update_game_mode: true, update_listed: true, update_latency: true, update_display_name: true },
      data: clients.map((c) => this.infoEntry(c))
    }
  }

  system (to, component) {
    to.write('system_chat', { content: JSON.stringify(component), isActionBar: false })
  }

  broadcastSystem (component, except) {
    for (const c of this.players.values()) if (c !== except) this.system(c, component)
  }

  byName (name) {
    for (const c of this.players.values()) if (c.username === name) return c
    return null
  }

  levelOf (client) {
    const named = (this.opts.opLevels || {})[client.username]
    return named ?? this.opts.opLevel ?? 4
  }

  bukkit () {
    return /paper|spigot|purpur|folia|craftbukkit/i.test(String(this.opts.brand ?? 'vanilla'))
  }

  ruleKick (client, key) {
    if (!this.players.has(client.id)) return
    emit({ event: 'rule', client: client.id, username: client.username, rule: key })
    client.end(key, JSON.stringify({ translate: key }))
  }

  // Players and the entries that stand for players, as targets.
  targetsAll () {
    const all = [...this.players.values()]
    for (const [uuid, name] of this.entries) all.push({ id: -1, uuid, username: name, entry: true })
    return all
  }

  // A plugin's target: names only, the first whose name starts with the argument.
  resolvePlugin (arg) {
    const found = this.targetsAll().find((c) => c.username.toLowerCase().startsWith(arg.toLowerCase()))
    return found ? { targets: [found] } : { error: 'plugin.player.offline' }
  }

  // A refused command as Commands.performCommand answers a syntax error: the
  // error in red, then a gray line of up to 10 characters before the
  // reader's cursor ("..." first when there are more), what follows the
  // cursor in red and underlined, and "command.context.here" in red italics;
  // a click suggests the command again. cursor: the end of the line unless
  // given.
  refuse (from, line, key, cursor = line.length) {
    this.failure(from, { translate: key })
    const at = Math.min(line.length, cursor)
    const extra = []
    if (at > 10) extra.push({ text: '...' })
    extra.push({ text: line.slice(Math.max(0, at - 10), at) })
    if (at < line.length) extra.push({ text: line.slice(at), color: 'red', underlined: true })
    extra.push({ translate: 'command.context.here', color: 'red', italic: true })
    this.failure(from, { text: '', color: 'gray', clickEvent: { action: 'suggest_command', value: '/' + line }, extra })
  }

  // CommandSourceStack.sendFailure: the component inside an empty red one.
  failure (to, component) {
    this.system(to, { text: '', color: 'red', extra: [component] })
  }

  // Tab-list entries that are no connected player.
  entry (uuid, name, listed, announce) {
    if (announce) {
      const line = this.joinLine({ username: name, uuid })
      if (line) this.broadcastSystem(line)
    }
    this.entries.set(uuid, name)
    const packet = { ...this.playerInfo([]), data: [this.entryInfo(uuid, name, listed)] }
    for (const c of this.players.values()) c.write('player_info', packet)
  }

  unentry (uuid) {
    this.entries.delete(uuid)
    for (const c of this.players.values()) c.write('player_remove', { players: [uuid] })
  }

  // The order of timestamps, as the game checks every chat line and command
  // (ServerGamePacketListenerImpl.tryHandleChat: updateChatOrder refuses a
  // timestamp before the last one); false when the sender was disconnected.
  admit (client, params) {
    const stamp = BigInt(params.timestamp.valueOf())
    const last = this.lastStamp.get(client.id)
    if (last !== undefined && stamp < last) {
      this.ruleKick(client, 'multiplayer.disconnect.out_of_order_chat')
      return false
    }
    this.lastStamp.set(client.id, stamp)
    return true
  }

  // ServerGamePacketListenerImpl.detectRateSpam, once a line has been
  // broadcast or a command carried out: +20, and above 200 a sender who is
  // no operator (PlayerList.isOp) is disconnected; tick() takes one off.
  countSpam (client) {
    if (!this.players.has(client.id)) return
    const n = (this.spam.get(client.id) ?? 0) + 20
    this.spam.set(client.id, n)
    if (n > 200 && this.levelOf(client) < 1) this.ruleKick(client, 'disconnect.spam')
  }

  // The order of the real game (PlayerList.placeNewPlayer): the others hear
  // of the join first (broadcastSystemMessage, yellow, before the newcomer is
  // in the list), then the newcomer gets the list without itself, then
  // everybody gets the newcomer (broadcastAll).
  joinLine (client) {
    const kind = this.opts.joinLine ?? 'vanilla'
    if (kind === 'none') return null
    if (kind === 'custom') return { text: '', extra: [{ text: '» ', color: 'green' }, { text: client.username }, { text: ' has arrived', color: 'gray' }] }
    return { translate: 'multiplayer.player.joined', color: 'yellow', with: [this.displayName(client)] }
  }

  join (client) {
    const joined = this.joinLine(client)
    if (joined) {
      this.broadcastSystem(joined)
      if (this.opts.ownJoinLine) this.system(client, joined)
    }
    const everyoneElse = [...this.players.values()]
    this.players.set(client.id, client)
    this.names.joined(client)
    this.chatIndex.set(client.id, 0)
    this.lastAction.set(client.id, Date.now())
    this.sendTabList(client, everyoneElse)
    // ServerPlayer.doTick: the first tick finds lastSentHealth unset and sends
    // ClientboundSetHealthPacket (a new player's 20, food 20, saturation 5).
    client.write('update_health', { health: 20, food: 20, foodSaturation: 5 })

    client.on('packet', (params, meta) => {
      if (meta.state !== 'play' || !this.players.has(client.id)) return
      try {
        if (['chat_message', 'chat_command', 'arm_animation'].includes(meta.name)) this.lastAction.set(client.id, Date.now())
        // ServerGamePacketListenerImpl.handleChat and handleChatCommand count
        // every line (detectRateSpam) whatever a plugin then does with it; a
        // login plugin takes what it refuses or answers itself.
        if (meta.name === 'chat_message') {
          // ServerboundChatPacket reads the line with readUtf(256); then
          // handleChat refuses illegal characters before the order check.
          if (params.message.length > 256) return this.tooLong(client, params.message)
          if (this.illegal(client, params.message)) return
          if (!this.admit(client, params) || !this.secure(client, meta.name, params)) return
          if (!this.plugin?.chat(client)) this.chat(client, params)
          this.countSpam(client)
        } else if (meta.name === 'chat_command') {
          // ServerboundChatCommandPacket reads the command with readUtf(256).
          if (params.command.length > 256) return this.tooLong(client, params.command)
          if (this.illegal(client, params.command)) return
          if (!this.admit(client, params) || !this.secure(client, meta.name, params)) return
          if (!this.plugin?.command(client, params.command)) this.command(client, params.command)
          this.countSpam(client)
        }
      } catch (e) {
        emit({ event: 'error', client: client.id, message: String(e && e.stack) })
      }
    })
    client.once('end', () => this.leave(client))
  }

  // The list a player gets at login, in the order the tabListOrder option
  // names (tab_list.js); everyoneElse hears of the newcomer.
  sendTabList (client, everyoneElse) {
    const others = [...this.players.values()].filter((c) => c !== client).map((c) => this.infoEntry(c))
    for (const [uuid, name] of this.entries) others.push(this.entryInfo(uuid, name, true))
    sendLoginList({
      order: this.opts.tabListOrder ?? 'vanilla',
      client,
      packet: (data) => ({ ...this.playerInfo([]), data }),
      others,
      own: this.infoEntry(client),
      everyoneElse
    })
  }

  // An entry of ClientboundPlayerInfoUpdatePacket.Entry's fields for one who
  // is no player here: no chat session or display name, survival, no latency.
  entryInfo (uuid, name, listed) {
    return { uuid, player: { name, properties: [] }, chatSession: undefined, gamemode: 0, listed: listed ? 1 : 0, latency: 0, displayName: undefined }
  }

  leave (client) {
    if (!this.players.delete(client.id)) return
    this.names.left(client)
    this.chatIndex.delete(client.id)
    this.spam.delete(client.id)
    this.lastStamp.delete(client.id)
    this.lastAction.delete(client.id)
    this.leftLine(client)
    for (const c of this.players.values()) c.write('player_remove', { players: [client.uuid] })
  }

  playerChat (to, from, type, text, target, timestamp, salt) {
    const index = this.chatIndex.get(from.id) ?? 0
    to.write('player_chat', {
      senderUuid: from.uuid,
      index,
      signature: undefined,
      plainMessage: text,
      timestamp: timestamp ?? BigInt(Date.now()),
      salt: salt ?? 0n,
      previousMessages: [],
      unsignedChatContent: undefined,
      filterType: 0,
      type: this.chatTypes[type],
      networkName: JSON.stringify(this.displayName(from)),
      networkTargetName: target ? JSON.stringify(this.displayName(target)) : undefined
    })
  }

  chat (from, params) {
    // ServerGamePacketListenerImpl.handleChat broadcasts the line as it came:
    // trimming and folding blanks is the sending client's work.
    const line = params.message
    if (this.opts.chatPlugin) {
      const shown = { text: '', extra: [{ text: '[Member] ', color: 'gray' }, this.displayName(from), { text: ' » ', color: 'dark_gray' }, { text: line }] }
      this.broadcastSystem(shown)
      return
    }
    for (const c of this.players.values()) this.playerChat(c, from, 'chat', line, null, params.timestamp, params.salt)
    this.chatIndex.set(from.id, (this.chatIndex.get(from.id) ?? 0) + 1)
  }

  // ServerGamePacketListenerImpl.handleChat and handleChatCommand:
  // isChatMessageIllegal (SharedConstants.isAllowedChatCharacter refuses
  // '§', DEL and every character below a blank) disconnects the sender with
  // "multiplayer.disconnect.illegal_characters"; true when it did.
  illegal (from, text) {
    if (![...text].some((ch) => ch === '\u00a7' || ch < ' ' || ch === '\u007f')) return false
    from.end('illegal characters', JSON.stringify({ translate: 'multiplayer.disconnect.illegal_characters' }))
    return true
  }

  // FriendlyByteBuf.readUtf(256) throws a DecoderException for a longer
  // string; Connection.exceptionCaught ends the connection with
  // "disconnect.genericReason" and "Internal Exception: " + the exception.
  tooLong (client, text) {
    emit({ event: 'rule', client: client.id, username: client.username, rule: 'string too long' })
    const exception = `io.netty.handler.codec.DecoderException: The received string length is longer than maximum allowed (${text.length} > 256)`
    client.end('too long', JSON.stringify({ translate: 'disconnect.genericReason', with: ['Internal Exception: ' + exception] }))
  }

  command (from, line) {
    const name = line.split(' ')[0]
    const report = (targets, error) => emit({ event: 'command', client: from.id, username: from.username, command: line, targets: targets.map((c) => c.username), error: error || null })
    if (this.bukkit() && this.opts.pluginCommands && ['tell', 'msg', 'w', 'kick'].includes(name)) {
      return this.pluginCommand(from, line, report)
    }
    // The game's own parser and commands (command_parser.js).
    let targets
    try {
      const parsed = this.parser.parse(line, { level: this.levelOf(from) })
      targets = this.runner.run(parsed, { output: from, entity: from, level: this.levelOf(from) })
    } catch (e) {
      if (!(e instanceof CommandError)) throw e
      report([], e.key)
      // Commands.performCommand: the error through sendFailure; for the
      // parser's errors also where it stopped reading.
      if (e.context) return this.refuse(from, line, e.key, e.cursor)
      return this.failure(from, { translate: e.key })
    }
    report(targets)
  }

  // A plugin's "tell"/"msg"/"kick": names only, in its own words. Not found
  // in the sources at hand: the texts ("Player X is not online.",
  // "[a -> me] ...", "[me -> b] ...", "Kicked X.") and the prefix match are
  // taken from what such plugins are commonly seen to answer.
  pluginCommand (from, line, report) {
    const words = line.split(' ')
    const isTell = words[0] !== 'kick'
    if (words.length < (isTell ? 3 : 2)) {
      report([], 'command.unknown.argument')
      return this.refuse(from, line, 'command.unknown.argument')
    }
    if (words[0] === 'kick' && this.levelOf(from) < 3) {
      report([], 'command.unknown.command')
      return this.refuse(from, line, 'command.unknown.command')
    }
    const found = this.resolvePlugin(words[1])
    if (found.error) {
      report([], found.error)
      return this.system(from, { text: `Player ${words[1]} is not online.`, color: 'red' })
    }
    report(found.targets)
    const rest = words.slice(2).join(' ')
    for (const target of found.targets) {
      if (isTell) {
        if (target.entry) continue
        this.system(target, { text: `[${from.username} -> me] ${rest}` })
        this.system(from, { text: `[me -> ${target.username}] ${rest}` })
      } else {
        this.system(from, { text: `Kicked ${target.username}.` })
        this.removeTarget(target, rest ? { text: rest } : { translate: 'multiplayer.disconnect.kicked' })
      }
    }
  }

  // The world's side of the game's commands (CommandRunner).
  // MsgCommand.sendMessage: for each target the sender first gets its own
  // line as msg_command_outgoing (with the target's name), then the target
  // gets it as msg_command_incoming.
  whisper (from, target, text) {
    if (target.entry) return
    if (from && !from.entry) this.playerChat(from, from, 'msg_command_outgoing', text, target)
    this.playerChat(target, from, 'msg_command_incoming', text, null)
    if (from) this.chatIndex.set(from.id, (this.chatIndex.get(from.id) ?? 0) + 1)
  }

  // KickCommand.kickPlayers: the target's connection is told to disconnect
  // with the reason ("multiplayer.disconnect.kicked" when none is given),
  // then the sender hears "commands.kick.success" with the target's display
  // name and the reason; the left line follows once the connection is down.
  kick (target, reason, by) {
    if (!target.entry) target.end('kicked', JSON.stringify(reason))
    // A sender who kicked itself is gone before the line could reach it.
    if (by !== target) this.system(by, { translate: 'commands.kick.success', with: [this.displayName(target), reason] })
    if (target.entry) this.removeTarget(target, reason)
  }

  removeTarget (target, reason) {
    if (!target.entry) return target.end('kicked', JSON.stringify(reason))
    this.leftLine(target)
    this.unentry(target.uuid)
  }

  // ServerGamePacketListenerImpl.onDisconnect: the yellow
  // "multiplayer.player.left" line with the display name goes to everyone
  // before PlayerList.remove sends the player_remove.
  leftLine (target) {
    this.broadcastSystem({ translate: 'multiplayer.player.left', color: 'yellow', with: [this.displayName(target)] })
  }
}

main().catch((e) => {
  emit({ event: 'error', message: String(e && e.stack) })
  process.exit(1)
})
