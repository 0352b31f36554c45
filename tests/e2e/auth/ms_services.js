'use strict'
// A local stand-in for the four services a Microsoft account signs in with,
// and for the game's session service that an online-mode server asks, all on
// one loopback port. Tokens are random and checked on every use: a token of
// the wrong kind, an expired one or a rotated-out refresh token is refused as
// the real services refuse it.
//
// Usage: node ms_services.js '<options as JSON>'
//
// Paths (the base URL stands for MSA_URL, XBL_URL, XSTS_URL, MC_SERVICES_URL
// and MC_SESSION_URL alike):
//   POST /consumers/oauth2/v2.0/devicecode   client_id, scope
//   POST /consumers/oauth2/v2.0/token        device_code or refresh_token grant
//   POST /user/authenticate                  Xbox Live (RPS ticket "d=<msa token>")
//   POST /xsts/authorize                     XSTS for rp://api.minecraftservices.com/
//   POST /authentication/login_with_xbox     identityToken "XBL3.0 x=<uhs>;<xsts>"
//   GET  /minecraft/profile                  Bearer game token
//   POST /player/certificates                Bearer game token
//   POST /session/minecraft/join             an online-mode login's join
//   GET  /session/minecraft/hasJoined        what the game server asks
//
// Options:
//   clientId ('')            when set, any other client_id is refused (invalid_client)
//   device: {pending (1), slowDown (0), outcome ('approve'), interval (0)}
//       the device grant answers authorization_pending `pending` times, then
//       slow_down `slowDown` times, then the outcome: 'approve', or the error
//       'expired_token', 'authorization_declined', 'access_denied'
//   xstsXErr                 XSTS answers 401 with this XErr
//   invalidApp (false)       login_with_xbox answers 403 "Invalid app registration"
//   noGame (false)           the profile answers 404 (the account owns no game)
//   profile ({id, name})     the account's game profile
//   msaSeconds (3600)        lifetime of a Microsoft access token
//   gameSeconds (86400)      lifetime of a game token (expires_in)
//   keySeconds (172800)      certificates: expiresAt from now
//   keyRefreshSeconds (...)  certificates: refreshedAfter from now (default: 5/6 of keySeconds)
//   holdJoins (false)        a login's join is held unanswered, reported as
//       {"event":"join_held"}, until {"cmd":"release_joins"}: the login is
//       under way for as long as a test needs
//
// Standard output, one JSON object per line:
//   {"event":"listening","port":N,"url":U,"keyService":<DER base64 of the
//       key service's public key>}
//   {"event":"request","method":M,"path":P,"status":S,"detail":..}  every request
//   {"event":"issued","kind":K,"token":T}  every token handed out (refresh, game)
//   {"event":"session_join","ok":B,"name":N,"token":T}  a login's join, with the
//       game token it was made with
//   {"event":"session_hasJoined",...}
// Standard input: {"cmd":"revoke"} revokes the account's sign-in: every
// refresh token handed out so far is refused (invalid_grant), while a new
// device sign-in works; {"cmd":"options","options":{..}} changes options;
// {"cmd":"release_joins"} answers the held joins and holds no more;
// {"cmd":"quit"}. The process exits when standard input closes.

const http = require('http')
const crypto = require('crypto')
const { onJSONLines } = require('../json_lines')

const opts = JSON.parse(process.argv[2] || '{}')
const emit = (e) => process.stdout.write(JSON.stringify(e) + '\n')

// The key service: signs each certificate's public key, as the game's
// services do; the game-server fixture trusts its public key.
const keyService = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
const keyServiceDer = keyService.publicKey.export({ type: 'spki', format: 'der' })

const profile = () => opts.profile || { id: '5e1f0c3a9b7d4e2f8a6c1b0d3e4f5a6b', name: 'CraftBot' }
const now = () => Date.now()
const token = (kind) => kind + '.' + crypto.randomBytes(18).toString('base64url')

// token -> {kind, expires, ...}
const live = new Map()
let currentRefresh = null
const devices = new Map() // device_code -> {polls}
let uhsValue = String(Math.floor(Math.random() * 1e12))

