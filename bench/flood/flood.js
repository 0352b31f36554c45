'use strict'
// Whole-process measurement of a running craftgram during a chat flood.
//
// Usage: node bench/flood/flood.js PATH/TO/craftgram [LINES=20000] [BURST=0]
// Environment (all optional):
//   FLOOD_GROUP_RATE  the service's GROUP_RATE (default 0: no pacing)
//   FLOOD_LIMIT       the fixture answers 429 beyond this many messages a
//                     minute per chat, as Telegram does (default: no limit)
//   FLOOD_PER_SECOND  steady chat at this many lines a second instead of
//                     writing them all at once
//   FLOOD_OUTAGE_S    with steady chat: the fixture drops every sendMessage
//                     for this many seconds from the middle of the chat on
//   FLOOD_SHAPE       "plain" (default): every line is a system line;
//                     "busy": a busy server's chat, one line in three signed
//                     by a player with a chat session (the service verifies
//                     each and acknowledges them as the game's client does),
//                     the rest system lines; compression threshold 256 and
//                     posting through the proxy as in both shapes
//   FLOOD_ACCOUNT=1   the service plays as a Microsoft account signed in by
//                     craftgram-tool login (beside the service binary) against
//                     the local fixture of the account's services, on an
//                     online-mode server that enforces secure chat: the idle
//                     figures then include the account, its renewal timer and
//                     the chat session
//
// Starts the real 1.20.1 server harness, the local Bot API fixture behind
// microsocks, and the service with its variables; after the login (and with
// an account, once the server has accepted the chat session) it measures
// idle RSS and CPU for 5 seconds, then the server writes LINES system chat
// lines at full speed and the script waits until the fixture has recorded
// every line (merged messages carry several), then checks that they arrived
// in order. Figures come from /proc/<pid>/stat (utime+stime of all threads)
// and /proc/<pid>/status (VmRSS, VmHWM). Every peer is on loopback and is
// stopped by its PID at the end.
const { spawn, execFileSync } = require('child_process')
const fs = require('fs')
const os = require('os')
const path = require('path')
const readline = require('readline')

const root = path.resolve(__dirname, '../..')
const e2e = path.join(root, 'tests/e2e')
const peers = path.join(e2e, 'telegram/peers.sh')
const exe = path.resolve(process.argv[2] || path.join(root, 'build/release/src/craftgram'))
const lines = Number(process.argv[3] || 20000)
// Lines per write burst; 0 writes them all at once (the service's reader then
// waits for its game loop and the server's writes wait for the socket).
const burst = Number(process.argv[4] || 0)
const token = '777:flood-bench-token'
const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim())

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

function startPeer (...args) {
  const [pid, port] = execFileSync(peers, args).toString().trim().split(' ').map(Number)
  return { pid, port }
}
function stopPeer (p) { try { execFileSync(peers, ['stop', String(p.pid)]) } catch (_) {} }

function cpuSeconds (pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8')
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  return (Number(f[11]) + Number(f[12])) / ticks // utime, stime
}
// The sum over the live threads of a number read from each one's /proc file.
function sumOverThreads (pid, file, read) {
  let total = 0
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try { total += read(fs.readFileSync(`/proc/${pid}/task/${tid}/${file}`, 'utf8')) } catch (_) {}
  }
  return total
}
// Time on CPU in nanoseconds, exact where the stat counters above move in
// clock ticks (10 ms); used for the idle figure.
const runNanos = (pid) => sumOverThreads(pid, 'schedstat', (t) => Number(t.split(' ')[0]))
// CPU seconds per thread name (game, tg-send, ...).
function cpuByThread (pid) {
  const out = {}
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8')
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      out[name] = (out[name] || 0) + (Number(f[11]) + Number(f[12])) / ticks
    } catch (_) {}
  }
  return out
}
// Context switches, voluntary (waits) and involuntary (preemptions): each
// costs the service kernel time.
const switches = (pid) => sumOverThreads(pid, 'status', (t) =>
  [...t.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)].reduce((n, m) => n + Number(m[1]), 0))
function memKB (pid, key) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))
  return m ? Number(m[1]) : NaN
}
const groupRate = process.env.FLOOD_GROUP_RATE || '0'
const limitPerMinute = Number(process.env.FLOOD_LIMIT || 0)
const perSecond = Number(process.env.FLOOD_PER_SECOND || 0)
const outageSeconds = Number(process.env.FLOOD_OUTAGE_S || 0)
const shape = process.env.FLOOD_SHAPE || 'plain'
if (shape !== 'plain' && shape !== 'busy') {
  console.error(`flood: FLOOD_SHAPE must be plain or busy, not ${shape}`)
  process.exit(2)
}
// The signed player's name, which the group sees before each of its lines.
const signedPrefix = '<Sage> '

