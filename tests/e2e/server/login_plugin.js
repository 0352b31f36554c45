'use strict'
// The login plugins of offline-mode servers, played as their message files
// and default settings say, for the game server harness (option
// "authPlugin", players mode):
//
//   {"kind":"authme"}     AuthMe Reloaded, its messages_en.yml (the release
//       whose prompts read `Please, login with the command "/login <password>"`)
//       and its config.yml defaults: a prompt every 5 s (messageInterval), the
//       kick after 30 s (timeout), a wrong password kicked at once
//       (kickOnWrongPassword), passwords of 5 to 30 characters that are not
//       the player's name (minPasswordLength, passwordMaxLength,
//       password_error_nick); /l and /reg are the aliases of /login and
//       /register; chat and other commands are refused with denied_chat and
//       denied_command.
//   {"kind":"catseed"}    CatSeedLogin, its language.yml and settings.yml: a
//       prompt every 5 s, the kick after 120 s (AutoKick), a wrong password
//       answered with LOGIN_FAIL and no kick, passwords of 6 to 16 letters and
//       digits (COMMON_PASSWORD_SO_SIMPLE); chat and commands outside its
//       CommandWhiteList are dropped without a word.
//
// Knobs over the defaults: intervalMs, timeoutMs, kickOnWrongPassword,
// accounts ({name: password}, registered before the server starts),
// checkMs (how long a password check takes: AuthMe hashes off the server's
// main thread, so its verdict comes later; 0 by default).
// Accounts live as long as the harness, so a register is remembered across
// the logins of one test.
//
// Reported on standard output as {"event":"auth","client":C,"username":N,
// "step":S} with S one of prompt, registered, logged_in, wrong_password,
// timeout_kick, refused_chat, refused_command, bad_register.

const KINDS = {
  authme: {
    intervalMs: 5000,
    timeoutMs: 30000,
    kickOnWrongPassword: true,
    login: ['login', 'l', 'log'],
    register: ['register', 'reg'],
    text: {
      loginPrompt: '&cPlease, login with the command "/login <password>"',
      registerPrompt: '&3Please, register to the server with the command "/register <password> <ConfirmPassword>"',
      loggedIn: '&2Successful login!',
      alreadyIn: "&cYou're already logged in!",
      registered: '&2Successfully registered!',
      wrongPassword: '&cWrong password!',
      timeout: '&4Login timeout exceeded, you have been kicked from the server, please try again!',
      deniedChat: '&cIn order to chat you must be authenticated!',
      deniedCommand: '&cIn order to use this command you must be authenticated!',
      notRegistered: "&cThis user isn't registered!",
      alreadyRegistered: '&cYou already have registered this username!',
      mismatch: "&cPasswords didn't match, check them again!",
      badLength: '&cYour password is too short or too long! Please try with another one!',
      nameAsPassword: "&cYou can't use your name as password, please choose another one...",
      usageLogin: '&cUsage: /login <password>',
      usageRegister: '&cUsage: /register <password> <ConfirmPassword>'
    },
    passwordProblem (name, pw) {
      if (pw.length < 5 || pw.length > 30) return 'badLength'
      if (pw.toLowerCase() === name.toLowerCase()) return 'nameAsPassword'
      return null
    }
  },
  catseed: {
    intervalMs: 5000,
    timeoutMs: 120000,
    kickOnWrongPassword: false,
    login: ['login', 'l'],
    register: ['register', 'reg'],
    text: {
      loginPrompt: '&a请输入&e/l 密码 &a来登录游戏 \n &b如果你从未注册,请换个游戏名!',
      registerPrompt: '&a你还没有注册,请输入&e/reg 密码 重复密码 &a来注册',
      loggedIn: '&a已成功登录!',
      alreadyIn: '&c你已经登录了,不需要再次登录',
      registered: '&a注册成功!',
      wrongPassword: '&c密码错误!',
      timeout: '&a你因{time}秒内没有登陆，已被系统踢出服务器',
      deniedChat: null,
      deniedCommand: null,
      notRegistered: '&c请先注册!',
      alreadyRegistered: '&c注册失败!这个游戏名已经被人注册了,如果不是你注册的请换个游戏名吧!',
      mismatch: '&c你两次输入的密码不一样!',
      badLength: '&c密码必须是6~16位之间的数字和字母组成',
      nameAsPassword: null,
      usageLogin: null,
      usageRegister: null
    },
    passwordProblem (name, pw) {
      return /^[A-Za-z0-9]{6,16}$/.test(pw) ? null : 'badLength'
    }
  }
}

const COLORS = {
  0: 'black', 1: 'dark_blue', 2: 'dark_green', 3: 'dark_aqua', 4: 'dark_red', 5: 'dark_purple', 6: 'gold', 7: 'gray',
  8: 'dark_gray', 9: 'blue', a: 'green', b: 'aqua', c: 'red', d: 'light_purple', e: 'yellow', f: 'white'
}

