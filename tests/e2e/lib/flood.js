// Tools for flooding the application and checking that it stays whole: process figures from
// /proc, random and mutated datagrams, raw HTTP, and one real KNXnet/IP connection through it.
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';

import { frame, hpai } from './knx.js';

// Resident memory in KiB, threads and open file descriptors of a process.
export function figures(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  return { rssKiB: field('VmRSS'), threads: field('Threads'), fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

const CONNECT_REQUEST = 0x0205;
const CONNECT_RESPONSE = 0x0206;
const UNKNOWN_CONNECTION_TYPE = 0x7f;

export function connectRequest(address, port) {
  return frame(CONNECT_REQUEST, Buffer.concat([hpai(address, port), hpai(address, port), Buffer.from([4, 4, 2, 0])]));
}

function disconnectRequest(channel, address, port) {
  return frame(0x0209, Buffer.concat([Buffer.from([channel, 0]), hpai(address, port)]));
}

// Frames a tool sends, to mutate: search, description, connect, connection state, tunnelling.
const SEEDS = [
  frame(0x0201, hpai('127.0.0.1', 40000)),
  frame(0x0203, hpai('127.0.0.1', 40000)),
  connectRequest('127.0.0.1', 40000),
  frame(0x0207, Buffer.concat([Buffer.from([1, 0]), hpai('127.0.0.1', 40000)])),
  frame(0x0420, Buffer.from([4, 1, 0, 0, 0x11, 0, 0xbc, 0xe0, 0, 0, 0x0a, 0x03, 1, 0, 0x81])),
];

// One datagram: random bytes, or a tool's frame with a few bytes flipped, cut or added. A
// connect request never asks for a connection type the home knows: the flood must not take the
// home's few tunnel connections, or the check after it would only see "no more connections".
export function floodDatagram(i) {
  if (i % 4 === 0) return crypto.randomBytes(crypto.randomInt(0, 80));
  let datagram = Buffer.from(SEEDS[i % SEEDS.length]);
  for (let n = crypto.randomInt(1, 5); n > 0; n--) {
    const what = crypto.randomInt(0, 4);
    if (what < 2 && datagram.length) datagram[crypto.randomInt(0, datagram.length)] ^= crypto.randomInt(1, 256);
    else if (what === 2 && datagram.length) datagram = datagram.subarray(0, crypto.randomInt(0, datagram.length));
    else datagram = Buffer.concat([datagram, crypto.randomBytes(crypto.randomInt(1, 16))]);
  }
  if (datagram.length >= 24 && datagram.readUInt16BE(2) === CONNECT_REQUEST) datagram[23] = UNKNOWN_CONNECTION_TYPE;
  return datagram;
}

// Sends count datagrams to each target, a batch at a time so that the socket buffer keeps up.
export async function floodUdp(targets, count) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  let sent = 0;
  for (let i = 0; i < count; i += 500) {
    await Promise.all(
      Array.from({ length: Math.min(500, count - i) }, (_, j) =>
        Promise.all(
          targets.map(
            ({ address, port }) =>
              new Promise((resolve) => socket.send(floodDatagram(i + j), port, address, () => resolve(sent++))),
          ),
        ),
      ),
    );
  }
  socket.close();
  return sent;
}

// A tool's CONNECT_REQUEST to a local server, answered through the relay by the home: the
// answer's status (0: connected, and closed again), or null without an answer in timeoutMs.
// One socket asks again every resendMs, since a request can be lost while the application
// catches up; every connection the home grants it, even after a late answer, is closed again
// so that none of the home's few connections is held until its heartbeat runs out.
export async function tunnelConnects(port, timeoutMs = 5000, resendMs = 2000) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const own = socket.address().port;
  let first = null;
  let answered;
  const answer = new Promise((resolve) => (answered = resolve));
  let asked = 0;
  let answers = 0;
  let allAnswered;
  const everyAnswer = new Promise((resolve) => (allAnswered = resolve));
  socket.on('message', (msg) => {
    if (msg.length < 8 || msg.readUInt16BE(2) !== CONNECT_RESPONSE) return;
    if (msg[7] === 0) socket.send(disconnectRequest(msg[6], '127.0.0.1', own), port, '127.0.0.1');
    if (++answers >= asked) allAnswered();
    if (first === null) {
      first = msg[7];
      answered();
    }
  });
  const ask = () => {
    asked += 1;
    socket.send(connectRequest('127.0.0.1', own), port, '127.0.0.1');
  };
  ask();
  const again = setInterval(ask, resendMs);
  const timer = setTimeout(answered, timeoutMs);
  await answer;
  clearInterval(again);
  clearTimeout(timer);
  // The socket stays open in the background until every repeated request has its answer, so
  // that late grants are closed too: a connection left open would hold one of the home's few
  // until its heartbeat runs out. The bound only covers requests the application lost; neither
  // keeps the test's process alive.
  socket.unref();
  const lost = setTimeout(() => allAnswered(), 5000);
  lost.unref();
  everyAnswer.then(() => {
    clearTimeout(lost);
    socket.close();
  });
  return first;
}

// Writes raw bytes to 127.0.0.1:port and resolves with what came back once the server closed
// the connection or the time ran out.
export function rawHttp(port, bytes, { timeoutMs = 15000 } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    let reply = '';
    const timer = setTimeout(() => {
      socket.destroy();
      resolve({ reply, closed: false });
    }, timeoutMs);
    socket.on('connect', () => socket.end(bytes));
    socket.on('data', (d) => (reply += d.toString('latin1')));
    socket.on('error', () => {});
    socket.on('close', () => {
      clearTimeout(timer);
      resolve({ reply, closed: true });
    });
  });
}

// A client that sends a request one byte per second; resolves with the seconds until the
// server cut it off (null if it never did within limitS).
export function slowClient(port, limitS = 40) {
  return new Promise((resolve) => {
    const started = Date.now();
    const socket = net.connect(port, '127.0.0.1');
    const request = Buffer.from('GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ' + 'a'.repeat(200));
    let i = 0;
    let ticker;
    const done = (value) => {
      clearInterval(ticker);
      socket.destroy();
      resolve(value);
    };
    socket.on('connect', () => {
      ticker = setInterval(() => {
        if (i < request.length) socket.write(request.subarray(i, ++i));
        if ((Date.now() - started) / 1000 > limitS) done(null);
      }, 1000);
    });
    socket.on('error', () => {});
    socket.on('close', () => done((Date.now() - started) / 1000));
  });
}

// Malformed requests of many sorts.
export function malformedRequest(i, path) {
  const sorts = [
    () => crypto.randomBytes(crypto.randomInt(1, 400)),
    () => `GET ${path} HTTP/9.9\r\n\r\n`,
    () => `POST ${path} HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n`,
    () => `POST ${path} HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n{`,
    () => `POST ${path} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n`,
    () => `POST ${path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n{"pin":[}`,
    () => `GET ${'/'.repeat(20000)} HTTP/1.1\r\nHost: x\r\n\r\n`,
    () => `GET ${path} HTTP/1.1\r\n${'X-A: b\r\n'.repeat(3000)}\r\n`,
    () => `\r\n\r\n\r\n`,
    () => `POST ${path} HTTP/1.1\r\nHost: x\r\nContent-Length: 20005\r\n\r\n${'['.repeat(10000)}${']'.repeat(10000)}`,
  ];
  return sorts[i % sorts.length]();
}
