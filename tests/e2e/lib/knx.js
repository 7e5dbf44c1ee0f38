// The few KNXnet/IP frames an engineering tool sends to find an interface, and the reading
// of the answer.
import dgram from 'node:dgram';

export const SEARCH_REQUEST = 0x0201;
export const SEARCH_RESPONSE = 0x0202;

// A KNXnet/IP frame: the header, which carries the whole length, and the body.
export function frame(service, body) {
  const header = Buffer.alloc(6);
  header.writeUInt8(0x06, 0);
  header.writeUInt8(0x10, 1);
  header.writeUInt16BE(service, 2);
  header.writeUInt16BE(6 + body.length, 4);
  return Buffer.concat([header, body]);
}

// An IPv4 UDP host protocol address information block.
export function hpai(address, port) {
  const part = Buffer.alloc(8);
  part.writeUInt8(0x08, 0);
  part.writeUInt8(0x01, 1);
  address.split('.').forEach((octet, i) => part.writeUInt8(Number(octet), 2 + i));
  part.writeUInt16BE(port, 6);
  return part;
}

export function searchRequest(address, port) {
  return frame(SEARCH_REQUEST, hpai(address, port));
}

// Control endpoint and friendly name of a SEARCH_RESPONSE; null for anything else.
export function parseSearchResponse(frame) {
  if (frame.length < 14 + 54 || frame.readUInt16BE(2) !== SEARCH_RESPONSE) return null;
  const address = [8, 9, 10, 11].map((i) => frame.readUInt8(i)).join('.');
  const port = frame.readUInt16BE(12);
  const name = frame.subarray(38, 68).toString('latin1').replace(/\0.*$/s, '');
  return { address, port, name };
}

// A tool's search: multicast out of the interface with address `from`, answers collected for
// a while.
export async function search(from, { waitMs = 3000 } = {}) {
  const socket = dgram.createSocket({ type: 'udp4', reuseAddr: true });
  await new Promise((resolve) => socket.bind(0, from, resolve));
  socket.setMulticastInterface(from);
  socket.setMulticastLoopback(true);
  const answers = [];
  socket.on('message', (msg) => {
    const parsed = parseSearchResponse(msg);
    if (parsed) answers.push(parsed);
  });
  const { port } = socket.address();
  socket.send(searchRequest(from, port), 3671, '224.0.23.12');
  await new Promise((r) => setTimeout(r, waitMs));
  socket.close();
  return answers;
}

// A tool's own tunnel to 127.0.0.1:port, frame by frame: each request waits for its ACK (or
// resolves null when none came in timeoutMs), so a test can send exactly what it needs, a
// repeated sequence counter or a broken cEMI frame included.
export async function rawTunnel(port, { timeoutMs = 5000 } = {}) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const own = hpai('127.0.0.1', socket.address().port);
  const waiting = new Map();
  const expect = (service, match) =>
    new Promise((resolve) => {
      const timer = setTimeout(() => {
        waiting.delete(service);
        resolve(null);
      }, timeoutMs);
      waiting.set(service, (msg) => {
        if (!match(msg)) return;
        clearTimeout(timer);
        waiting.delete(service);
        resolve(msg);
      });
    });
  socket.on('message', (msg) => {
    if (msg.length < 6) return;
    const service = msg.readUInt16BE(2);
    if (service === 0x0420 && msg.length >= 10) {
      // The interface's own requests (confirmations, bus traffic) are acknowledged like a tool does.
      socket.send(frame(0x0421, Buffer.from([4, msg[7], msg[8], 0])), port, '127.0.0.1');
    }
    waiting.get(service)?.(msg);
  });
  const connected = expect(0x0206, () => true);
  socket.send(frame(0x0205, Buffer.concat([own, own, Buffer.from([4, 4, 2, 0])])), port, '127.0.0.1');
  const response = await connected;
  if (!response || response[7] !== 0) {
    socket.close();
    throw new Error(`tunnel to port ${port} refused: ${response ? `status ${response[7]}` : 'no answer'}`);
  }
  const channel = response[6];
  return {
    channel,
    // Resolves with the ACK's status, or null without an ACK.
    async request(counter, cemi) {
      const acked = expect(0x0421, (msg) => msg[7] === channel && msg[8] === counter);
      socket.send(frame(0x0420, Buffer.concat([Buffer.from([4, channel, counter, 0]), cemi])), port, '127.0.0.1');
      const ack = await acked;
      return ack ? ack[9] : null;
    },
    async close() {
      const done = expect(0x020a, () => true);
      socket.send(frame(0x0209, Buffer.concat([Buffer.from([channel, 0]), own])), port, '127.0.0.1');
      await done;
      socket.close();
    },
  };
}
