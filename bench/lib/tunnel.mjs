// Round trips and throughput of one tunnel: straight to knxd, through the hop floor (the same
// hops with nothing but forwarding on them) and through the application with switchboard-sim.
import fs from 'node:fs';

import { eventually } from '../../tests/e2e/lib/processes.js';
import { HOME_ADDRESS, HOME_KNX_PORT, INTERFACE_NAME } from '../../tests/e2e/lib/world.js';
import { bindingList } from './bridge.mjs';
import { startHopFloor } from './floor.mjs';
import { cpuSeconds, median } from './stats.mjs';
import { row } from './table.mjs';
import { tunnelRTT } from './tools.mjs';

// Steps up to well past the target of 10,000 frames/s, so that the peer is not capped either.
const RATES = [1000, 2000, 3000, 4000, 5000, 6000, 8000, 10000, 12500, 15000, 20000, 25000, 30000, 40000, 50000];
const RUNS = 3;
const ROUND_TRIPS = 1000;
const WARMUP = 20;
const STATISTICS = ['median_us', 'p90_us', 'p99_us', 'max_us'];

// The local port of the application's server for the home's interface.
export async function localServerPort(bridge) {
  return eventually(
    async () => {
      const [binding] = await bindingList(bridge);
      if (!binding || binding.connection_state !== 'connected') return null;
      const details = await bridge.call('GetBindingDetails', binding.id);
      const server = (details.udp_servers ?? []).find(
        (s) => s.device_name === `QX ${INTERFACE_NAME}` && s.is_running !== false,
      );
      return server?.local_port;
    },
    { what: "the application's local server", timeoutMs: 30000 },
  );
}

// The highest rate, of RATES in order, at which every frame was acknowledged; and each step.
async function zeroLossRate(target) {
  const steps = [];
  let best = 0;
  for (const rate of RATES) {
    const result = await tunnelRTT('rate', '--target', target, '--rate', String(rate));
    steps.push(result);
    // A sender that could not keep the pace has not shown the rate.
    if (result.lost > 0 || result.send_rate < rate * 0.95) break;
    best = rate;
  }
  return { best, steps };
}

// RUNS runs of ROUND_TRIPS round trips on each path, taking turns so that a busy moment of the
// machine falls on all paths alike. Each path's figures are the medians over its runs, with the
// runs kept for their spread; cpu is the CPU time of each of its processes per round trip.
async function roundTrips(paths) {
  for (const p of paths) Object.assign(p, { runs: [], cpu: p.pids.map(() => 0) });
  for (let run = 0; run < RUNS; run++) {
    for (const p of paths) {
      const before = p.pids.map(cpuSeconds);
      const args = ['--target', p.target, '--count', String(ROUND_TRIPS), '--warmup', String(WARMUP)];
      p.runs.push(await tunnelRTT('rtt', ...args));
      p.pids.forEach((pid, i) => (p.cpu[i] += cpuSeconds(pid) - before[i]));
    }
  }
  for (const p of paths) {
    p.cpu = p.cpu.map((seconds) => (seconds * 1e6) / (RUNS * (ROUND_TRIPS + WARMUP)));
    for (const key of STATISTICS) p[key] = median(p.runs.map((r) => r[key]));
  }
}

// "min–max" of one figure over a path's runs.
function spread(p, key) {
  const values = p.runs.map((r) => r[key]);
  return `${Math.min(...values).toFixed(0)}–${Math.max(...values).toFixed(0)}`;
}

// One round-trip figure through the application beside the same figure of a peer path, with the
// spread of both over their runs.
function beside(ours, peer, key, options) {
  const figure = `tunnel round trip, ${key.replace('_us', '')}, vs ${peer.name}`;
  const runs = `runs: ours ${spread(ours, key)}, ${peer.name} ${spread(peer, key)}`;
  return row(`${figure} (µs; median of ${RUNS} × ${ROUND_TRIPS}; ${runs})`, ours[key], {
    peer: peer[key], digits: 0, note: 'information', ...options,
  });
}

// ROUND_TRIPS round trips timed as a whole, with the application capturing its log and
// without, taking turns RUNS times; the capture's file is removed after each run.
async function withCapture(target, bridge, log) {
  const totals = { with: [], without: [] };
  const args = ['--target', target, '--count', String(ROUND_TRIPS), '--warmup', String(WARMUP)];
  for (let run = 0; run < RUNS; run++) {
    totals.without.push((await tunnelRTT('rtt', ...args)).elapsed_s);
    await bridge.call('StartLogging');
    try {
      totals.with.push((await tunnelRTT('rtt', ...args)).elapsed_s);
    } finally {
      await bridge.call('StopLogging');
      fs.rmSync(await bridge.call('GetLogFilePath'), { force: true });
    }
  }
  log(`rtt with a log capture ${JSON.stringify(totals)}`);
  const range = (values) => `${Math.min(...values).toFixed(2)}–${Math.max(...values).toFixed(2)}`;
  return row(
    `${ROUND_TRIPS} tunnel round trips with a log capture running, whole run, vs without (s; median of ${RUNS}; runs: with ${range(totals.with)}, without ${range(totals.without)})`,
    median(totals.with),
    { peer: median(totals.without), target: (peer) => 1.5 * peer, digits: 3, note: '≤ 1.5 × without a capture' },
  );
}

export async function measureTunnel(world, bridge, log) {
  const direct = { name: 'direct knxd', target: `${HOME_ADDRESS}:${HOME_KNX_PORT}`, pids: [] };
  const floor = { name: 'hop floor', ...(await startHopFloor(world)) };
  const ours = {
    name: 'application',
    target: `127.0.0.1:${await localServerPort(bridge)}`,
    pids: [world.app.child.pid, world.sim.child.pid],
  };
  const paths = [direct, floor, ours];
  log(`tunnel: ${paths.map((p) => `${p.name} ${p.target}`).join(', ')}`);
  await roundTrips(paths);
  for (const p of paths) log(`rtt ${p.name} ${JSON.stringify(p.runs)}`);
  const rateDirect = await zeroLossRate(direct.target);
  const rateOurs = await zeroLossRate(ours.target);
  log(`rate direct ${JSON.stringify(rateDirect.steps)}\nrate through the application ${JSON.stringify(rateOurs.steps)}`);
  const capture = await withCapture(ours.target, bridge, log);
  const [appCPU, simCPU] = ours.cpu;
  const cpu = `µs; user + system over ${RUNS} × ${ROUND_TRIPS + WARMUP}`;
  return [
    beside(ours, direct, 'median_us'),
    beside(ours, floor, 'median_us', { target: (peer) => 1.3 * peer, note: '≤ 1.3 × hop floor' }),
    beside(ours, direct, 'p99_us'),
    beside(ours, floor, 'p99_us', { target: (peer) => 1.5 * peer, note: '≤ 1.5 × hop floor' }),
    beside(ours, floor, 'p90_us'),
    beside(ours, floor, 'max_us'),
    row('tunnel round trip, p99 (ms)', ours.p99_us / 1000, { target: 2, unit: 'ms', digits: 3 }),
    row(`CPU per round trip, application, vs both hop forwarders (${cpu})`, appCPU, {
      peer: floor.cpu[0] + floor.cpu[1], digits: 1, note: 'information',
    }),
    row(`CPU per round trip, switchboard-sim (${cpu})`, simCPU, { digits: 1, note: 'information' }),
    row('zero-loss tunnelling rate (frames/s)', rateOurs.best, {
      peer: rateDirect.best, target: 10000, kind: 'min', unit: 'frames/s', digits: 0,
    }),
    capture,
  ];
}
