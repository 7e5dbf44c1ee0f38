// A real tunnelling client (knxd's ipt driver, driven by knxtool) writes to the remote bus
// through the application and the relay.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { eventually, readOr } from './lib/processes.js';
import { missingTools, withWorld } from './lib/world.js';

const missing = missingTools();

// A knxd that tunnels to 127.0.0.1:port, and the unix socket knxtool talks to it through.
// Each client has addresses of its own: the home's knxd drops a telegram whose source it
// already knows on another connection.
async function startTunnelClient(world, name, port, line) {
  const sock = path.join(world.dir, `${name}.sock`);
  fs.writeFileSync(
    path.join(world.dir, `${name}.ini`),
    [
      '[main]',
      `addr = 15.${line}.250`,
      `client-addrs = 15.${line}.251:2`,
      'connections = unix,B.ipt',
      '[unix]',
      'server = knxd_unix',
      `path = ${sock}`,
      '[B.ipt]',
      'driver = ipt',
      'ip-address = 127.0.0.1',
      `dest-port = ${port}`,
      '',
    ].join('\n'),
  );
  world.processes.start(name, 'knxd', [path.join(world.dir, `${name}.ini`)]);
  await eventually(() => fs.existsSync(sock), { what: `${name} to tunnel` });
  return sock;
}

// "232 B", "1.5 KB" and so on, as the traffic figures read.
function bytes(text) {
  const match = /^([\d.]+)\s*([KMGT]?)i?B$/.exec(String(text).trim());
  assert.ok(match, `a byte count: ${text}`);
  return Number(match[1]) * 1024 ** ' KMGT'.indexOf(match[2] || ' ');
}

async function groupWriteArrives(world, sock, group) {
  await eventually(
    async () => {
      await world.processes.run('knxtool', ['groupswrite', `local:${sock}`, group, '1'], {
        timeoutMs: 5000,
      });
      return world.busLog().includes(group);
    },
    { what: `the write to ${group} on the home's bus`, timeoutMs: 30000, intervalMs: 1000 },
  );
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
      const localServer = () => world.interfaceServer(binding.id);
      const server = await localServer();
      const before = (await world.call('GetBindingDetails', binding.id)).traffic_stats;

      const first = await startTunnelClient(world, 'tool', server.local_port, 15);
      await groupWriteArrives(world, first, '1/2/3');
      const after = (await world.call('GetBindingDetails', binding.id)).traffic_stats;
      assert.ok(bytes(after.tx) > bytes(before.tx), `sent grows: ${before.tx} -> ${after.tx}`);
      assert.ok(bytes(after.rx) > bytes(before.rx), `received grows: ${before.rx} -> ${after.rx}`);

      // The relay dies and returns; a tool that connects now tunnels as before.
      await world.stopSim();
      await world.startSim(interval);
      await eventually(
        async () => (await world.bindings())[0]?.connection_state === 'connected',
        { what: 'the binding to connect again', timeoutMs: 30000 },
      );
      const again = await localServer();
      const second = await startTunnelClient(world, 'tool-after-restart', again.local_port, 14);
      await groupWriteArrives(world, second, '2/3/4');
      assert.match(readOr(world.monitor.log, ''), /2\/3\/4/);
    });
  });
});
