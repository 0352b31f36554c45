// A local stand-in for the Telegram Bot API, reached by the service only
// through a real proxy. It answers getMe, getUpdates (long polling, offsets,
// at most 100 updates per answer) and sendMessage, records every request, and
// is driven by the test through /_fixture/... endpoints:
//   GET  /_fixture/requests   every recorded request: {method, token, contentType, fields, body}
//   POST /_fixture/updates    a JSON array of updates to deliver (update_id added when missing)
//   POST /_fixture/script     {"method": m, "status": s, "body": b}: the next call of m gets this answer
//   POST /_fixture/reset      forgets the recorded requests and the scripted answers
//   POST /_fixture/raw-update the body, verbatim, as one more update (it may be
//                             JSON that no decoder accepts); {"update_id": n} is
//                             given as the query ?id=n
//   POST /_fixture/limit      {"perWindow": n, "windowMs": w}: sendMessage to a chat
//                             beyond n accepted in the last w ms is answered 429 with
//                             parameters.retry_after; {"perWindow": 0} lifts it
//   POST /_fixture/outage     {"mode": "drop"|"hang"|"none", "methods": [...]}: the
//                             bot methods named (all when absent) have their
//                             connection destroyed, or are never answered
//   POST /_fixture/chat       {"id", "type", "title", "is_forum", "status" (the bot's
//                             membership), "can_send_messages", "migrate_to_chat_id"
//                             (optional), "topics": {"<thread id>": "open"|"closed"|"deleted"}
//                             (optional)}: a known chat. getChat and getChatMember
//                             answer for known chats; a migrated chat refuses
//                             sendMessage and getChat with 400 and the new id, one
//                             the bot left or was kicked from with 403. Chats not in
//                             the table accept everything, as before.
//   POST /_fixture/refuse     {"pattern": regexp, "description"?}: sendMessage whose
//                             text matches is answered 400 with the description
//   POST /_fixture/delay      {"method": m, "ms": n}: every call of m is answered n ms late
// Like Telegram, sendMessage refuses text that is not valid UTF-8 ("strings
// must be encoded in UTF-8"); a message_thread_id is checked against a known
// forum chat's topics (General, id 1, is never a valid thread id). Updates fed
// without a message date get the current time; a negative date is that many
// seconds before now.
// Every recorded bot request carries `at` (ms since the fixture started),
// `status` (the answer's HTTP status, 0 when dropped or not answered yet) and,
// for sendMessage, `early`: it came while a 429's retry_after for its chat
// had not passed.
// Usage: node bot_api_fixture.js --token T [--username NAME] [--max-poll-ms N] [--record FILE]
// Prints "PORT <n>" once it listens on 127.0.0.1.
'use strict';
const http = require('http');
const fs = require('fs');

const args = {token: '', username: 'fixture_bot', maxPollMs: 60000, record: ''};
for (let i = 2; i < process.argv.length; i += 2) {
  const k = process.argv[i];
  const v = process.argv[i + 1];
  if (k === '--token') args.token = v;
  else if (k === '--username') args.username = v;
  else if (k === '--max-poll-ms') args.maxPollMs = Number(v);
  else if (k === '--record') args.record = v;
  else {
    console.error(`unknown option ${k}`);
    process.exit(2);
  }
}

const requests = [];
let scripts = [];
let pending = []; // updates not yet confirmed, in id order
let nextUpdateID = 1;
let nextMessageID = 1;
let waiters = []; // long polls waiting for updates
let limit = {perWindow: 0, windowMs: 60000};
const accepted = new Map(); // chat id -> times of accepted sendMessage
const blockedUntil = new Map(); // chat id -> end of the last retry_after
let outage = {mode: 'none', methods: null};
const hung = []; // answers never given, kept so their sockets stay open
const t0 = Date.now();
const chats = new Map(); // chat id -> known chat (POST /_fixture/chat)
let refusals = []; // {re, description}
const delays = new Map(); // method -> ms
const {isUtf8} = require('buffer');