function issue (kind, seconds, extra = {}) {
  const t = token(kind)
  live.set(t, { kind, expires: now() + seconds * 1000, ...extra })
  if (kind === 'refresh' || kind === 'game') emit({ event: 'issued', kind, token: t })
  return t
}

function valid (t, kind) {
  const v = live.get(t)
  return v && v.kind === kind && v.expires > now() ? v : null
}

function msaTokens (res) {
  if (currentRefresh) live.delete(currentRefresh) // rotation: the old one is spent
  currentRefresh = issue('refresh', 90 * 86400)
  const access = issue('msa', opts.msaSeconds ?? 3600)
  send(res, 200, {
    token_type: 'bearer',
    scope: 'XboxLive.signin offline_access',
    expires_in: opts.msaSeconds ?? 3600,
    access_token: access,
    refresh_token: currentRefresh
  })
}

function oauthError (res, error, description) {
  send(res, 400, { error, error_description: description })
}

function send (res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers })
  res.end(body === undefined ? '' : (typeof body === 'string' ? body : JSON.stringify(body)))
  res.cgStatus = status
}

function bearer (req) {
  const h = req.headers.authorization || ''
  return h.startsWith('Bearer ') ? h.slice(7) : ''
}

function pem (label, der) {
  const b64 = der.toString('base64').match(/.{1,64}/g).join('\n')
  return `-----BEGIN ${label}-----\n${b64}\n-----END ${label}-----\n`
}

function certificates (res, uuidHex) {
  const pair = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 })
  const spki = pair.publicKey.export({ type: 'spki', format: 'der' })
  const pkcs8 = pair.privateKey.export({ type: 'pkcs8', format: 'der' })
  const keySeconds = opts.keySeconds ?? 172800
  const expiresAt = now() + keySeconds * 1000
  const refreshedAfter = now() + (opts.keyRefreshSeconds ?? keySeconds * 5 / 6) * 1000
  // ProfilePublicKey.Data.signedPayload: profile id (most, least significant
  // halves), expiry in epoch milliseconds, the key's X.509 encoding; the
  // services' validator checks it with SHA1withRSA.
  const payload = Buffer.alloc(24)
  Buffer.from(uuidHex, 'hex').copy(payload, 0)
  payload.writeBigInt64BE(BigInt(expiresAt), 16)
  const signed = Buffer.concat([payload, spki])
  const v2 = crypto.sign('sha1', signed, keyService.privateKey)
  send(res, 200, {
    // The services label a PKCS#8 key "RSA PRIVATE KEY" and an X.509 one
    // "RSA PUBLIC KEY": clients must read them by their content.
    keyPair: { privateKey: pem('RSA PRIVATE KEY', pkcs8), publicKey: pem('RSA PUBLIC KEY', spki) },
    publicKeySignature: crypto.sign('sha1', spki, keyService.privateKey).toString('base64'),
    publicKeySignatureV2: v2.toString('base64'),
    expiresAt: new Date(expiresAt).toISOString().replace('Z', '123Z'),
    refreshedAfter: new Date(refreshedAfter).toISOString().replace('Z', '456Z')
  })
  emit({ event: 'certificates', expiresAt, refreshedAfter })
}

const joins = []
const heldJoins = [] // the answers of held joins, to run on release_joins

