'use strict'
// The commands a bot sends (tell, msg, w, tellraw, kick, execute as ... run),
// read and carried out by the rules of vanilla 1.20.1's command parser.
// Each rule names the class and method of the game it is taken from.
//
// parse(line, source) returns the command to run, or throws a CommandError
// whose key is the game's translation key; `context` is true for the errors
// the parser raises (the server adds the "<--[HERE]" line), false for those
// of a command being carried out; `cursor`, when known, is where Brigadier's
// reader stood (undefined: at the end of the line).

class CommandError extends Error {
  constructor (key, context, cursor) {
    super(key)
    this.key = key
    this.context = context
    this.cursor = cursor
  }
}

// StringReader.isAllowedInUnquotedString (Brigadier).
const UNQUOTED = /[0-9A-Za-z_\-.+]/

// com.mojang.brigadier.StringReader, as much of it as these commands read.
class Reader {
  constructor (text) {
    this.text = text
    this.cursor = 0
  }

  canRead (n = 1) { return this.cursor + n <= this.text.length }
  peek () { return this.text[this.cursor] }
  rest () { return this.text.slice(this.cursor) }

  // StringReader.readUnquotedString.
  readUnquoted () {
    const start = this.cursor
    while (this.canRead() && UNQUOTED.test(this.peek())) this.cursor++
    return this.text.slice(start, this.cursor)
  }

  // StringReader.readString: a quoted string ('"' or '\'') with escapes of the
  // quote and the backslash only, else an unquoted one.
  readString () {
    if (!this.canRead()) return ''
    const quote = this.peek()
    if (quote !== '"' && quote !== "'") return this.readUnquoted()
    this.cursor++
    let out = ''
    let escaped = false
    while (this.canRead()) {
      const c = this.text[this.cursor++]
      if (escaped) {
        // StringReader.readStringUntil: parsing.quote.escape for any other.
        if (c !== quote && c !== '\\') throw new CommandError('parsing.quote.escape', true)
        out += c
        escaped = false
      } else if (c === '\\') {
        escaped = true
      } else if (c === quote) {
        return out
      } else {
        out += c
      }
    }
    throw new CommandError('parsing.quote.expected.end', true)
  }

  // CommandDispatcher.parseNodes: an argument is followed by one blank or the end.
  expectSeparator () {
    if (!this.canRead()) return false
    if (this.peek() !== ' ') throw new CommandError('command.expected.separator', true)
    this.cursor++
    return true
  }

  // A literal word (the name of a command or of a subcommand).
  readWord () {
    const start = this.cursor
    while (this.canRead() && this.peek() !== ' ') this.cursor++
    return this.text.slice(start, this.cursor)
  }
}

// java.util.UUID.fromString: five groups of hexadecimal digits.
function isUUID (s) {
  return s.length <= 36 && /^[0-9a-f]{1,8}-[0-9a-f]{1,4}-[0-9a-f]{1,4}-[0-9a-f]{1,4}-[0-9a-f]{1,12}$/i.test(s)
}

// EntitySelectorParser.parse: a selector after '@', else parseNameOrUUID.
// Returns {kind: 'uuid'|'name'|'selector', value, includesEntities, self}.
function parseSelector (r) {
  if (r.canRead() && r.peek() === '@') {
    r.cursor++
    if (!r.canRead()) throw new CommandError('argument.entity.selector.missing', true)
    const c = r.text[r.cursor++]
    // EntitySelectorParser.parseSelector: @p @a @r are players only, @s is the
    // current entity, @e all entities.
    if (!'parse'.includes(c)) throw new CommandError('argument.entity.selector.unknown', true)
    if (r.canRead() && r.peek() === '[') {
      // EntitySelectorParser.parseOptions: not looked into here, only skipped.
      const end = r.text.indexOf(']', r.cursor)
      if (end < 0) throw new CommandError('argument.entity.options.unterminated', true)
      r.cursor = end + 1
    }
    return { kind: 'selector', value: '@' + c, includesEntities: c === 's' || c === 'e', self: c === 's' }
  }
  // EntitySelectorParser.parseNameOrUUID: readString, then UUID.fromString;
  // a UUID "includes entities"; else a name of 1 to 16 characters.
  const s = r.readString()
  if (isUUID(s)) return { kind: 'uuid', value: s.toLowerCase(), includesEntities: true, self: false }
  if (s.length === 0 || s.length > 16) throw new CommandError('argument.entity.invalid', true)
  return { kind: 'name', value: s, includesEntities: false, self: false }
}