function send(res, status, obj) {
  const body = typeof obj === 'string' ? obj : JSON.stringify(obj);
  if (res.rec) res.rec.status = status;
  res.writeHead(status, {'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body)});
  res.end(body);
}

function refuse(res, status, description) {
  send(res, status, {ok: false, error_code: status, description});
}

// Pending updates are kept as their text, so that one can be malformed.
function takeUpdates(offset) {
  if (offset !== undefined) pending = pending.filter((u) => u.update_id >= offset);
  return pending.slice(0, 100);
}

function sendUpdates(res, ups) {
  send(res, 200, '{"ok":true,"result":[' + ups.map((u) => u.text).join(',') + ']}');
}

// UTF-16 code units, as Telegram counts a message (and as JavaScript does).
const tooLong = (text) => text.length > 4096;

function limited(chatID, res) {
  if (limit.perWindow <= 0) return false;
  const now = Date.now();
  const times = (accepted.get(chatID) || []).filter((t) => t > now - limit.windowMs);
  accepted.set(chatID, times);
  if (times.length < limit.perWindow) {
    times.push(now);
    return false;
  }
  const retryAfter = Math.max(1, Math.ceil((times[0] + limit.windowMs - now) / 1000));
  blockedUntil.set(chatID, now + retryAfter * 1000);
  send(res, 429, {ok: false, error_code: 429, description: `Too Many Requests: retry after ${retryAfter}`,
    parameters: {retry_after: retryAfter}});
  return true;
}

// The form's fields as raw bytes: percent-decoding is done by hand so that
// bytes that are not UTF-8 are seen as such, as Telegram sees them.
function rawFields(body) {
  const out = {};
  for (const pair of body.split('&')) {
    if (pair === '') continue;
    const eq = pair.indexOf('=');
    const dec = (s) => {
      const bytes = [];
      for (let i = 0; i < s.length; i++) {
        const c = s[i];
        if (c === '+') bytes.push(0x20);
        else if (c === '%' && i + 2 < s.length && /^[0-9a-fA-F]{2}$/.test(s.substr(i + 1, 2))) {
          bytes.push(parseInt(s.substr(i + 1, 2), 16));
          i += 2;
        } else bytes.push(...Buffer.from(c, 'utf8'));
      }
      return Buffer.from(bytes);
    };
    out[dec(eq < 0 ? pair : pair.slice(0, eq)).toString('latin1')] = dec(eq < 0 ? '' : pair.slice(eq + 1));
  }
  return out;
}

// What Telegram answers a sendMessage for a known chat, or null to accept it.
function chatRefusal(chat, fields) {
  if (!chat) return null;
  if (chat.migrate_to_chat_id !== undefined) {
    return [400, {ok: false, error_code: 400, description: 'Bad Request: group chat was upgraded to a supergroup chat',
      parameters: {migrate_to_chat_id: chat.migrate_to_chat_id}}];
  }
  if (chat.status === 'left' || chat.status === 'kicked') {
    return [403, {ok: false, error_code: 403, description: 'Forbidden: bot was kicked from the group chat'}];
  }
  const thread = fields.message_thread_id;
  if (thread !== undefined) {
    const state = (chat.topics || {})[thread];
    if (thread === '1' || !chat.is_forum || state === undefined || state === 'deleted') {
      return [400, {ok: false, error_code: 400, description: 'Bad Request: message thread not found'}];
    }
    if (state === 'closed') return [400, {ok: false, error_code: 400, description: 'Bad Request: TOPIC_CLOSED'}];
  }
  return null;
}

function flushWaiters() {
  const still = [];
  for (const w of waiters) {
    const ups = takeUpdates(w.offset);
    if (ups.length > 0) {
      clearTimeout(w.timer);
      sendUpdates(w.res, ups);
    } else {
      still.push(w);
    }
  }
  waiters = still;
}

// A known chat's refusal of a call about it, or null when it has none.
function chatCallRefusal(chat, res) {
  if (chat.migrate_to_chat_id !== undefined) {
    send(res, 400, {ok: false, error_code: 400, description: 'Bad Request: group chat was upgraded to a supergroup chat',
      parameters: {migrate_to_chat_id: chat.migrate_to_chat_id}});
    return true;
  }
  if (chat.status === 'left' || chat.status === 'kicked') {
    refuse(res, 403, 'Forbidden: bot was kicked from the group chat');
    return true;
  }
  return false;
}

function botUser() {
  return {id: 4242, is_bot: true, first_name: 'Fixture', username: args.username};
}

// An unknown chat is accepted as sendMessage accepts it: a supergroup when
// its id is negative, the bot a plain member.
function chatMethod(method, fields, res) {
  const id = Number(fields.chat_id);
  const chat = chats.get(id) ||
    {id, type: id < 0 ? 'supergroup' : 'private', title: '', is_forum: false, status: 'member', unknown: true};
  switch (method) {
    case 'getChat':
      if (chatCallRefusal(chat, res)) return;
      return send(res, 200, {ok: true, result: {id: chat.id, type: chat.type, title: chat.title, is_forum: !!chat.is_forum}});
    case 'getChatMember': {
      if (chat.status === 'left' || chat.status === 'kicked') return chatCallRefusal(chat, res);
      const userID = Number(fields.user_id);
      const user = userID === botUser().id ? botUser() : {id: userID, is_bot: false, first_name: 'User'};
      const result = {status: userID === botUser().id ? chat.status : 'member', user};
      if (result.status === 'restricted') result.can_send_messages = chat.can_send_messages !== false;
      return send(res, 200, {ok: true, result});
    }
    case 'sendChatAction': {
      if (chatCallRefusal(chat, res)) return;
      const thread = fields.message_thread_id;
      if (!chat.unknown && thread !== undefined) {
        const state = (chat.topics || {})[thread];
        if (state === undefined || state === 'deleted') return refuse(res, 400, 'Bad Request: message thread not found');
        if (state === 'closed' && chat.status !== 'administrator') return refuse(res, 400, 'Bad Request: TOPIC_CLOSED');
      }
      return send(res, 200, {ok: true, result: true});
    }
  }
}

function botMethod(method, token, fields, res, body) {
  const i = scripts.findIndex((s) => s.method === method);
  if (i >= 0) {
    const s = scripts.splice(i, 1)[0];
    return send(res, s.status || 200, s.body);
  }
  if (token !== args.token) return refuse(res, 401, 'Unauthorized');
  switch (method) {
    case 'getMe':
      return send(res, 200, {ok: true, result: {id: 4242, is_bot: true, first_name: 'Fixture', username: args.username}});
    case 'getUpdates': {
      const offset = fields.offset !== undefined ? Number(fields.offset) : undefined;
      const ups = takeUpdates(offset);
      const timeout = Number(fields.timeout || 0) * 1000;
      if (ups.length > 0 || timeout <= 0) return sendUpdates(res, ups);
      const w = {offset, res};
      w.timer = setTimeout(() => {
        waiters = waiters.filter((x) => x !== w);
        send(res, 200, {ok: true, result: []});
      }, Math.min(timeout, args.maxPollMs));
      res.on('close', () => {
        clearTimeout(w.timer);
        waiters = waiters.filter((x) => x !== w);
      });
      waiters.push(w);
      return;
    }
    case 'sendMessage': {
      if (fields.chat_id === undefined) return refuse(res, 400, 'Bad Request: chat_id is empty');
      if (fields.text === undefined) return refuse(res, 400, 'Bad Request: message text is empty');
      if (!isUtf8(rawFields(body).text || Buffer.alloc(0))) {
        return refuse(res, 400, 'Bad Request: strings must be encoded in UTF-8');
      }
      if (tooLong(fields.text)) return refuse(res, 400, 'Bad Request: message is too long');
      const chatID = Number(fields.chat_id);
      const chatRefused = chatRefusal(chats.get(chatID), fields);
      if (chatRefused) return send(res, chatRefused[0], chatRefused[1]);
      const refusal = refusals.find((r) => r.re.test(fields.text));
      if (refusal) return refuse(res, 400, refusal.description);
      if (res.rec) res.rec.early = (blockedUntil.get(chatID) || 0) > Date.now();
      if (limited(chatID, res)) return;
      return send(res, 200, {
        ok: true,
        result: Object.assign({message_id: nextMessageID++, date: Math.floor(Date.now() / 1000), chat: {id: chatID, type: chatID < 0 ? 'supergroup' : 'private'}, text: fields.text},
          fields.message_thread_id !== undefined ? {message_thread_id: Number(fields.message_thread_id), is_topic_message: true} : {}),
      });
    }
    case 'getChat':
    case 'getChatMember':
    case 'sendChatAction':
      return chatMethod(method, fields, res);
    default:
      return refuse(res, 404, 'Not Found');
  }
}

function control(path, query, body, res) {
  switch (path) {
    case '/_fixture/requests':
      return send(res, 200, requests);
    case '/_fixture/updates': {
      const now = Math.floor(Date.now() / 1000);
      for (const u of JSON.parse(body)) {
        if (u.update_id === undefined) u.update_id = nextUpdateID;
        if (u.message && u.message.date === undefined) u.message.date = now;
        else if (u.message && u.message.date < 0) u.message.date = now + u.message.date;
        nextUpdateID = Math.max(nextUpdateID, u.update_id + 1);
        pending.push({update_id: u.update_id, text: JSON.stringify(u)});
      }
      pending.sort((a, b) => a.update_id - b.update_id);
      flushWaiters();
      return send(res, 200, {ok: true});
    }
    case '/_fixture/raw-update': {
      const id = Number(query.get('id'));
      nextUpdateID = Math.max(nextUpdateID, id + 1);
      pending.push({update_id: id, text: body});
      pending.sort((a, b) => a.update_id - b.update_id);
      flushWaiters();
      return send(res, 200, {ok: true});
    }
    case '/_fixture/limit':
      limit = Object.assign({perWindow: 0, windowMs: 60000}, JSON.parse(body));
      accepted.clear();
      return send(res, 200, {ok: true});
    case '/_fixture/outage':
      outage = Object.assign({mode: 'none', methods: null}, JSON.parse(body));
      return send(res, 200, {ok: true});
    case '/_fixture/chat': {
      const c = JSON.parse(body);
      chats.set(Number(c.id), c);
      return send(res, 200, {ok: true});
    }
    case '/_fixture/refuse': {
      const r = JSON.parse(body);
      refusals.push({re: new RegExp(r.pattern), description: r.description || 'Bad Request: message text is refused'});
      return send(res, 200, {ok: true});
    }
    case '/_fixture/delay': {
      const d = JSON.parse(body);
      delays.set(d.method, Number(d.ms) || 0);
      return send(res, 200, {ok: true});
    }
    case '/_fixture/script':
      scripts.push(JSON.parse(body));
      return send(res, 200, {ok: true});
    case '/_fixture/reset':
      requests.length = 0;
      scripts = [];
      return send(res, 200, {ok: true});
    default:
      return refuse(res, 404, 'Not Found');
  }
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://fixture');
    if (url.pathname.startsWith('/_fixture/')) {
      try {
        return control(url.pathname, url.searchParams, body, res);
      } catch (e) {
        return refuse(res, 400, String(e));
      }
    }
    const m = /^\/bot([^/]*)\/([^/]+)$/.exec(url.pathname);
    if (!m || req.method !== 'POST') return refuse(res, 404, 'Not Found');
    const [, token, method] = m;
    const fields = {};
    for (const [k, v] of new URLSearchParams(body)) fields[k] = v;
    const rec = {method, token, contentType: req.headers['content-type'] || '', fields, body, at: Date.now() - t0, status: 0};
    requests.push(rec);
    if (outage.mode !== 'none' && (!outage.methods || outage.methods.includes(method))) {
      if (outage.mode === 'drop') return req.socket.destroy();
      hung.push(res);
      return;
    }
    res.rec = rec;
    const delay = delays.get(method) || 0;
    if (delay > 0) setTimeout(() => botMethod(method, token, fields, res, body), delay);
    else botMethod(method, token, fields, res, body);
    if (args.record) fs.appendFileSync(args.record, JSON.stringify(rec) + '\n');
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
