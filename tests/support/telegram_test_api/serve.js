// Serves the npm Telegram Bot API emulator on 127.0.0.1 at a free port for the tests.
// Prints "port <n>" on standard output once it listens, and stops when standard input
// ends. Usage: node serve.js <node_modules folder>
//
// The emulator itself takes any text and answers every poll at once. In front of it sits
// a proxy as strict as the service:
// - a bot's sendMessage or editMessageText whose text is over 4,096 characters (UTF-16
//   units, counted before the HTML is parsed), or whose HTML uses a tag Telegram does
//   not know or does not close inside the tag it was opened in, is refused with 400 and
//   never reaches the emulator;
// - a getUpdates with a timeout is held until updates come or the timeout ends, and a
//   poll still held when another poll of the bot comes (a second poller) is ended with
//   409, "Conflict: terminated by other getUpdates request";
// - a user's message sent with "edit_of": <message id> reaches the bot as the service
//   sends an edit: an update "edited_message" with that message id and an edit date.
// Group chats, replies (reply_to_message) and forwards (forward_origin, forward_from)
// are the fields of the user's message, passed on as given.
'use strict';
const http = require('http');
const net = require('net');
const path = require('path');
const TelegramServer = require(path.join(process.argv[2], 'telegram-test-api'));

const kTags = new Set(['b', 'strong', 'i', 'em', 'u', 'ins', 's', 'strike', 'del', 'code', 'pre', 'a', 'span',
                       'tg-spoiler', 'blockquote', 'tg-emoji']);

