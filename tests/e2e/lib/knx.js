// The few KNXnet/IP frames an engineering tool sends to find an interface, and the reading
// of the answer.
import dgram from 'node:dgram';

export const SEARCH_REQUEST = 0x0201;
export const SEARCH_RESPONSE = 0x0202;

export function searchRequest(address, port) {
  const frame = Buffer.alloc(14);
  frame.writeUInt8(0x06, 0);
  frame.writeUInt8(0x10, 1);
  frame.writeUInt16BE(SEARCH_REQUEST, 2);
  frame.writeUInt16BE(14, 4);
  frame.writeUInt8(0x08, 6);
  frame.writeUInt8(0x01, 7);
  address.split('.').forEach((octet, i) => frame.writeUInt8(Number(octet), 8 + i));
  frame.writeUInt16BE(port, 12);
  return frame;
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
