// Ending the program at any moment of a connect, of a home's discovery reports or of a forwarded
// PIN: each time it ends with status 0 and leaves nothing behind that holds its ports.
import assert from 'node:assert/strict';
import net from 'node:net';
import { describe, test } from 'node:test';

import { readOr } from './lib/processes.js';
import { PIN, missingTools, withWorld } from './lib/world.js';

const missing = missingTools();
// A stop waits for bounded work only (a binding's work, a start, a PIN exchange's time limit);
// the rest is room for a loaded machine running sanitizers. A hang is what this catches.
const EXIT_LIMIT_MS = 60000;
// Where in the work the interrupt lands; the verdict does not depend on it.
const DELAYS_MS = [0, 150, 600];

const forwardPIN = () =>
  fetch('http://127.0.0.1:8589/api/pin', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ pin: PIN }),
  }).catch(() => undefined);

// Each starts its work and resolves once the moment to interrupt has come.
const scenarios = {
  // The exchange and the connect run while the interrupt comes.
  connect: async (world) => {
    world.connectWithPin().catch(() => undefined);
  },
  // Connected: the home's reports (every second) set up local servers while the interrupt comes.
  discovery: async (world) => {
    await world.connectWithPin();
    await world.connectedBinding();
  },
  // A PIN handed over by a second copy: exchanged and connected on a task of its own.
  'forwarded PIN': async () => {
    forwardPIN();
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
  test('an interrupt during a connect, discovery or a forwarded PIN always ends the program', async () => {
    await withWorld('exit', async (world) => {
      await world.startKnxd();
      await world.startSim();
      let round = 0;
      for (const [name, work] of Object.entries(scenarios)) {
        for (const delay of DELAYS_MS) {
          round += 1;
          await world.startApp(`app-${round}`);
          const app = world.app;
          await work(world);
          await new Promise((resolve) => setTimeout(resolve, delay));
          app.child.kill('SIGINT');
          const ended = await Promise.race([
            app.exited,
            new Promise((resolve) => setTimeout(() => resolve('still running'), EXIT_LIMIT_MS)),
          ]);
          const log = readOr(app.log, '');
          assert.deepEqual(ended, { code: 0, signal: null }, `${name}, after ${delay} ms:\n${log}`);
          assert.doesNotMatch(log, /AddressSanitizer|ThreadSanitizer|runtime error|PANIC/, name);
          assert.ok(await portIsFree(8589), `${name}, after ${delay} ms: 8589 is free again`);
        }
      }
    });
  });
});
