// A stand-in for the QQ bot platform on 127.0.0.1 over TLS: the token service, the REST API and
// the WebSocket gateway on one port. Every request and gateway frame it receives is printed as
// one JSON line on standard output; commands arrive as JSON lines on standard input:
//   {"cmd":"dispatch","t":"C2C_MESSAGE_CREATE","d":{...}}  sends an event (with the next s)
//   {"cmd":"reconnect"}                                      sends op 7
//   {"cmd":"stall","ms":4000,"count":1}                     holds the next REST sends so long
//   {"cmd":"raw","text":"..."}                               sends the text as one frame
//   {"cmd":"cut"}                                            writes half a frame, then drops the socket
//   {"cmd":"fail","status":429,"retry_after":"1","count":2}  answers the next REST sends so
// Usage: node qq_fake_platform.js cert.pem key.pem [gateway-host]
'use strict';
const fs = require('fs');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const [cert, key, gatewayHost = 'localhost'] = process.argv.slice(2);
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
let seq = 0;
let sent = 0;
let current = null;
let failing = { status: 0, retryAfter: '', count: 0 };
let stalling = { ms: 0, count: 0 };

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    out({ ev: 'http', method: req.method, path: req.url, body, auth: req.headers['authorization'] || '',
          appid: req.headers['x-union-appid'] || '' });
    const reply = (status, obj) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(obj));
    };
    if (req.method === 'POST' && req.url === '/app/getAppAccessToken') return reply(200, { access_token: 'tok-1', expires_in: '7200' });
    if (req.method === 'GET' && req.url === '/gateway') {
      return reply(200, { url: 'wss://' + gatewayHost + ':' + server.address().port + '/websocket' });
    }
    if (req.method === 'POST' && req.url.startsWith('/v2/') && failing.count > 0) {
      failing.count--;
      const headers = { 'Content-Type': 'application/json' };
      if (failing.retryAfter) headers['Retry-After'] = failing.retryAfter;
      res.writeHead(failing.status, headers);
      return res.end(JSON.stringify({ code: 22009, message: 'too many requests' }));
    }
    if (req.method === 'POST' && req.url.startsWith('/v2/') && stalling.count > 0) {
      stalling.count--;
      const id = 'sent-' + (++sent);
      return setTimeout(() => reply(200, { id, timestamp: 't' }), stalling.ms);
    }
    if (req.method === 'POST' && req.url.startsWith('/v2/')) return reply(200, { id: 'sent-' + (++sent), timestamp: 't' });
    reply(404, { message: 'not found' });
  });
});

const wss = new WebSocketServer({ server, path: '/websocket' });
wss.on('connection', (ws, req) => {
  current = ws;
  out({ ev: 'ws_open', auth: req.headers['authorization'] || '', appid: req.headers['x-union-appid'] || '' });
  ws.send(JSON.stringify({ op: 10, d: { heartbeat_interval: 1000 } }));
  ws.on('message', (data) => {
    let frame;
    try { frame = JSON.parse(String(data)); } catch (e) { frame = { raw: String(data) }; }
    out({ ev: 'ws_frame', frame });
    if (frame.op === 2) ws.send(JSON.stringify({ op: 0, s: ++seq, t: 'READY', d: { session_id: 'sess-' + seq } }));
    if (frame.op === 1) ws.send(JSON.stringify({ op: 11 }));
  });
  ws.on('close', () => out({ ev: 'ws_close' }));
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd === 'fail') {
    failing = { status: cmd.status, retryAfter: cmd.retry_after || '', count: cmd.count };
    return out({ ev: 'sent', cmd: cmd.cmd, s: seq });
  }
  if (cmd.cmd === 'stall') {
    stalling = { ms: cmd.ms, count: cmd.count };
    return out({ ev: 'sent', cmd: cmd.cmd, s: seq });
  }
  if (!current) return out({ ev: 'error', text: 'no connection' });
  if (cmd.cmd === 'dispatch') current.send(JSON.stringify({ op: 0, s: ++seq, t: cmd.t, d: cmd.d }));
  if (cmd.cmd === 'reconnect') current.send(JSON.stringify({ op: 7 }));
  if (cmd.cmd === 'raw') current.send(cmd.text);
  if (cmd.cmd === 'cut') {
    // A text frame's head announcing 4096 bytes, five of them, then the socket goes.
    current._socket.write(Buffer.from([0x81, 0x7e, 0x10, 0x00, 0x7b, 0x22, 0x6f, 0x70, 0x22]));
    current._socket.destroy();
  }
  out({ ev: 'sent', cmd: cmd.cmd, s: seq });
});
process.stdin.on('end', () => process.exit(0));

server.listen(0, '127.0.0.1', () => out({ ev: 'listening', port: server.address().port }));
