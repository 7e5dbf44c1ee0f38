// The telegram monitor through the real chain: a real tunnelling client and a raw tool write
// through the application, switchboard-sim and the home's knxd, and the monitor shows what
// passed each way.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { rawTunnel } from './lib/knx.js';
import { eventually } from './lib/processes.js';
import { groupWriteArrives, startTunnelClient } from './lib/tunnel.js';
import { missingTools, withWorld } from './lib/world.js';

const missing = missingTools();

// GroupValueWrite of 1 to 4/5/6 from 15.20.251.
const WRITE = Buffer.from([0x11, 0x00, 0xbc, 0xe0, 0xf4, 0xfb, 0x25, 0x06, 0x01, 0x00, 0x81]);

async function telegramsWhere(world, bindingID, what, match) {
  return eventually(
    async () => {
      const { telegrams } = await world.call('GetTelegrams', bindingID, 0);
      const found = telegrams.filter(match);
      return found.length > 0 && found;
    },
    { what, timeoutMs: 15000 },
  );
}

describe('telegram monitor', { skip: missing.length ? `needs ${missing}` : false }, () => {
  test('shows what the tunnels carry each way and counts repeats', async () => {
    await withWorld('monitor', async (world) => {
      await world.startKnxd();
      await world.startSim();
      await world.startApp();
      await world.connectWithPin();
      const { id } = await world.connectedBinding();
      const server = await world.interfaceServer(id);

      // A group write by a real client: the request towards the home, its confirmation back.
      const sock = await startTunnelClient(world, 'tool', server.local_port, 15);
      await groupWriteArrives(world, sock, '1/2/3');
      const [request] = await telegramsWhere(
        world, id, 'the group write to 1/2/3',
        (t) => t.direction === 'to_home' && t.destination === '1/2/3' && t.code === 'L_Data.req',
      );
      assert.equal(request.service, 'GroupValueWrite');
      assert.equal(request.data, '01');
      assert.equal(request.server, `127.0.0.1:${server.local_port}`);
      assert.match(request.source, /^\d+\.\d+\.\d+$/);
      const [confirmation] = await telegramsWhere(
        world, id, 'the confirmation of the write',
        (t) => t.direction === 'from_home' && t.code === 'L_Data.con' && t.destination === '1/2/3',
      );
      assert.equal(confirmation.service, 'GroupValueWrite');
      assert.equal(confirmation.channel, request.channel);

      // A telegram on the home's own bus reaches the open tunnel as an indication.
      await world.processes.run('knxtool', ['groupswrite', `local:${world.homeSocket}`, '2/3/4', '5'], {
        timeoutMs: 5000,
      });
      const [indication] = await telegramsWhere(
        world, id, 'the home-side write to 2/3/4',
        (t) => t.direction === 'from_home' && t.code === 'L_Data.ind' && t.destination === '2/3/4',
      );
      assert.equal(indication.service, 'GroupValueWrite');
      assert.equal(indication.data, '05');

      // A tool of its own: one request sent twice, then one that is not cEMI at all. Each is
      // acknowledged by the home, so each passed the bridge unchanged.
      const tunnel = await rawTunnel(server.local_port);
      assert.equal(await tunnel.request(0, WRITE), 0);
      assert.notEqual(await tunnel.request(0, WRITE), null);
      const broken = Buffer.from([0x11, 0x00, 0xbc, 0xe0, 0xf4]);
      assert.notEqual(await tunnel.request(1, broken), null, 'the home acknowledges the broken frame');
      await tunnel.close();

      const { telegrams, lastSeq } = await world.call('GetTelegrams', id, 0);
      const own = telegrams.filter((t) => t.direction === 'to_home' && t.channel === tunnel.channel);
      assert.deepEqual(
        own.map((t) => [t.counter, t.code, t.repeat, t.destination]),
        [[0, 'L_Data.req', false, '4/5/6'], [0, 'L_Data.req', true, '4/5/6'], [1, 'invalid', false, '']],
      );
      assert.equal(own[2].length, broken.length);
      assert.equal(lastSeq, telegrams.at(-1).seq);

      const counters = await eventually(
        async () => {
          const list = await world.call('GetTunnelCounters', id);
          const entry = list.find((c) => c.channel === tunnel.channel && c.server === request.server);
          return entry?.disconnects === 1 && entry;
        },
        { what: 'the raw tunnel to be counted as ended' },
      );
      assert.equal(counters.tunnelling_requests_to_home, 3);
      assert.equal(counters.repeats, 1);
      assert.equal(counters.tunnelling_acks_from_home, 3);

      // Read on from the last number: only what is new; cleared: nothing, numbers go on.
      assert.deepEqual((await world.call('GetTelegrams', id, lastSeq)).telegrams, []);
      await world.call('ClearTelegrams', id);
      const cleared = await world.call('GetTelegrams', id, 0);
      assert.deepEqual(cleared.telegrams.filter((t) => t.seq <= lastSeq), []);
      assert.ok(cleared.lastSeq >= lastSeq);
      await assert.rejects(world.call('GetTelegrams', 'no-such-binding', 0), /not found/);
    });
  });
});
