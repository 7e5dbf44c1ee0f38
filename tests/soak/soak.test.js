// Five homes behind one application for SOAK_MINUTES: each home's interface tunnelled by a
// knxd client through the application, group writes all the while. Memory, threads and open
// descriptors are sampled every 10 s; after the warm-up, memory may grow 5 % at most and
// threads and descriptors must not drift.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { figures } from '../e2e/lib/flood.js';
import { eventually, readOr } from '../e2e/lib/processes.js';
import { HOME_ADDRESS, HOME_KNX_PORT, INTERFACE_NAME, PIN, World, missingTools } from '../e2e/lib/world.js';

const HOMES = 5;
const MINUTES = Number(process.env.SOAK_MINUTES ?? 30);
const SAMPLE_MS = 10000;
const WRITE_MS = 250;
const RSS_GROWTH = 0.05;
const DRIFT = { threads: 2, fds: 4 };

const missing = missingTools();

// The home's interface, with a tunnel for every home's client.
async function startInterface(world) {
  const sock = path.join(world.dir, 'home.sock');
  fs.writeFileSync(
    path.join(world.dir, 'home.ini'),
    [
      '[main]', 'addr = 1.1.250', `client-addrs = 1.1.200:${HOMES * 2}`, 'connections = server,unix,A.dummy',
      `name = ${INTERFACE_NAME}`, '[A.dummy]', 'driver = dummy', '[unix]', 'server = knxd_unix', `path = ${sock}`,
      '[server]', 'server = ets_router', 'discover = true', 'tunnel = tunnel', `port = ${HOME_KNX_PORT}`,
      'interface = veth0', '[tunnel]', '',
    ].join('\n'),
  );
  world.processes.start('knxd-home', 'knxd', [path.join(world.dir, 'home.ini')]);
  await eventually(() => fs.existsSync(sock), { what: 'the home knxd socket' });
  return world.processes.start('bus-monitor', 'knxtool', ['vbusmonitor1', `local:${sock}`]);
}

async function startHome(world, i) {
  const ready = path.join(world.dir, `home-${i}.url`);
  world.processes.start(`home-${i}`, process.env.TOVRA_SIM, [
    '--listen', '127.0.0.1:0', '--pin', PIN, '--knx', `${HOME_ADDRESS}:${HOME_KNX_PORT}`, '--interval', '1',
    '--key-file', world.keyFile, '--ready-file', ready,
  ]);
  const url = await eventually(() => readOr(ready, '').trim(), { what: `home ${i}`, timeoutMs: 30000 });
  const response = await fetch(`${url}/api/remote-access/pinwarden/connection-details`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ PIN }),
  });
  assert.equal(response.status, 200);
  return (await response.json()).token;
}

// A knxd tunnelling client on the home's local server, and a loop of group writes through it.
async function startClient(world, i, port) {
  const sock = path.join(world.dir, `client-${i}.sock`);
  world.processes.start(`client-${i}`, 'knxd', ['-e', `0.0.${i + 1}`, '-E', `0.${i + 1}.1:4`, '-u', sock, '-b', `ipt:127.0.0.1:${port}`]);
  await eventually(() => fs.existsSync(sock), { what: `client ${i} socket`, timeoutMs: 20000 });
  const counts = { ok: 0, failed: 0 };
  let running = true;
  const loop = (async () => {
    for (let n = 0; running; n++) {
      const { code } = await world.processes.run('knxtool', ['groupswrite', `local:${sock}`, `1/${i}/${n % 200}`, String(n % 2)], { timeoutMs: 5000 });
      if (code === 0) counts.ok++;
      else counts.failed++;
      await new Promise((r) => setTimeout(r, WRITE_MS));
    }
  })();
  return { counts, stop: async () => ((running = false), loop) };
}

function row(label, f) {
  return `${label.padEnd(10)} ${String(f.rssKiB).padStart(9)} ${String(f.threads).padStart(8)} ${String(f.fds).padStart(5)}`;
}

test(`soak: ${HOMES} homes tunnelling for ${MINUTES} min`, { skip: missing.length ? `needs ${missing}` : false, timeout: (MINUTES + 5) * 60000 }, async () => {
  const world = new World('soak');
  const clients = [];
  try {
    const monitor = await startInterface(world);
    const tokens = [];
    for (let i = 0; i < HOMES; i++) tokens.push(await startHome(world, i));
    world.simURL = 'http://127.0.0.1:1';
    await world.startApp();
    for (const token of tokens) await world.call('ConnectToRelay', token, false);
    const bindings = await eventually(
      async () => {
        const list = await world.bindings();
        return list.length === HOMES && list.every((b) => b.connection_state === 'connected') && list;
      },
      { what: `${HOMES} connected homes`, timeoutMs: 30000 },
    );
    for (const [i, binding] of bindings.entries()) {
      const server = await world.interfaceServer(binding.id, {
        what: `the local server of home ${i}`,
        timeoutMs: 30000,
      });
      clients.push(await startClient(world, i, server.local_port));
    }

    const pid = world.app.child.pid;
    const samples = [];
    const end = Date.now() + MINUTES * 60000;
    const warmUp = Math.min(120000, (MINUTES * 60000) / 3);
    console.log(`${'time'.padEnd(10)} ${'RSS KiB'.padStart(9)} ${'threads'.padStart(8)} ${'fds'.padStart(5)}`);
    const began = Date.now();
    while (Date.now() < end) {
      const f = { at: Date.now() - began, ...figures(pid) };
      samples.push(f);
      console.log(row(`${Math.round(f.at / 1000)} s`, f));
      await new Promise((r) => setTimeout(r, SAMPLE_MS));
    }
    const writes = clients.map((c) => ({ ...c.counts }));
    await Promise.all(clients.map((c) => c.stop()));

    const steady = samples.filter((s) => s.at >= warmUp);
    assert.ok(steady.length >= 2, 'samples after the warm-up');
    const base = steady[0];
    const last = steady.at(-1);
    const growth = (last.rssKiB - base.rssKiB) / base.rssKiB;
    console.log(row('warm', base));
    console.log(row('end', last));
    console.log(`RSS growth after warm-up ${(growth * 100).toFixed(2)} %, writes per home ${JSON.stringify(writes)}`);
    assert.ok(writes.every((w) => w.ok > 0 && w.failed <= w.ok / 100), `every home's writes went out: ${JSON.stringify(writes)}`);
    // And reached the home's bus through the application.
    const bus = readOr(monitor.log, '');
    const arrived = writes.map((_, i) => bus.split('\n').filter((line) => line.includes(` 1/${i}/`)).length);
    console.log(`group writes on the home's bus per home: ${arrived}`);
    assert.ok(
      arrived.every((n, i) => n >= writes[i].ok * 0.99),
      `every write reached the home: ${arrived} of ${writes.map((w) => w.ok)}`,
    );
    assert.ok((await world.bindings()).every((b) => b.connection_state === 'connected'), 'every home still connected');
    assert.ok(growth <= RSS_GROWTH, `RSS grew ${(growth * 100).toFixed(2)} % after the warm-up`);
    for (const key of ['threads', 'fds']) {
      const values = steady.map((s) => s[key]);
      assert.ok(Math.max(...values) - Math.min(...values) <= DRIFT[key], `${key} drift: ${values}`);
    }
  } catch (error) {
    error.message += `\n\nprocess output:\n${world.logs().slice(-20000)}`;
    throw error;
  } finally {
    await Promise.all(clients.map((c) => c.stop()));
    await world.stop();
  }
});