function handle (req, res, body) {
  const url = new URL(req.url, 'http://127.0.0.1')
  const form = new URLSearchParams(req.headers['content-type'] === 'application/x-www-form-urlencoded' ? body : '')
  let json = null
  try { json = body ? JSON.parse(body) : null } catch { json = null }
  const p = url.pathname
  const detail = {}

  if (req.method === 'POST' && p === '/consumers/oauth2/v2.0/devicecode') {
    if (opts.clientId && form.get('client_id') !== opts.clientId) return oauthError(res, 'invalid_client', 'AADSTS700016: unknown application')
    if (form.get('scope') !== 'XboxLive.signin offline_access') return oauthError(res, 'invalid_scope', 'AADSTS70011: bad scope')
    const code = token('device')
    devices.set(code, { polls: 0 })
    const d = opts.device || {}
    return send(res, 200, {
      device_code: code,
      user_code: 'CG7XK2QP',
      verification_uri: 'https://microsoft.com/devicelogin',
      expires_in: 900,
      interval: d.interval ?? 0,
      message: 'To sign in, use a web browser to open the page https://microsoft.com/devicelogin and enter the code CG7XK2QP to authenticate.'
    })
  }

  if (req.method === 'POST' && p === '/consumers/oauth2/v2.0/token') {
    const grant = form.get('grant_type')
    detail.grant = grant
    if (opts.clientId && form.get('client_id') !== opts.clientId) return oauthError(res, 'invalid_client', 'AADSTS700016')
    if (grant === 'urn:ietf:params:oauth:grant-type:device_code') {
      const dev = devices.get(form.get('device_code'))
      if (!dev) return oauthError(res, 'bad_verification_code', 'AADSTS70019: unknown device code')
      const d = opts.device || {}
      const n = dev.polls++
      detail.poll = n
      const pending = d.pending ?? 1
      const slow = d.slowDown ?? 0
      const t = now()
      if (dev.last !== undefined) detail.sinceLastMs = t - dev.last
      dev.last = t
      res.cgDetail = detail
      if (n < pending) return oauthError(res, 'authorization_pending', 'AADSTS70016: pending')
      if (n < pending + slow) return oauthError(res, 'slow_down', 'slow down')
      const outcome = d.outcome || 'approve'
      if (outcome !== 'approve') {
        devices.delete(form.get('device_code'))
        return oauthError(res, outcome, 'AADSTS: ' + outcome)
      }
      devices.delete(form.get('device_code'))
      return msaTokens(res)
    }
    if (grant === 'refresh_token') {
      const r = form.get('refresh_token')
      if (r !== currentRefresh || !valid(r, 'refresh')) {
        return oauthError(res, 'invalid_grant', 'AADSTS70000: The provided value for the refresh token is not valid.')
      }
      return msaTokens(res)
    }
    return oauthError(res, 'unsupported_grant_type', 'AADSTS70003')
  }

  if (req.method === 'POST' && p === '/user/authenticate') {
    const props = (json && json.Properties) || {}
    const ticket = String(props.RpsTicket || '')
    if (!json || json.RelyingParty !== 'http://auth.xboxlive.com' || props.AuthMethod !== 'RPS' ||
        props.SiteName !== 'user.auth.xboxlive.com' || !ticket.startsWith('d=') || !valid(ticket.slice(2), 'msa')) {
      return send(res, 400, '')
    }
    const t = issue('xbl', 14 * 86400)
    return send(res, 200, {
      IssueInstant: new Date().toISOString(),
      NotAfter: new Date(now() + 14 * 86400e3).toISOString(),
      Token: t,
      DisplayClaims: { xui: [{ uhs: uhsValue }] }
    })
  }

  if (req.method === 'POST' && p === '/xsts/authorize') {
    const props = (json && json.Properties) || {}
    const user = (props.UserTokens || [])[0]
    if (!json || json.RelyingParty !== 'rp://api.minecraftservices.com/' || props.SandboxId !== 'RETAIL' ||
        !valid(user, 'xbl')) {
      return send(res, 400, '')
    }
    if (opts.xstsXErr) {
      return send(res, 401, { Identity: '0', XErr: opts.xstsXErr, Message: '', Redirect: 'https://start.ui.xboxlive.com/CreateAccount' })
    }
    const t = issue('xsts', 16 * 3600)
    return send(res, 200, { Token: t, DisplayClaims: { xui: [{ uhs: uhsValue }] } })
  }

  if (req.method === 'POST' && p === '/authentication/login_with_xbox') {
    const id = String((json && json.identityToken) || '')
    const m = /^XBL3\.0 x=([^;]+);(.+)$/.exec(id)
    if (!m || m[1] !== uhsValue || !valid(m[2], 'xsts')) {
      return send(res, 401, { path: p, errorMessage: 'Invalid identity token' })
    }
    if (opts.invalidApp) {
      return send(res, 403, { path: p, errorMessage: 'Invalid app registration, see https://aka.ms/AppRegInfo for more information' })
    }
    const seconds = opts.gameSeconds ?? 86400
    const t = issue('game', seconds)
    return send(res, 200, { username: crypto.randomUUID(), roles: [], access_token: t, token_type: 'Bearer', expires_in: seconds })
  }

  if (req.method === 'GET' && p === '/minecraft/profile') {
    if (!valid(bearer(req), 'game')) return send(res, 401, { path: p, errorMessage: 'Unauthorized' })
    if (opts.noGame) return send(res, 404, { path: p, errorType: 'NOT_FOUND', error: 'NOT_FOUND', errorMessage: 'The server has not found anything matching the request URI' })
    const pr = profile()
    return send(res, 200, { id: pr.id, name: pr.name, skins: [], capes: [] })
  }

  if (req.method === 'POST' && p === '/player/certificates') {
    if (!valid(bearer(req), 'game')) return send(res, 401, { path: p, errorMessage: 'Unauthorized' })
    return certificates(res, profile().id)
  }

  if (req.method === 'POST' && p === '/session/minecraft/join' && opts.holdJoins) {
    heldJoins.push(() => {
      handle(req, res, body)
      emit({ event: 'request', method: req.method, path: p, status: res.cgStatus })
    })
    res.cgHeld = true
    emit({ event: 'join_held' })
    return
  }

  if (req.method === 'POST' && p === '/session/minecraft/join') {
    const pr = profile()
    const ok = json && valid(json.accessToken, 'game') && json.selectedProfile &&
      String(json.selectedProfile.id || json.selectedProfile).replace(/-/g, '') === pr.id
    emit({ event: 'session_join', ok: !!ok, name: json && json.selectedProfile && json.selectedProfile.name, token: json && json.accessToken })
    if (!ok) return send(res, 403, { error: 'ForbiddenOperationException', errorMessage: 'Invalid token' })
    joins.push({ name: pr.name, id: pr.id, serverId: json.serverId })
    return send(res, 204)
  }

  if (req.method === 'GET' && p === '/session/minecraft/hasJoined') {
    const username = url.searchParams.get('username')
    const serverId = url.searchParams.get('serverId')
    const found = joins.find((j) => j.name === username && j.serverId === serverId)
    emit({ event: 'session_hasJoined', username, found: !!found })
    if (!found) return send(res, 204)
    return send(res, 200, { id: found.id, name: found.name, properties: [] })
  }

  send(res, 404, { error: 'not found' })
}

