// Faults around the application: a relay that goes quiet, a token that runs out mid-session,
// and the ports the application wants already taken by someone else.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import { describe, test } from 'node:test';

import { eventually, readOr } from './lib/processes.js';
import { HOME_ADDRESS, HOME_KNX_PORT, INTERFACE_NAME, missingTools, withWorld } from './lib/world.js';

const missing = missingTools();

// The port the application derives from the interface's cache key when it is free.
function consistentPort(key) {
  return (crypto.createHash('sha256').update(key).digest().readUInt32BE(0) % 20000) + 10000;
}

function bindUdp(port, address) {
  const socket = dgram.createSocket({ type: 'udp4', reuseAddr: false });
  return new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(port, address, () => resolve(socket));
  });
}

describe('more faults', { skip: missing.length ? `needs ${missing}` : false }, () => {
  test('a relay that stops answering pings is given up and redialled within the keep-alive rule', async () => {
    await withWorld('silent-relay', async (world) => {
      await world.startSim();
      await world.startApp();
      await world.connectWithPin();
      await world.connectedBinding();
      const [session] = (await world.simStatus()).sessions;
      // Only after the first answered ping does a read limit apply: 30 s, then 40 s at most.
      await eventually(
        async () => (await world.simStatus()).sessions[0].websocket_pings >= 1,
        { what: 'the first keep-alive ping', timeoutMs: 45000, intervalMs: 500 },
      );
      const silencedAt = Date.now();
      assert.equal((await world.simAdmin(`sessions/${session.id}/silence`)).status, 200);

      const fresh = await eventually(
        async () => (await world.simStatus()).sessions.find((s) => s.id !== session.id && !s.silent),
        { what: 'a new session after the silence', timeoutMs: 55000, intervalMs: 500 },
      );
      const took = (Date.now() - silencedAt) / 1000;
      console.log(`silent relay: redialled after ${took.toFixed(1)} s`);
      assert.ok(took <= 40 + 5 + 5, `lost and redialled within the keep-alive rule: ${took} s`);
      assert.ok(fresh.id);
      await world.connectedBinding();
    });
  });

  test('a token that expires during the session ends the binding for good at the next loss', async () => {
    await withWorld('token-expiry', async (world) => {
      await world.startSim(['--token-lifetime', '5']);
      await world.startApp();
      await world.connectWithPin();
      const binding = await world.connectedBinding();
      assert.equal(binding.is_expired, false);
      await eventually(async () => (await world.bindings())[0].is_expired, {
        what: 'the token to expire',
        timeoutMs: 10000,
      });
      // Still connected: the expiry is only looked at before a dial and after a loss.
      assert.equal((await world.bindings())[0].connection_state, 'connected');

      await world.stopSim();
      const ended = await eventually(
        async () => {
          const b = (await world.bindings())[0];
          return b?.connection_state === 'disconnected' && b;
        },
        { what: 'the binding to give up', timeoutMs: 10000 },
      );
      assert.equal(ended.is_connected, false);
      assert.equal(ended.is_expired, true);
      assert.match(readOr(world.app.log, ''), /Token has expired after connection loss/);

      // The relay is back, but nobody dials it.
      await world.startSim(['--token-lifetime', '5']);
      await new Promise((r) => setTimeout(r, 3000));
      assert.equal((await world.simStatus()).sessions.length, 0);
      assert.equal((await world.bindings())[0].connection_state, 'disconnected');
    });
  });

  test('with port 3671 taken the application runs without a responder and says so', async () => {
    await withWorld('responder-port-taken', async (world) => {
      const squatter = await bindUdp(3671, '0.0.0.0');
      try {
        await world.startKnxd();
        await world.startSim();
        await world.startApp();
        await eventually(() => readOr(world.app.log, '').includes('Failed to start KNX Discovery Server'), {
          what: 'the responder failure in the log',
        });
        await world.connectWithPin();
        const binding = await world.connectedBinding();
        await world.interfaceServer(binding.id);
      } finally {
        squatter.close();
      }
    });
  });

  test('with the consistent port taken the interface gets a random one', async () => {
    await withWorld('consistent-port-taken', async (world) => {
      const key = `${HOME_ADDRESS}:${HOME_KNX_PORT}-QX ${INTERFACE_NAME}`;
      const port = consistentPort(key);
      const squatter = await bindUdp(port, '127.0.0.1');
      try {
        await world.startKnxd();
        await world.startSim();
        await world.startApp();
        await world.connectWithPin();
        const binding = await world.connectedBinding();
        const server = await world.interfaceServer(binding.id);
        assert.notEqual(server.local_port, port);
        assert.match(
          readOr(world.app.log, ''),
          new RegExp(`Using random port ${server.local_port} for KNX device QX ${INTERFACE_NAME} \\(consistent port was taken\\)`),
        );
      } finally {
        squatter.close();
      }
    });
  });

  test('with the local API port taken a second copy still runs and connects', async () => {
    await withWorld('api-port-taken', async (world) => {
      await world.startSim();
      await world.startApp('first');
      const ping = await fetch('http://127.0.0.1:8589/api/ping');
      assert.equal(await ping.text(), 'pong');

      await world.startApp('second');
      await eventually(() => /"listen tcp 8589: Address already in use".*"API server error"/.test(readOr(world.app.log, '')), {
        what: 'the second copy to report the taken API port',
      });
      await world.connectWithPin();
      await world.connectedBinding();
      // The first copy keeps its API.
      assert.equal(await (await fetch('http://127.0.0.1:8589/api/ping')).text(), 'pong');
    });
  });
});