// EntityArgument.players().parse: a selector that includes entities is
// refused unless it is @s (EntitySelector.isSelfSelector).
function parsePlayers (r) {
  const sel = parseSelector(r)
  if (sel.includesEntities && !sel.self) throw new CommandError('argument.player.entities', true)
  return sel
}

// The commands by name, as Commands registers them, with the level each
// needs (the node's requires(hasPermission(n))); a node the source may not
// use is not there for it: command.unknown.command at the root.
const VANILLA = {
  // MsgCommand.register: "msg", aliases "tell" and "w"; no permission.
  msg: { level: 0 },
  tell: { level: 0 },
  w: { level: 0 },
  // TellRawCommand.register: level 2.
  tellraw: { level: 2 },
  // KickCommand.register: level 3.
  kick: { level: 3 },
  // ExecuteCommand.register: level 2; "run" redirects to the root of the
  // vanilla dispatcher, whose names carry no namespace.
  execute: { level: 2 }
}

class CommandParser {
  // bukkit(): true when the server is of the Bukkit family, which knows the
  // vanilla commands also as "minecraft:<name>" at top level. Inside
  // "execute ... run" only the vanilla names parse: run goes back to the
  // vanilla dispatcher's root (ExecuteCommand.register's redirect; CraftBukkit
  // adds the namespaced names to its own command map only, which was not in
  // the decompiled classes at hand: taken from the server's behaviour).
  constructor ({ bukkit }) {
    this.bukkit = bukkit
  }

  // {name, targets?, rest?, then?}; source = {level}.
  parse (line, source) {
    const r = new Reader(line)
    return this.parseCommand(r, source, true)
  }

  parseCommand (r, source, topLevel) {
    const start = r.cursor
    let name = r.readWord()
    if (topLevel && name.startsWith('minecraft:') && this.bukkit()) name = name.slice('minecraft:'.length)
    const node = Object.prototype.hasOwnProperty.call(VANILLA, name) ? VANILLA[name] : null
    // CommandDispatcher.parseNodes skips a literal the source may not use
    // (canUse) as one that does not exist; nothing parsed, so the reader
    // stands where the name starts.
    if (!node || source.level < node.level) {
      throw new CommandError(topLevel ? 'command.unknown.command' : 'command.unknown.argument', true, start)
    }
    if (!r.expectSeparator()) throw new CommandError('command.unknown.command', true)
    if (name === 'execute') return this.parseExecute(r, source)
    const targets = parsePlayers(r)
    const hasMore = r.expectSeparator()
    const rest = hasMore ? r.rest() : ''
    if (name === 'kick') return { name, targets, reason: rest }
    // MessageArgument and ComponentArgument need a text.
    if (!hasMore || rest === '') throw new CommandError('command.unknown.command', true)
    if (name === 'tellraw') {
      let component
      try { component = JSON.parse(rest) } catch { throw new CommandError('argument.component.invalid', true) }
      return { name, targets, component }
    }
    return { name: 'tell', targets, text: rest }
  }

  // ExecuteCommand.register: "as" <targets: EntityArgument.entities()> then
  // more subcommands, or "run" <command>.
  parseExecute (r, source) {
    const sub = r.readWord()
    if (sub === 'run') {
      if (!r.expectSeparator()) throw new CommandError('command.unknown.command', true)
      return this.parseCommand(r, source, false)
    }
    if (sub !== 'as') throw new CommandError('command.unknown.argument', true)
    if (!r.expectSeparator()) throw new CommandError('command.unknown.command', true)
    // EntityArgument.entities(): UUIDs and every selector are fine.
    const targets = parseSelector(r)
    if (!r.expectSeparator()) throw new CommandError('command.unknown.command', true)
    return { name: 'execute as', targets, then: this.parseExecute(r, source) }
  }
}

