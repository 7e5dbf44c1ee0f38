// Many homes on one application: the scale figures, and the idle cost of a few.
import { eventually } from '../../tests/e2e/lib/processes.js';
import { HOME_ADDRESS } from '../../tests/e2e/lib/world.js';
import { Bridge, bindingList } from './bridge.mjs';
import { startHomes, tokenOf } from './homes.mjs';
import { cpuSeconds, median, memory, percentile, sleep } from './stats.mjs';
import { row } from './table.mjs';
import { tunnelRTT } from './tools.mjs';

// Starts count homes and the application, and connects every home; resolves once all are
// connected.
async function connectFleet(world, count, simArgs) {
  const homes = await startHomes(world, count, simArgs);
  world.simURL = homes[0];
  await world.startApp();
  const bridge = new Bridge(world.appURL);
  for (const home of homes) await bridge.call('ConnectToRelay', await tokenOf(home), false);
  await eventually(
    async () => {
      const list = await bindingList(bridge);
      return list.length === count && list.every((b) => b.connection_state === 'connected');
    },
    { what: `${count} connected bindings`, timeoutMs: 60000, intervalMs: 50 },
  );
  return { bridge, pid: world.app.child.pid };
}

const cached = (list) => list.reduce((sum, b) => sum + (b.discovery_cache_size ?? 0), 0);

export async function measureScale(world, log, { homes = 50, perHome = 20 } = {}) {
  const expected = homes * perHome;
  // Ten seconds between search rounds: every home is connected before the second round, whose
  // items then arrive together. Each home reports its real interface (knxd) plus copies of it.
  const copies = String(perHome - 1);
  const { bridge, pid } = await connectFleet(world, homes, ['--interval', '10', '--interfaces-per-session', copies]);
  try {
    const before = cached(await bindingList(bridge));
    // From the first interface cached to the last server bound: an entry is cached once its
    // server has been started, and the server runs once its socket is bound.
    let first = null;
    const deadline = Date.now() + 40000;
    for (let count = before; count < expected && Date.now() < deadline; ) {
      await sleep(10);
      count = cached(await bindingList(bridge));
      if (first === null && count > before) first = performance.now();
    }
    first ??= performance.now();
    const ids = (await bindingList(bridge)).map((b) => b.id);
    let running = 0;
    let all = null;
    while (Date.now() < deadline && all === null) {
      running = 0;
      for (const id of ids) running += (await bridge.call('GetRunningUDPServers', id))?.length ?? 0;
      if (running >= expected) all = performance.now();
    }
    if (all === null) throw new Error(`only ${running} of ${expected} local servers running`);
    log(`scale: ${before} cached before the round, all ${expected} running ${(all - first).toFixed(0)} ms after the first`);

    const searches = [];
    for (let i = 0; i < 5; i++) {
      searches.push(await tunnelRTT('search', '--from', HOME_ADDRESS, '--expect', String(expected), '--timeout-ms', '3000'));
      // The responder answers one address once a second.
      await sleep(1100);
    }
    log(`searches: ${JSON.stringify(searches)}`);
    const complete = searches.filter((s) => s.matching >= expected);
    const searchMs = complete.length === searches.length ? median(searches.map((s) => s.last_ms)) : NaN;

    const list = await bridge.time(200, 'ListActiveBindings');
    const details = await bridge.time(200, 'GetBindingDetails', (i) => [ids[i % ids.length]]);
    log(`ListActiveBindings ms median ${median(list)} p99 ${percentile(list, 0.99)}; GetBindingDetails median ${median(details)} p99 ${percentile(details, 0.99)}`);
    const mem = memory(pid);
    return [
      row(`${expected} local servers running after the items arrive (s)`, (all - first) / 1000, { target: 2, unit: 's', digits: 3 }),
      row(`search answered with all ${expected} responses, median of 5 (ms)`, searchMs, {
        target: 200, unit: 'ms', digits: 1,
      }),
      row(`ListActiveBindings at ${expected} interfaces, median (ms)`, median(list), { target: 2, unit: 'ms', digits: 3 }),
      row(`GetBindingDetails at ${expected} interfaces, median (ms)`, median(details), { target: 2, unit: 'ms', digits: 3 }),
      row(`RSS at ${expected} interfaces (MB; peak ${mem.peak.toFixed(1)})`, mem.rss, { target: 150, unit: 'MB', digits: 1 }),
    ];
  } finally {
    bridge.close();
  }
}

export async function measureIdle(world, log, { homes = 10, seconds = 60 } = {}) {
  const { bridge, pid } = await connectFleet(world, homes, ['--interval', '10']);
  bridge.close();
  // Let the first discovery rounds and server starts settle before counting.
  await sleep(12000);
  const cpu0 = cpuSeconds(pid);
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const cpu = (cpuSeconds(pid) - cpu0) / ((performance.now() - t0) / 1000);
  const mem = memory(pid);
  log(`idle: ${(cpu * 100).toFixed(3)} % of a core over ${seconds} s, RSS ${mem.rss.toFixed(1)} MB`);
  return [
    row(`idle CPU, ${homes} homes, ${seconds} s (% of one core)`, cpu * 100, { target: 1, unit: '%', digits: 3 }),
    row(`idle RSS, ${homes} homes (MB)`, mem.rss, { target: 40, unit: 'MB', digits: 1 }),
  ];
}
