// A stand-in for the open platform's event-stream socket on 127.0.0.1: binary protocol-buffer
// frames, pongs to pings, data frames on command (stdin lines), dropped connections, and a
// connection that falls silent ("mute").
const http = require('http');
const { WebSocketServer } = require('ws');
const readline = require('readline');

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');

function varint(n) {
  const b = [];
  n = BigInt(n);
  while (n >= 0x80n) { b.push(Number((n & 0x7fn) | 0x80n)); n >>= 7n; }
  b.push(Number(n));
  return Buffer.from(b);
}
function field(num, wire, body) {
  const key = varint((num << 3) | wire);
  if (wire === 0) return Buffer.concat([key, varint(body)]);
  const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body);
  return Buffer.concat([key, varint(bytes.length), bytes]);
}
function encode(f) {
  const parts = [field(1, 0, f.seq || 0), field(2, 0, 0), field(3, 0, f.service || 0), field(4, 0, f.method)];
  for (const [k, v] of Object.entries(f.headers || {})) parts.push(field(5, 2, Buffer.concat([field(1, 2, k), field(2, 2, v)])));
  if (f.payload !== undefined) parts.push(field(8, 2, f.payload));
  return Buffer.concat(parts);
}
function decode(buf) {
  let at = 0;
  const rv = (b) => { let n = 0n, s = 0n; for (;;) { const x = b[at++]; n |= BigInt(x & 0x7f) << s; if (!(x & 0x80)) return n; s += 7n; } };
  const f = { headers: {} };
  while (at < buf.length) {
    const key = Number(rv(buf)), num = key >> 3, wire = key & 7;
    if (wire === 0) { const v = Number(rv(buf)); if (num === 3) f.service = v; if (num === 4) f.method = v; if (num === 1) f.seq = v; continue; }
    const len = Number(rv(buf)); const body = buf.subarray(at, at + len); at += len;
    if (num === 5) {
      const save = at; let k = '', v = ''; const hb = body; let hat = 0;
      while (hat < hb.length) { const hk = hb[hat++]; const l = hb[hat++]; const s = hb.subarray(hat, hat + l).toString(); hat += l; if ((hk >> 3) === 1) k = s; else v = s; }
      f.headers[k] = v; at = save;
    }
    if (num === 8) f.payload = body.toString();
  }
  return f;
}

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocketServer({ noServer: true });
server.on('upgrade', (req, socket, head) => {
  out({ ev: 'upgrade', url: req.url });
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});
let seq = 0;
let muted = false;
wss.on('connection', (ws) => {
  out({ ev: 'ws_open' });
  ws.on('message', (data, isBinary) => {
    const f = decode(Buffer.from(data));
    out({ ev: 'frame', binary: isBinary, method: f.method, service: f.service, headers: f.headers, payload: f.payload || '' });
    if (f.method === 0 && f.headers.type === 'ping' && !muted) {
      ws.send(encode({ method: 0, service: f.service, headers: { type: 'pong' }, payload: JSON.stringify({ PingInterval: 1 }) }));
    }
  });
});
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  if (cmd.cmd === 'drop') { for (const c of wss.clients) c.terminate(); return; }
  // The socket stays open and says nothing more, as a connection gone half-open.
  if (cmd.cmd === 'mute') { muted = true; return; }
  if (cmd.cmd === 'send') {
    const payload = JSON.stringify(cmd.payload);
    const frame = encode({ seq: ++seq, method: 1, service: 7, headers: { type: cmd.type, message_id: 'm' + seq, sum: '1', seq: '0' }, payload });
    for (const c of wss.clients) c.send(frame);
  }
});
server.listen(0, '127.0.0.1', () => out({ ev: 'listening', port: server.address().port }));
