'use strict'
// A local stand-in for the game's session service, for online-mode tests.
//
// POST /session/minecraft/join records {accessToken, selectedProfile, serverId}
// and answers 204 (or 403 with a body when the access token is listed in
// `refuseTokens`). GET /session/minecraft/hasJoined?username=..&serverId=..
// answers the profile recorded under that name and server hash, or 204 when
// there is none (what the real service does).
//
// Listens on 127.0.0.1 only, on a free port.

const http = require('http')
const crypto = require('crypto')

function offlineStyleId (name) {
  return crypto.createHash('md5').update('fixture:' + name).digest('hex')
}

/**
 * @param {object} opts
 * @param {string[]} [opts.refuseTokens] access tokens answered with 403
 * @param {string} [opts.refuseBody] body of the 403 answer
 * @param {(event: object) => void} [opts.onEvent] called for every request
 * @returns {Promise<{url: string, port: number, joins: object[], close: () => Promise<void>}>}
 */
function startSessionFixture (opts = {}) {
  const refuse = new Set(opts.refuseTokens || [])
  const refuseBody = opts.refuseBody ?? '{"error":"ForbiddenOperationException","errorMessage":"Invalid token."}'
  const onEvent = opts.onEvent || (() => {})
  const joins = []

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    let body = ''
    req.setEncoding('utf8')
    req.on('data', (c) => { body += c })
    req.on('end', () => {
      if (req.method === 'POST' && url.pathname === '/session/minecraft/join') {
        let parsed = null
        try { parsed = JSON.parse(body) } catch { /* recorded as raw text */ }
        const refused = parsed !== null && refuse.has(parsed.accessToken)
        const record = {
          event: 'session_join',
          body,
          headers: {
            'user-agent': req.headers['user-agent'],
            'content-type': req.headers['content-type'],
            connection: req.headers.connection
          },
          refused
        }
        onEvent(record)
        if (parsed === null) {
          res.writeHead(400, { 'Content-Type': 'text/plain' })
          res.end('bad json')
          return
        }
        if (refused) {
          res.writeHead(403, { 'Content-Type': 'application/json' })
          res.end(refuseBody)
          return
        }
        joins.push(parsed)
        res.writeHead(204)
        res.end()
        return
      }
      if (req.method === 'GET' && url.pathname === '/session/minecraft/hasJoined') {
        const username = url.searchParams.get('username')
        const serverId = url.searchParams.get('serverId')
        const found = joins.find((j) => j.selectedProfile && j.selectedProfile.name === username && j.serverId === serverId)
        onEvent({ event: 'session_hasJoined', username, serverId, found: !!found })
        if (!found) {
          res.writeHead(204)
          res.end()
          return
        }
        const id = (found.selectedProfile.id || offlineStyleId(username)).replace(/-/g, '')
        res.writeHead(200, { 'Content-Type': 'application/json' })
        res.end(JSON.stringify({ id, name: username, properties: [] }))
        return
      }
      res.writeHead(404)
      res.end()
    })
  })

  return new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const port = server.address().port
      resolve({
        url: `http://127.0.0.1:${port}`,
        port,
        joins,
        close: () => new Promise((resolve) => server.close(() => resolve()))
      })
    })
  })
}

module.exports = { startSessionFixture }

if (require.main === module) {
  // Standalone: prints {"event":"listening","port":N,"url":...} and then one
  // JSON line per request; stops when standard input closes.
  startSessionFixture({ onEvent: (e) => process.stdout.write(JSON.stringify(e) + '\n') }).then((f) => {
    process.stdout.write(JSON.stringify({ event: 'listening', port: f.port, url: f.url }) + '\n')
    process.stdin.resume()
    process.stdin.on('end', () => process.exit(0))
  })
}
