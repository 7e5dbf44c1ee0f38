// Floods and bad input against a connected application: datagrams to its local servers and
// to 3671, malformed relay frames, malformed and oversized HTTP and a slow client. After each
// the process is alive, its memory bounded, its file descriptors back where they were and a
// real KNXnet/IP connection still goes through.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  alive,
  figures,
  floodUdp,
  malformedRequest,
  rawHttp,
  slowClient,
  tunnelConnects,
} from './lib/flood.js';
import { eventually } from './lib/processes.js';
import { World, missingTools } from './lib/world.js';

const missing = missingTools();
// Generous for a build with AddressSanitizer; the figures are printed for the record.
const RSS_LIMIT_KIB = 1024 * 1024;
const DATAGRAMS_PER_TARGET = 50000;

describe('floods and bad input', { skip: missing.length ? `needs ${missing}` : false }, () => {
  let world;
  let pid;
  let server;
  let start;
  let failed = false;

  before(async () => {
    world = new World('floods');
    await world.startKnxd();
    await world.startSim();
    await world.startApp();
    await world.connectWithPin();
    const binding = await world.connectedBinding();
    server = await world.interfaceServer(binding.id);
    pid = world.app.child.pid;
    assert.equal(await tunnelConnects(server.local_port), 0, 'a tunnel before the floods');
    start = figures(pid);
    console.log(`start: ${JSON.stringify(start)}`);
  });

  after(async () => {
    if (failed && world) console.log(`process output:\n${world.logs()}`);
    await world?.stop();
  });

  // Alive, descriptors back to the start, memory under the limit and a tunnel through to the
  // home within drainS: room for ThreadSanitizer on a loaded machine, which took more than 20 s
  // to work through 10,000 malformed relay frames.
  async function settled(phase, drainS = 60) {
    const began = Date.now();
    assert.ok(alive(pid), `alive after ${phase}`);
    const now = await eventually(
      () => {
        const f = figures(pid);
        return f.fds <= start.fds && f;
      },
      { what: `file descriptors back to ${start.fds} after ${phase}`, timeoutMs: 30000, intervalMs: 500 },
    );
    console.log(`after ${phase}: ${JSON.stringify(now)}`);
    assert.ok(now.rssKiB < RSS_LIMIT_KIB, `RSS after ${phase}: ${now.rssKiB} KiB`);
    assert.equal(await tunnelConnects(server.local_port, drainS * 1000), 0, `a tunnel connection after ${phase}`);
    console.log(`tunnel after ${phase}: ${((Date.now() - began) / 1000).toFixed(1)} s`);
  }

  async function guarded(fn) {
    try {
      await fn();
    } catch (error) {
      failed = true;
      throw error;
    }
  }

  test('random and mutated datagrams to the local server and to 3671', () =>
    guarded(async () => {
      const began = Date.now();
      const sent = await floodUdp(
        [
          { address: '127.0.0.1', port: server.local_port },
          { address: '127.0.0.1', port: 3671 },
        ],
        DATAGRAMS_PER_TARGET,
      );
      assert.equal(sent, 2 * DATAGRAMS_PER_TARGET);
      console.log(`sent ${sent} datagrams in ${((Date.now() - began) / 1000).toFixed(1)} s`);
      await settled(`${sent} datagrams`);
    }));

  test('malformed relay frames leave the session open', () =>
    guarded(async () => {
      const status = await world.simStatus();
      const chaos = await world.simAdmin(`sessions/${status.sessions[0].id}/chaos?count=10000&seed=14`);
      assert.equal(chaos.status, 200);
      await new Promise((r) => setTimeout(r, 3000));
      assert.equal((await world.bindings())[0].connection_state, 'connected');
      assert.equal((await world.simStatus()).sessions[0].id, status.sessions[0].id, 'the same session');
      await settled('10000 malformed relay frames');
    }));

  for (const { name, port, path, quickPath, readLimitS } of [
    { name: 'local API', port: () => 8589, path: '/api/pin', quickPath: '/api/ping', readLimitS: 10 },
    { name: 'bridge', port: () => Number(new URL(world.appURL).port), path: '/bridge/call', quickPath: '/', readLimitS: 30 },
  ]) {
    test(`malformed, oversized and slow HTTP to the ${name}`, () =>
      guarded(async () => {
        for (let i = 0; i < 1000; i += 50) {
          const answers = await Promise.all(
            Array.from({ length: 50 }, (_, j) => rawHttp(port(), malformedRequest(i + j, path), { timeoutMs: 20000 })),
          );
          assert.ok(answers.every((a) => a.closed), `${name}: every malformed request ends`);
        }
        const big = await rawHttp(
          port(),
          Buffer.concat([
            Buffer.from(`POST ${path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${10 * 1024 * 1024}\r\n\r\n`),
            Buffer.alloc(10 * 1024 * 1024, 0x41),
          ]),
          { timeoutMs: 30000 },
        );
        assert.ok(big.closed, `${name}: the 10 MB body is dealt with`);
        assert.doesNotMatch(big.reply, /^HTTP\/1\.1 200/, `${name}: the 10 MB body is not accepted`);

        // A slow client is cut by the read limit and holds up no one meanwhile.
        const slow = slowClient(port());
        await new Promise((r) => setTimeout(r, 2000));
        const quick = await rawHttp(port(), `GET ${quickPath} HTTP/1.1\r\nHost: 127.0.0.1:${port()}\r\nConnection: close\r\n\r\n`, {
          timeoutMs: 3000,
        });
        assert.match(quick.reply, /^HTTP\/1\.1 200/, `${name}: answered while a slow client trickles`);
        const cutAfter = await slow;
        console.log(`${name}: slow client cut after ${cutAfter} s`);
        assert.ok(
          cutAfter !== null && cutAfter >= readLimitS - 1 && cutAfter <= readLimitS + 5,
          `${name}: the slow client is cut by the ${readLimitS} s read limit (${cutAfter})`,
        );
        await settled(`HTTP abuse of the ${name}`);
        assert.equal((await world.bindings()).length, 1, 'the bridge still answers a real call');
      }));
  }
});