// Names to players as the server looks them up.
// Vanilla (PlayerList.getPlayerByName): the first player in join order whose
// name equals the argument but for letter case, an exact match preferred
// nowhere. The Bukkit family (PlayerList.getPlayerByName, "Spigot"): a map of
// lower-cased names that each join overwrites, so the twin who joined last
// wins; and a departure removes the name (PlayerList.remove), even while the
// other twin is still there.
class PlayerNames {
  constructor (bukkit) {
    this.bukkit = bukkit
    this.lower = new Map() // lower-cased name -> client (the Bukkit family)
  }

  joined (client) { this.lower.set(client.username.toLowerCase(), client) }
  left (client) { this.lower.delete(client.username.toLowerCase()) }

  find (name, playersInJoinOrder) {
    if (this.bukkit()) return this.lower.get(name.toLowerCase()) || null
    for (const c of playersInJoinOrder) if (c.username.toLowerCase() === name.toLowerCase()) return c
    return null
  }
}

// Carries out a parsed command. The world supplies:
//   players()          the connected players in join order
//   entities()         every target with a UUID: players and the tab-list
//                      entries that stand for players elsewhere
//   names              a PlayerNames
//   whisper(from, to, text), system(to, component), kick(target, reason, by)
// source = {output: the client who sent it, entity, level}.
// Returns the targets of the command that ran; throws a CommandError.
class CommandRunner {
  constructor (world) {
    this.world = world
  }

  // EntitySelector.findEntities / findPlayers, and checkPermissions: a
  // selector needs level 2 ("argument.entity.selector.not_allowed").
  resolve (sel, source, playersOnly) {
    const w = this.world
    if (sel.kind === 'selector' && source.level < 2) throw new CommandError('argument.entity.selector.not_allowed', false)
    let found
    if (sel.kind === 'name') {
      const p = w.names.find(sel.value, w.players())
      // The entries that stand for players on other servers, after the players.
      found = p ? [p] : w.entities().filter((e) => e.entry && e.username.toLowerCase() === sel.value.toLowerCase()).slice(0, 1)
    } else if (sel.kind === 'uuid') {
      found = w.entities().filter((e) => e.uuid.toLowerCase() === sel.value)
    } else if (sel.value === '@s') {
      found = source.entity ? [source.entity] : []
    } else if (sel.value === '@p') {
      found = [source.entity || w.players()[0]].filter(Boolean)
    } else if (sel.value === '@r') {
      const all = w.players()
      found = all.length ? [all[Math.floor(Math.random() * all.length)]] : []
    } else {
      found = sel.value === '@e' ? w.entities() : w.players()
    }
    if (playersOnly) {
      // EntityArgument.getPlayers: none found is an error.
      if (!found.length) throw new CommandError('argument.entity.notfound.player', false)
    }
    return found
  }

  run (cmd, source) {
    if (cmd.name === 'execute as') {
      // ExecuteCommand: "as" forks the source once per entity
      // (EntityArgument.getOptionalEntities: none is no error); the forks
      // keep the sender's permission level (CommandSourceStack.withEntity).
      const out = []
      for (const e of this.resolve(cmd.targets, source, false)) {
        out.push(...this.run(cmd.then, { ...source, entity: e }))
      }
      return out
    }
    const targets = this.resolve(cmd.targets, source, true)
    const w = this.world
    if (cmd.name === 'tell') {
      // MsgCommand.sendMessage: from the source's entity.
      for (const t of targets) w.whisper(source.entity, t, cmd.text)
    } else if (cmd.name === 'tellraw') {
      for (const t of targets) if (!t.entry) w.system(t, cmd.component)
    } else {
      // KickCommand.kickPlayers: feedback to the sender (sendSuccess).
      const reason = cmd.reason ? { text: cmd.reason } : { translate: 'multiplayer.disconnect.kicked' }
      for (const t of targets) w.kick(t, reason, source.output)
    }
    return targets
  }
}

module.exports = { CommandParser, CommandRunner, CommandError, PlayerNames, Reader, parseSelector, parsePlayers }
