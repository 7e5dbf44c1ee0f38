// Ending the program at any moment of a connect, of a home's discovery reports or of a forwarded
// PIN: each time it ends with status 0 and leaves nothing behind that holds its ports.
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';

import { eventually, readOr } from './lib/processes.js';
import { PIN, missingTools, withWorld } from './lib/world.js';

const missing = missingTools();
// A stop waits for bounded work only; a hang is what the test's own time limit catches.
const TEST_LIMIT_MS = 540000;

const forwardPIN = () =>
  fetch('http://127.0.0.1:8589/api/pin', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ pin: PIN }),
  });

// Each starts its work and resolves at the moment the interrupt is to come.
const moments = {
  'as a connect begins': async (world) => {
    world.connectWithPin().catch(() => undefined);
  },
  'once the connect has made its binding': async (world) => {
    world.connectWithPin().catch(() => undefined);
    await eventually(async () => (await world.bindings()).length > 0, { what: 'the binding' });
  },
  'once connected, while reports arrive': async (world) => {
    await world.connectWithPin();
    await world.connectedBinding();
  },
  "once a report's local server runs": async (world) => {
    await world.connectWithPin();
    const binding = await world.connectedBinding();
    await world.interfaceServer(binding.id);
  },
  'as a forwarded PIN arrives': async () => {
    forwardPIN().catch(() => undefined);
  },
  'once a forwarded PIN is taken': async () => {
    assert.equal((await forwardPIN()).status, 200);
  },
  'once a forwarded PIN waits for the answer': async (world) => {
    assert.equal((await forwardPIN()).status, 200);
    await eventually(async () => (await world.call('GetPendingConnections')).length > 0, {
      what: 'the waiting connection',
    });
  },
};

function portIsFree(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

describe('exit', { skip: missing.length ? `needs ${missing}` : false }, () => {
  test(
    'an interrupt during a connect, discovery or a forwarded PIN always ends the program',
    { timeout: TEST_LIMIT_MS },
    async () => {
      await withWorld('exit', async (world) => {
        await world.startKnxd();
        await world.startSim();
        let round = 0;
        for (const [moment, reach] of Object.entries(moments)) {
          round += 1;
          await world.startApp(`app-${round}`);
          const app = world.app;
          await reach(world);
          app.child.kill('SIGINT');
          const ended = await app.exited;
          const log = readOr(app.log, '');
          assert.deepEqual(ended, { code: 0, signal: null }, `${moment}:\n${log}`);
          assert.doesNotMatch(log, /AddressSanitizer|ThreadSanitizer|runtime error|PANIC/, moment);
          assert.ok(await portIsFree(8589), `${moment}: 8589 is free again`);
        }
      });
    },
  );
});