// The flood lines the fixture accepted, in the order it accepted them, and
// how many messages carried them.
function delivered (record) {
  let text
  try { text = fs.readFileSync(record, 'utf8') } catch (_) { return { lines: [], messages: 0 } }
  const lines = []
  let messages = 0
  // Only whole lines: the fixture may be writing the last one as it is read.
  const whole = text.slice(0, text.lastIndexOf('\n') + 1)
  for (const l of whole.split('\n')) {
    if (!l.includes('"sendMessage"')) continue
    const r = JSON.parse(l)
    if (r.status !== 200) continue
    const mine = r.fields.text.split('\n').map((x) => x.startsWith(signedPrefix) ? x.slice(signedPrefix.length) : x)
      .filter((x) => x.startsWith('flood line '))
    if (mine.length > 0) messages++
    lines.push(...mine)
  }
  return { lines, messages }
}
const posts = (record) => delivered(record).lines.length
function control (port, what, body) {
  execFileSync('curl', ['-s', '--noproxy', '*', '-d', JSON.stringify(body), `http://127.0.0.1:${port}/_fixture/${what}`])
}

async function main () {
  if (!fs.existsSync(exe)) {
    console.error(`flood: no service binary at ${exe} (build it first)`)
    process.exit(2)
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'cg-flood-'))
  const botapi = startPeer('botapi', dir, token, 'flood_bot')
  const socks = startPeer('microsocks', dir)
  const record = path.join(dir, 'botapi-requests.jsonl')

  const serverOptions = shape === 'busy' ? { signedChat: true, compressionThreshold: 256 } : {}
  const accountEnv = {}
  let services = null
  if (process.env.FLOOD_ACCOUNT === '1') {
    services = spawn('node', ['auth/ms_services.js', '{}'], { cwd: e2e, stdio: ['pipe', 'pipe', 'inherit'] })
    const first = await new Promise((resolve) => readline.createInterface({ input: services.stdout }).once('line', resolve))
    const fixture = JSON.parse(first)
    for (const k of ['MSA_URL', 'XBL_URL', 'XSTS_URL', 'MC_SERVICES_URL', 'MC_SESSION_URL']) accountEnv[k] = fixture.url
    accountEnv.MC_ACCOUNT_FILE = path.join(dir, 'account.json')
    execFileSync(path.join(path.dirname(exe), 'craftgram-tool'), ['login'], { cwd: dir, env: { ...accountEnv, PATH: process.env.PATH }, stdio: 'ignore' })
    Object.assign(serverOptions, { onlineMode: true, sessionServer: fixture.url, secureChat: { trustKey: fixture.keyService } })
  }
  const server = spawn('node', ['server/game_server.js', JSON.stringify(serverOptions)], { cwd: e2e, stdio: ['pipe', 'pipe', 'inherit'] })
  const events = readline.createInterface({ input: server.stdout })
  const waiters = []
  events.on('line', (line) => {
    let ev
    try { ev = JSON.parse(line) } catch (_) { return }
    for (const w of waiters.splice(0)) { if (!w(ev)) waiters.push(w) }
  })
  // What the harness saw of the service's acknowledgements (busy shape).
  const acks = { acknowledgements: 0, violations: [] }
  events.on('line', (line) => {
    if (line.includes('"chat_violation"')) acks.violations.push(JSON.parse(line))
    else if (line.includes('"message_acknowledgement"')) acks.acknowledgements++
  })
  const waitEvent = (name) => new Promise((resolve) => waiters.push((ev) => { if (ev.event !== name) return false; resolve(ev); return true }))
  const listening = await waitEvent('listening')
  // With an account the idle figures include the chat session, which the
  // service sends after the join: wait for the server to accept it.
  const sessionAccepted = services ? waitEvent('chat_session') : null

  const svc = spawn(exe, [], {
    cwd: dir,
    stdio: ['ignore', 'ignore', fs.openSync(path.join(dir, 'service.log'), 'w')],
    env: {
      HTTP_PROXY: `socks5://127.0.0.1:${socks.port}`,
      BOT_TOKEN: token,
      MC_SERVER: `127.0.0.1:${listening.port}`,
      MC_BOT_NAME: 'floodbot',
      GROUP_ID: '-100',
      DB_PATH: path.join(dir, 'bind.db'),
      BOT_API_URL: `http://127.0.0.1:${botapi.port}`,
      GROUP_RATE: groupRate,
      ...accountEnv
    }
  })
  const cleanup = () => {
    try { svc.kill('SIGKILL') } catch (_) {}
    server.stdin.end()
    stopPeer(socks)
    stopPeer(botapi)
    if (services) services.stdin.end()
  }
  try {
    await waitEvent('login')
    if (sessionAccepted) {
      const late = sleep(10000).then(() => { throw new Error('flood: the server accepted no chat session within 10 s of the login') })
      await Promise.race([sessionAccepted, late])
    }
    await sleep(2000)
    const idle0 = cpuSeconds(svc.pid)
    const idleNanos0 = runNanos(svc.pid)
    await sleep(5000)
    const idleCPU = cpuSeconds(svc.pid) - idle0
    const idleMicros = (runNanos(svc.pid) - idleNanos0) / 1000
    const idleRSS = memKB(svc.pid, 'VmRSS')
    // Where the idle memory is: anonymous (heap, stacks) or mapped files.
    const idleAnonKB = memKB(svc.pid, 'RssAnon')
    const idleFileKB = memKB(svc.pid, 'RssFile')
    const before = posts(record)
    if (limitPerMinute > 0) control(botapi.port, 'limit', { perWindow: limitPerMinute, windowMs: 60000 })

    const cpu0 = cpuSeconds(svc.pid)
    const threads0 = cpuByThread(svc.pid)
    const switches0 = switches(svc.pid)
    const t0 = process.hrtime.bigint()
    const line = (i) => JSON.stringify({ cmd: 'write', name: 'system_chat', params: { content: JSON.stringify({ text: `flood line ${i} from the server`, color: 'gray' }), isActionBar: false } }) + '\n'
    if (shape === 'busy') {
      // The harness signs as it goes, reading the service's acknowledgements
      // between every few lines.
      if (outageSeconds > 0) console.error('flood: FLOOD_OUTAGE_S is not used with FLOOD_SHAPE=busy')
      server.stdin.write(JSON.stringify({ cmd: 'signed_chat', text: 'flood line {i} from the server', count: lines, perSecond, every: 3 }) + '\n')
    } else if (perSecond > 0) {
      // Steady chat, with the outage in its middle.
      const outageAt = Math.floor(lines / 2)
      for (let i = 0; i < lines; i++) {
        if (outageSeconds > 0 && i === outageAt) {
          control(botapi.port, 'outage', { mode: 'drop', methods: ['sendMessage'] })
          setTimeout(() => control(botapi.port, 'outage', { mode: 'none' }), outageSeconds * 1000)
        }
        server.stdin.write(line(i))
        await sleep(1000 / perSecond)
      }
    } else {
      let batch = ''
      for (let i = 0; i < lines; i++) {
        batch += line(i)
        if (burst > 0 && (i + 1) % burst === 0) {
          server.stdin.write(batch)
          batch = ''
          await sleep(1)
        }
      }
      server.stdin.write(batch)
    }
    let peakRSS = 0
    let done = false
    const limit = Date.now() + 300000 + (lines / Math.max(perSecond, 1)) * 1000
    while (Date.now() < limit) {
      if (svc.exitCode !== null || svc.signalCode !== null) break
      peakRSS = Math.max(peakRSS, memKB(svc.pid, 'VmRSS'))
      if (posts(record) - before >= lines) { done = true; break }
      await sleep(100)
    }
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9
    if (!done) {
      const ended = fs.readFileSync(record, 'utf8').match(/致命错误：[^"]*/)
      console.log(JSON.stringify({ shape, lines, burst, complete: false, relayed: posts(record) - before,
        sessionEnded: ended ? ended[0] : null, serviceExit: svc.exitCode, chatViolations: acks.violations }))
      return
    }
    const cpu = cpuSeconds(svc.pid) - cpu0
    const threads = cpuByThread(svc.pid)
    for (const k of Object.keys(threads)) threads[k] = Number((threads[k] - (threads0[k] || 0)).toFixed(2))
    const switched = switches(svc.pid) - switches0
    const hwm = memKB(svc.pid, 'VmHWM')
    const got = delivered(record)
    const relayed = got.lines.length - before
    let inOrder = got.lines.length === lines
    for (let i = 0; inOrder && i < lines; i++) inOrder = got.lines[i] === `flood line ${i} from the server`
    console.log(JSON.stringify({
      shape,
      lines,
      burst,
      groupRate: Number(groupRate),
      limitPerMinute,
      perSecond,
      outageSeconds,
      relayed,
      messages: got.messages,
      inOrder,
      complete: done,
      secondsUntilLastPost: Number(seconds.toFixed(2)),
      cpuSeconds: Number(cpu.toFixed(2)),
      cpuMicrosPerLine: Number((cpu * 1e6 / Math.max(relayed, 1)).toFixed(1)),
      cpuSecondsByThread: threads,
      switchesPerLine: Number((switched / Math.max(relayed, 1)).toFixed(2)),
      peakRSSkB: Math.max(hwm, peakRSS),
      idleRSSkB: idleRSS,
      idleAnonKB,
      idleFileKB,
      idleCPUSecondsOver5s: Number(idleCPU.toFixed(3)),
      idleCPUMicrosOver5s: Math.round(idleMicros),
      ...(shape === 'busy' ? { acknowledgements: acks.acknowledgements, chatViolations: acks.violations.length } : {})
    }))
  } finally {
    cleanup()
  }
  setTimeout(() => process.exit(0), 200)
}

main().catch((e) => { console.error(e); process.exit(1) })