// A message-file text with '&' colour codes, as the server sends it: the
// legacy text converted to components, one per colour run.
function component (text) {
  const extra = []
  let color = null
  let run = ''
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '&' && COLORS[text[i + 1]] !== undefined) {
      if (run) extra.push(color ? { text: run, color } : { text: run })
      run = ''
      color = COLORS[text[i + 1]]
      i++
      continue
    }
    run += text[i]
  }
  if (run) extra.push(color ? { text: run, color } : { text: run })
  return { text: '', extra }
}

class LoginPlugin {
  constructor (opts, emit) {
    const kind = KINDS[opts.kind]
    if (!kind) throw new Error('authPlugin.kind must be authme or catseed')
    this.kind = kind
    this.emit = emit
    this.intervalMs = opts.intervalMs ?? kind.intervalMs
    this.timeoutMs = opts.timeoutMs ?? kind.timeoutMs
    this.kickOnWrongPassword = opts.kickOnWrongPassword ?? kind.kickOnWrongPassword
    this.checkMs = opts.checkMs ?? 0
    this.accounts = new Map(Object.entries(opts.accounts || {}).map(([n, p]) => [n.toLowerCase(), p]))
    this.pending = new Map() // client id -> {client, timers}
  }

  say (client, key, vars = {}) {
    let text = this.kind.text[key]
    if (!text) return
    for (const [k, v] of Object.entries(vars)) text = text.replace(`{${k}}`, String(v))
    client.write('system_chat', { content: JSON.stringify(component(text)), isActionBar: false })
  }

  report (client, step) {
    this.emit({ event: 'auth', client: client.id, username: client.username, step })
  }

  // A player joined: prompt now and every interval, kick at the timeout.
  attach (client) {
    const prompt = () => {
      this.say(client, this.accounts.has(client.username.toLowerCase()) ? 'loginPrompt' : 'registerPrompt')
      this.report(client, 'prompt')
    }
    prompt()
    const every = setInterval(prompt, this.intervalMs)
    const kick = setTimeout(() => {
      this.report(client, 'timeout_kick')
      const text = this.kind.text.timeout.replace('{time}', String(Math.round(this.timeoutMs / 1000)))
      client.end('login timeout', JSON.stringify(component(text)))
    }, this.timeoutMs)
    this.pending.set(client.id, { every, kick })
    client.once('end', () => this.done(client))
  }

  done (client) {
    const p = this.pending.get(client.id)
    if (!p) return
    clearInterval(p.every)
    clearTimeout(p.kick)
    this.pending.delete(client.id)
  }

  // A chat line: true when the plugin took it (refused before the login).
  chat (client) {
    if (!this.pending.has(client.id)) return false
    this.report(client, 'refused_chat')
    this.say(client, 'deniedChat')
    return true
  }

  // A command line (no slash): true when the plugin took it. Its own
  // commands are answered after checkMs.
  command (client, line) {
    const name = line.split(' ')[0].toLowerCase()
    if (!this.kind.login.includes(name) && !this.kind.register.includes(name)) return this.other(client)
    setTimeout(() => { if (client.state === 'play' && !client.ended) this.own(client, line) }, this.checkMs)
    return true
  }

  other (client) {
    if (!this.pending.has(client.id)) return false
    this.report(client, 'refused_command')
    this.say(client, 'deniedCommand')
    return true
  }

  own (client, line) {
    const words = line.split(' ')
    const isLogin = this.kind.login.includes(words[0].toLowerCase())
    if (!this.pending.has(client.id)) {
      this.say(client, 'alreadyIn')
      return true
    }
    const key = client.username.toLowerCase()
    if (isLogin) {
      if (words.length < 2) return this.say(client, 'usageLogin') || true
      const stored = this.accounts.get(key)
      if (stored === undefined) return this.say(client, 'notRegistered') || true
      if (words[1] !== stored) {
        this.report(client, 'wrong_password')
        if (this.kickOnWrongPassword) {
          client.end('wrong password', JSON.stringify(component(this.kind.text.wrongPassword)))
        } else {
          this.say(client, 'wrongPassword')
        }
        return true
      }
      this.done(client)
      this.report(client, 'logged_in')
      this.say(client, 'loggedIn')
      return true
    }
    if (words.length < 3) return this.say(client, 'usageRegister') || true
    if (this.accounts.has(key)) return this.say(client, 'alreadyRegistered') || true
    if (words[1] !== words[2]) return this.say(client, 'mismatch') || true
    const problem = this.kind.passwordProblem(client.username, words[1])
    if (problem) {
      this.report(client, 'bad_register')
      this.say(client, problem)
      return true
    }
    // Both plugins log the player in with the registration.
    this.accounts.set(key, words[1])
    this.done(client)
    this.report(client, 'registered')
    this.say(client, 'registered')
    return true
  }
}

module.exports = { LoginPlugin }
