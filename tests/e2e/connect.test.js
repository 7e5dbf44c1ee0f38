// PIN to connection, discovery of the home's interface, and the ways a connection is refused.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { search } from './lib/knx.js';
import { eventually } from './lib/processes.js';
import { HOME_ADDRESS, INTERFACE_NAME, PIN, missingTools, withWorld } from './lib/world.js';

const missing = missingTools();

describe('connecting with a PIN', { skip: missing.length ? `needs ${missing}` : false }, () => {

  test('the PIN buys a token, the binding connects, latency and discovery arrive', async () => {
    await withWorld('connect', async (world) => {
      await world.startKnxd();
      await world.startSim();
      await world.startApp();

      await world.connectWithPin();
      const binding = await world.connectedBinding();
      assert.equal(binding.is_connected, true);
      assert.equal(binding.disconnect_reason, '');

      const status = await world.simStatus();
      assert.equal(status.sessions.length, 1, 'one relay session for one binding');

      // The relay's latency table names this client and the home.
      const latency = await eventually(
        async () => {
          const records = await world.call('GetLatencyInfo', binding.id);
          const roles = new Set(records.map((r) => r.role));
          return roles.has('user') && roles.has('device') && records;
        },
        { what: 'a latency table with user and device', timeoutMs: 20000 },
      );
      assert.ok(latency.every((r) => typeof r.latencyUs === 'number'));

      // The home reports its interface; a local server stands for it.
      const server = await eventually(
        async () => {
          const details = await world.call('GetBindingDetails', binding.id);
          return (details.udp_servers ?? []).find((s) => s.device_name === `QX ${INTERFACE_NAME}`);
        },
        { what: 'the interface in the discovery cache', timeoutMs: 15000 },
      );
      assert.equal(server.is_running, true);
      assert.ok(server.local_port > 0);

      // An engineering tool's search finds it at 127.0.0.1 and that server's port.
      const answers = await eventually(
        async () => {
          const found = await search(HOME_ADDRESS, { waitMs: 1500 });
          return found.some((a) => a.name.startsWith('QX ')) && found;
        },
        { what: 'an answer to a KNXnet/IP search', timeoutMs: 15000 },
      );
      const ours = answers.find((a) => a.name === `QX ${INTERFACE_NAME}`);
      assert.ok(ours, JSON.stringify(answers));
      assert.equal(ours.address, '127.0.0.1');
      assert.equal(ours.port, server.local_port);
    });
  });

  test('a wrong PIN gets the token error and opens nothing', async () => {
    await withWorld('wrong-pin', async (world) => {
      await world.startSim();
      await world.startApp();
      await assert.rejects(world.call('GetToken', '000000'), (error) => {
        assert.match(error.message, /^failed to retrieve token: /);
        assert.match(error.message, /invalid PIN/);
        return true;
      });
      assert.deepEqual(await world.bindings(), []);
      assert.equal((await world.simStatus()).sessions.length, 0);
    });
  });

  test('an expired token never dials the relay', async () => {
    await withWorld('expired', async (world) => {
      await world.startSim(['--token-lifetime', '-60']);
      await world.startApp();
      const token = await world.call('GetToken', PIN);
      // The binding is made and shows as expired; its client gives up before dialling.
      await world.call('ConnectToRelay', token, false);
      const [binding] = await world.bindings();
      assert.equal(binding.is_expired, true);
      await new Promise((r) => setTimeout(r, 2000));
      assert.equal((await world.simStatus()).sessions.length, 0);
      assert.notEqual((await world.bindings())[0]?.connection_state, 'connected');
    });
  });
});
