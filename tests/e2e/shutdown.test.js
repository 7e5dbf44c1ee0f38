// Ending the program in browser mode while a bound method still runs: the process waits for the
// call (a PIN exchange with a token server that never answers, bounded by its own time limit)
// and ends cleanly, never freeing what the call still uses.
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { eventually, readOr } from './lib/processes.js';
import { World, missingTools } from './lib/world.js';

const missing = missingTools();
const APP = process.env.TOVRA_APP;
// The PIN exchange gives up on each of its two token servers after 10 s, so the call outlives
// the browser host's 10 s wait for open connections; the rest is room for a loaded machine.
const EXIT_LIMIT_MS = 60000;

// A token server that takes connections and never says a word.
function silentServer() {
  const sockets = [];
  const server = net.createServer((socket) => sockets.push(socket));
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, sockets }));
  });
}

describe('shutdown', { skip: missing.length ? `needs ${missing}` : false }, () => {
  test('Ctrl-C during a PIN exchange that hangs ends the process cleanly', async () => {
    const world = new World('shutdown');
    const silent = await silentServer();
    try {
      const urlFile = path.join(world.dir, 'app.url');
      const tokenServer = `http://127.0.0.1:${silent.server.address().port}/connection-details`;
      const app = world.processes.start(
        'app',
        APP,
        ['--browser', '--no-open', '--port', '0', '--token-server', tokenServer,
          '--token-server', tokenServer, '--switchboard', 'ws://127.0.0.1:1', '--url-file', urlFile],
        { env: world.appEnv() },
      );
      world.app = app;
      world.appURL = await eventually(() => readOr(urlFile, '').trim(), {
        what: 'the app to serve the interface',
        timeoutMs: 20000,
      });
      world.bridgeKey = new URL(world.appURL).searchParams.get('key');

      // The page's call may get an answer or a closed connection: only the process's end counts.
      const call = world.call('GetToken', '123456').catch(() => undefined);
      await eventually(() => silent.sockets.length > 0, { what: 'the PIN exchange to reach the token server' });
      app.child.kill('SIGINT');

      const ended = await Promise.race([
        app.exited,
        new Promise((resolve) => setTimeout(() => resolve('still running'), EXIT_LIMIT_MS)),
      ]);
      const log = readOr(app.log, '');
      assert.deepEqual(ended, { code: 0, signal: null }, log);
      assert.doesNotMatch(log, /AddressSanitizer|ThreadSanitizer|runtime error|heap-use-after-free/);
      await call;
    } finally {
      for (const socket of silent.sockets) socket.destroy();
      silent.server.close();
      await world.stop();
    }
  });
});