// Why Telegram would refuse the HTML, or null.
function htmlFault(html) {
  const open = [];
  for (let i = 0; i < html.length; i++) {
    const c = html[i];
    if (c === '>') return `a bare '>' at ${i}`;
    if (c === '&') {
      const m = /^&(lt|gt|amp|quot|#\d+|#x[0-9a-fA-F]+);/.exec(html.slice(i, i + 12));
      if (!m) return `an unknown entity at ${i}`;
      continue;
    }
    if (c !== '<') continue;
    const end = html.indexOf('>', i);
    if (end < 0) return `an unclosed tag at ${i}`;
    let tag = html.slice(i + 1, end);
    const closing = tag.startsWith('/');
    if (closing) tag = tag.slice(1);
    const name = tag.split(/[\s]/)[0];
    if (!kTags.has(name)) return `unsupported start tag "${name}"`;
    if (closing) {
      if (open.length === 0 || open[open.length - 1] !== name) {
        return `can't find end tag corresponding to start tag "${open.length ? open[open.length - 1] : name}"`;
      }
      open.pop();
    } else {
      open.push(name);
    }
    i = end;
  }
  return open.length ? `can't find end tag corresponding to start tag "${open[open.length - 1]}"` : null;
}

function refusal(method, body, contentType) {
  if (method !== 'sendMessage' && method !== 'editMessageText') return null;
  let p = null;
  try {
    if ((contentType || '').includes('json')) p = JSON.parse(body.toString('utf8'));
    else p = Object.fromEntries(new URLSearchParams(body.toString('utf8')));
  } catch (e) {
    return null;
  }
  if (!p || typeof p.text !== 'string') return null;
  if (p.text.length > 4096) return 'Bad Request: message is too long';
  if (p.parse_mode === 'HTML') {
    const why = htmlFault(p.text);
    if (why) return `Bad Request: can't parse entities: ${why}`;
  }
  return null;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function parseParams(body, contentType) {
  try {
    if ((contentType || '').includes('json')) return JSON.parse(body.toString('utf8')) || {};
    return Object.fromEntries(new URLSearchParams(body.toString('utf8')));
  } catch (e) {
    return {};
  }
}

// Sends a request on to the emulator; calls done(status, headers, body) with its answer.
function forward(inner, req, body, done) {
  const headers = { ...req.headers, 'content-length': body.length };
  const fwd = http.request({ host: '127.0.0.1', port: inner, path: req.url, method: req.method, headers }, (r) => {
    const chunks = [];
    r.on('data', (c) => chunks.push(c));
    r.on('end', () => done(r.statusCode, r.headers, Buffer.concat(chunks)));
  });
  fwd.on('error', () => done(502, {}, Buffer.from('')));
  fwd.end(body);
}

// The updates as the service writes them: a message sent as an edit is an edited_message.
function asTheServiceSends(body) {
  let doc = null;
  try {
    doc = JSON.parse(body.toString('utf8'));
  } catch (e) {
    return body;
  }
  if (!doc || !Array.isArray(doc.result)) return body;
  doc.result = doc.result.map((u) => {
    const m = u.message;
    if (!m || m.edit_of === undefined) return u;
    const edited = { ...m, message_id: Number(m.edit_of), edit_date: Math.floor(Date.now() / 1000) };
    delete edited.edit_of;
    return { update_id: u.update_id, edited_message: edited };
  });
  return Buffer.from(JSON.stringify(doc));
}

const kConflict = JSON.stringify({
  ok: false,
  error_code: 409,
  description: 'Conflict: terminated by other getUpdates request; make sure that only one bot instance is running',
});
const held = new Map();  // token -> the poll held for it

function poll(inner, req, res, token, body) {
  const timeout = Math.min(Number(parseParams(body, req.headers['content-type']).timeout) || 0, 50);
  const deadline = Date.now() + timeout * 1000;
  const me = { done: false, superseded: false, asking: false, timer: null };
  const finish = (status, answer) => {
    if (me.done) return;
    me.done = true;
    clearTimeout(me.timer);
    if (held.get(token) === me) held.delete(token);
    res.writeHead(status, { 'content-type': 'application/json' });
    res.end(answer);
  };
  // Another poller came: this poll ends with 409, once no answer of the emulator (which
  // may carry updates it marked as delivered) is on its way.
  me.supersede = () => {
    me.superseded = true;
    if (!me.asking) finish(409, kConflict);
  };
  const before = held.get(token);
  held.set(token, me);
  if (before) before.supersede();
  const ask = () => {
    me.asking = true;
    forward(inner, req, body, (status, headers, answer) => {
      me.asking = false;
      let updates = 0;
      try {
        const doc = JSON.parse(answer.toString('utf8'));
        updates = Array.isArray(doc.result) ? doc.result.length : 0;
      } catch (e) {
        updates = -1;
      }
      if (status !== 200 || updates !== 0) return finish(status, asTheServiceSends(answer));
      if (me.superseded) return finish(409, kConflict);
      if (Date.now() >= deadline) return finish(status, answer);
      me.timer = setTimeout(ask, 100);
    });
  };
  ask();
}

function strictProxy(inner) {
  return http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const m = /^\/bot([^/]+)\/([A-Za-z]+)/.exec(req.url);
      const why = m ? refusal(m[2], body, req.headers['content-type']) : null;
      if (why) {
        res.writeHead(400, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ ok: false, error_code: 400, description: why }));
        return;
      }
      if (m && m[2] === 'getUpdates') return poll(inner, req, res, m[1], body);
      forward(inner, req, body, (status, headers, answer) => {
        const h = { ...headers, 'content-length': answer.length };
        delete h['transfer-encoding'];
        res.writeHead(status, h);
        res.end(answer);
      });
    });
  });
}

(async () => {
  for (let attempt = 0; attempt < 10; attempt++) {
    const inner = await freePort();
    const server = new TelegramServer({ port: inner, host: '127.0.0.1', storeTimeout: 600 });
    try {
      await server.start();
    } catch (e) {
      continue;  // taken meanwhile: another port
    }
    const proxy = strictProxy(inner);
    const listening = await new Promise((resolve) => {
      proxy.once('error', () => resolve(false));
      proxy.listen(0, '127.0.0.1', () => resolve(true));
    });
    if (!listening) {
      await server.stop();
      continue;
    }
    process.stdout.write(`port ${proxy.address().port}\n`);
    process.stdin.on('end', async () => {
      proxy.close();
      await server.stop();
      process.exit(0);
    });
    process.stdin.resume();
    return;
  }
  process.stderr.write('no free port\n');
  process.exit(1);
})();
