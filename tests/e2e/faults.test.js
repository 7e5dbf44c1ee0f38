// The relay going away and coming back, the relay ending a session, and a second copy of the
// application handing its PIN to the first.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { eventually } from './lib/processes.js';
import { PIN, missingTools, withWorld } from './lib/world.js';

const missing = missingTools();

async function bindingState(world, id) {
  const list = await world.bindings();
  return list.find((b) => b.id === id);
}

describe('faults', { skip: missing.length ? `needs ${missing}` : false }, () => {
  test('a relay that dies and comes back on its port is found again', async () => {
    await withWorld('relay-restart', async (world) => {
      await world.startSim();
      await world.startApp();
      await world.connectWithPin();
      const binding = await world.connectedBinding();

      await world.stopSim();
      await eventually(
        async () => (await bindingState(world, binding.id))?.connection_state === 'reconnecting',
        { what: 'the binding to reconnect' },
      );
      await world.startSim();
      await eventually(
        async () => (await bindingState(world, binding.id))?.connection_state === 'connected',
        { what: 'the binding to connect again', timeoutMs: 30000 },
      );
      assert.equal((await world.simStatus()).sessions.length, 1);
    });
  });

  test('a session the relay ends for good shows as ended by the peer and can be removed', async () => {
    await withWorld('peer-end', async (world) => {
      await world.startSim();
      await world.startApp();
      await world.connectWithPin();
      const binding = await world.connectedBinding();

      const ended = await world.simAdmin('sessions/end-all');
      assert.equal(ended.status, 200);
      const gone = await eventually(
        async () => {
          const b = await bindingState(world, binding.id);
          return b?.disconnect_reason === 'peer' && b;
        },
        { what: 'the disconnect reason "peer"' },
      );
      assert.equal(gone.is_connected, false);
      // Not redialled: the relay said the end is final.
      await new Promise((r) => setTimeout(r, 2500));
      assert.equal((await world.simStatus()).sessions.length, 0);

      await world.call('RemoveBinding', binding.id);
      assert.deepEqual(await world.bindings(), []);
    });
  });

  test('a second copy started with a PIN hands it to the first and ends; the first connects once accepted', async () => {
    await withWorld('hand-over', async (world) => {
      await world.startSim();
      await world.startApp();
      const second = world.processes.start('second-copy', process.env.TOVRA_APP, world.appArgs(['--pin', PIN]), {
        env: world.appEnv(),
      });
      const exit = await Promise.race([
        second.exited,
        new Promise((r) => setTimeout(() => r({ code: 'still running' }), 20000)),
      ]);
      assert.equal(exit.code, 0);
      const [waiting] = await eventually(async () => {
        const list = await world.call('GetPendingConnections');
        return list.length === 1 && list;
      }, { what: 'the handed-over connection to wait for an answer' });
      assert.equal(waiting.source, 'handover');
      assert.deepEqual(await world.bindings(), []);
      await world.call('ConfirmPendingConnection', waiting.id, true);
      await world.connectedBinding();
    });
  });
});
