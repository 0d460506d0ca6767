// A peer member gateway in one Node.js process, for bench/gateway.sh: members
// on /webapp with an RS256 token in authToken, a uuid v4 session id each,
// JSON-RPC requests answered locally in the demo API's echo form (so that the
// load tool learns the session id as it does through the gateway), and the
// pushes of the Redis channel "/webapp" decoded and their payload sent to the
// addressed sockets as text messages, every target served in order.
//   [MAX_QUEUED_BYTES=N] node peer.js PORT REDIS_HOST:PORT PUBLIC_KEY_PEM
// MAX_QUEUED_BYTES > 0: a session with more output pending is closed with
// 1008 "slow consumer" (and dropped after 1 s); unset or 0: ws buffers
// without bound.
'use strict';
const http = require('http');
const crypto = require('crypto');
const fs = require('fs');
const { WebSocketServer } = require('ws');
const Redis = require('ioredis');

const [port, redisAddr, keyFile] = process.argv.slice(2);
const publicKey = crypto.createPublicKey(fs.readFileSync(keyFile));
const maxQueued = parseInt(process.env.MAX_QUEUED_BYTES || '0', 10);

const sessions = new Map(); // session id -> ws
const members = new Map();  // member id -> Set of ws

const b64url = (s) => Buffer.from(s, 'base64url');

// The member id of a valid RS256 token, or null.
function verify(token) {
  const parts = (token || '').split('.');
  if (parts.length !== 3) return null;
  try {
    const header = JSON.parse(b64url(parts[0]).toString());
    if (header.alg !== 'RS256') return null;
    if (!crypto.verify('RSA-SHA256', Buffer.from(parts[0] + '.' + parts[1]), publicKey, b64url(parts[2]))) return null;
    const claims = JSON.parse(b64url(parts[1]).toString());
    const now = Date.now() / 1000;
    if (typeof claims.exp === 'number' && now >= claims.exp) return null;
    if (typeof claims.nbf === 'number' && now < claims.nbf) return null;
    return typeof claims.sub === 'string' ? claims.sub : null;
  } catch {
    return null;
  }
}

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://x');
  const member = url.pathname === '/webapp' ? verify(url.searchParams.get('authToken')) : null;
  if (!member) {
    socket.end('HTTP/1.1 406 Not Acceptable\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => connected(ws, member));
});

function connected(ws, member) {
  const id = crypto.randomUUID();
  sessions.set(id, ws);
  if (!members.has(member)) members.set(member, new Set());
  members.get(member).add(ws);
  ws.on('message', (data) => {
    let req;
    try { req = JSON.parse(data); } catch { return; }
    if (!req || typeof req.method !== 'string' || req.id === undefined) return;
    const dot = req.method.indexOf('.');
    ws.send(JSON.stringify({
      jsonrpc: '2.0',
      result: {
        target: req.method.slice(0, dot), method: req.method.slice(dot + 1), params: req.params || [],
        metadata: { quenfall_grpc_client_type: 'MEMBER', quenfall_grpc_session_id: id, quenfall_grpc_target_id: member },
      },
      id: req.id,
    }));
  });
  ws.on('error', () => {});
  ws.on('close', () => {
    sessions.delete(id);
    const set = members.get(member);
    set.delete(ws);
    if (set.size === 0) members.delete(member);
  });
}

function deliver(ws, payload) {
  if (ws.readyState !== ws.OPEN) return;
  ws.send(payload, { binary: false });
  if (maxQueued > 0 && ws.bufferedAmount > maxQueued) {
    console.warn(`Client[${ws._socket.remoteAddress}:${ws._socket.remotePort}] is too slow: ${ws.bufferedAmount} bytes queued`);
    ws.close(1008, 'slow consumer');
    setTimeout(() => ws.terminate(), 1000);
  }
}

// Every target in order; one not connected here is passed over.
function dispatch(text) {
  let m;
  try { m = JSON.parse(text); } catch (e) { console.error('undecodable push', e.message); return; }
  if (m === null) return;
  const payload = Buffer.from(m.Message || '', 'base64');
  const targets = m.targets || [];
  switch (m.targetType === undefined ? 'MEMBER_SESSION' : m.targetType) {
    case 'MEMBER_SESSION':
      for (const t of targets) {
        const ws = sessions.get(t);
        if (ws) deliver(ws, payload);
      }
      return;
    case 'MEMBER':
      for (const t of targets) {
        const set = members.get(t);
        if (set) for (const ws of set) deliver(ws, payload);
      }
      return;
    default:
      console.warn(`Subscriber: Unknown TargetType ${m.targetType}`);
  }
}

const colon = redisAddr.lastIndexOf(':');
const sub = new Redis({ host: redisAddr.slice(0, colon), port: parseInt(redisAddr.slice(colon + 1), 10) });
sub.on('error', (e) => console.error('redis', e.message));
sub.on('message', (channel, text) => dispatch(text));
sub.subscribe('/webapp').then(() => {
  server.listen(parseInt(port, 10), '127.0.0.1', () => console.log(`peer on ${port}, redis ${redisAddr}`));
});
process.on('SIGTERM', () => process.exit(0));