const server = http.createServer((req, res) => {
  let body = ''
  req.setEncoding('utf8')
  req.on('data', (c) => { body += c })
  req.on('end', () => {
    try {
      handle(req, res, body)
    } catch (e) {
      send(res, 500, { error: String(e) })
    }
    if (res.cgHeld) return
    emit({ event: 'request', method: req.method, path: new URL(req.url, 'http://x').pathname, status: res.cgStatus, detail: res.cgDetail })
  })
})

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port
  emit({ event: 'listening', port, url: `http://127.0.0.1:${port}`, keyService: keyServiceDer.toString('base64') })
})

onJSONLines(process.stdin, (cmd) => {
  if (cmd.cmd === 'revoke') {
    if (currentRefresh) live.delete(currentRefresh)
    currentRefresh = null
  }
  else if (cmd.cmd === 'options') Object.assign(opts, cmd.options || {})
  else if (cmd.cmd === 'release_joins') {
    opts.holdJoins = false
    for (const answer of heldJoins.splice(0)) answer()
  }
  else if (cmd.cmd === 'quit') process.exit(0)
  emit({ event: 'done', cmd: cmd.cmd })
}, (line) => emit({ event: 'error', message: 'bad command: ' + line }))
process.stdin.on('end', () => process.exit(0))
