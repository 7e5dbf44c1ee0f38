// A real tunnelling client (knxd's ipt driver, driven by knxtool) writes to the remote bus
// through the application and the relay.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { eventually, readOr } from './lib/processes.js';
import { groupWriteArrives, startTunnelClient } from './lib/tunnel.js';
import { missingTools, withWorld } from './lib/world.js';

const missing = missingTools();

// "232 B", "1.5 KB" and so on, as the traffic figures read.
function bytes(text) {
  const match = /^([\d.]+)\s*([KMGT]?)i?B$/.exec(String(text).trim());
  assert.ok(match, `a byte count: ${text}`);
  return Number(match[1]) * 1024 ** ' KMGT'.indexOf(match[2] || ' ');
}

describe('tunnelling', { skip: missing.length ? `needs ${missing}` : false }, () => {
  test('group writes reach the home bus, and again after the relay came back', async () => {
    await withWorld('tunnel', async (world) => {
      // Searches every 3 s: a relay outage of a second or two stays within the 6.5 s after which
      // the application takes an unreported interface's server down.
      const interval = ['--interval', '3'];
      await world.startKnxd();
      await world.startSim(interval);
      await world.startApp();
      await world.connectWithPin();
      const binding = await world.connectedBinding();
      const server = await world.interfaceServer(binding.id);
      const before = (await world.call('GetBindingDetails', binding.id)).traffic_stats;

      const first = await startTunnelClient(world, 'tool', server.local_port, 15);
      await groupWriteArrives(world, first, '1/2/3');
      const after = (await world.call('GetBindingDetails', binding.id)).traffic_stats;
      assert.ok(bytes(after.tx) > bytes(before.tx), `sent grows: ${before.tx} -> ${after.tx}`);
      assert.ok(bytes(after.rx) > bytes(before.rx), `received grows: ${before.rx} -> ${after.rx}`);
      // The page keeps a server glowing for two seconds after its last frame: that needs the
      // fraction of the second (it is dropped only on a whole second, one time in a billion).
      const [active] = await world.call('GetRunningUDPServers', binding.id);
      for (const key of ['lastReadAt', 'lastWriteAt']) {
        assert.match(active[key], /T\d\d:\d\d:\d\d\.\d+/, `${key} with its fraction`);
      }

      // The relay dies and returns; a tool that connects now tunnels as before.
      await world.stopSim();
      const stoppedAt = Date.now();
      await world.startSim(interval);
      await eventually(
        async () => (await world.bindings())[0]?.connection_state === 'connected',
        { what: 'the binding to connect again', timeoutMs: 30000 },
      );
      // An outage longer than 6.5 s (a loaded machine) leaves the old server stale: it goes once
      // the cleanup sees it, and the next report brings it back. A server the returned relay has
      // reported stays.
      const again = await world.interfaceServer(binding.id, {
        what: 'the server of the interface the returned relay reported',
        timeoutMs: 30000,
        reportedAfter: stoppedAt,
      });
      const second = await startTunnelClient(world, 'tool-after-restart', again.local_port, 14);
      await groupWriteArrives(world, second, '2/3/4');
      assert.match(readOr(world.monitor.log, ''), /2\/3\/4/);
    });
  });
});
