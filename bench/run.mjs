// Every performance figure of the product in one run, side by side with its peer or limit.
// Started by run.sh inside a network namespace; writes the table to the file given.
import fs from 'node:fs';

import { World } from '../tests/e2e/lib/world.js';
import { measureImport } from './lib/address_import.mjs';
import { Bridge } from './lib/bridge.mjs';
import { tokenOf } from './lib/homes.mjs';
import { measureIdle, measureScale } from './lib/fleet.mjs';
import { measureMicro } from './lib/micro.mjs';
import { machine } from './lib/stats.mjs';
import { measureStartup } from './lib/startup.mjs';
import { FIGURE_COLUMNS, MICRO_COLUMNS, failed, markdown, row } from './lib/table.mjs';
import { measureTunnel } from './lib/tunnel.mjs';

const output = process.argv[2];
const log = (text) => console.error(`[bench] ${text}`);
const before = machine();
const rows = [];
// BENCH_ONLY=tunnel,scale,idle,import,micro runs a part.
const only = (process.env.BENCH_ONLY ?? '').split(',').filter(Boolean);
const wanted = (name) => only.length === 0 || only.includes(name);

// The end of every process's output (the application's can be large).
function tails(world) {
  return world.processes.children
    .map((entry) => {
      let text = '';
      try {
        const fd = fs.openSync(entry.log, 'r');
        const size = fs.fstatSync(fd).size;
        const buffer = Buffer.alloc(Math.min(size, 1500));
        fs.readSync(fd, buffer, 0, buffer.length, size - buffer.length);
        fs.closeSync(fd);
        text = buffer.toString('utf8');
      } catch {
        // never written
      }
      return `----- ${entry.name} -----\n${text}`;
    })
    .join('\n');
}

// Runs one section in a world of its own; a failing section leaves an error row and the
// processes' output on stderr, and the rest goes on.
async function section(name, fn) {
  if (!wanted(name)) return;
  const world = new World(`bench-${name}`);
  log(`${name}: starting (${world.dir})`);
  try {
    await world.startKnxd();
    rows.push(...(await fn(world)));
  } catch (error) {
    log(`${name} failed: ${error.stack}\n${tails(world)}`);
    rows.push(failed(name, error));
  } finally {
    await world.stop();
  }
}

await section('tunnel', async (world) => {
  await world.startSim(['--interval', '10']);
  const startup = await measureStartup(world, log);
  // Its output goes to a file, as under a service manager, so that its log lines cost what they
  // cost there.
  await world.startApp();
  const bridge = new Bridge(world.appURL);
  await bridge.call('ConnectToRelay', await tokenOf(world.simURL), false);
  try {
    return [...(await measureTunnel(world, bridge, log)), ...startup];
  } finally {
    bridge.close();
  }
});
await section('scale', (world) => measureScale(world, log));
await section('idle', (world) => measureIdle(world, log));
await section('import', (world) => measureImport(world, log));

let micro = [];
try {
  if (wanted('micro')) micro = await measureMicro(log);
} catch (error) {
  log(`micro benchmarks failed: ${error.message}`);
  micro = [{ name: 'micro_bench', ns: 'error', allocs: '—', target: '—', pass: 'FAIL', extra: error.message.split('\n')[0] }];
}

// The monitor's share of each tunnelled frame has a target of its own.
const observe = micro.find((m) => m.name === 'BM_MonitorObserve/tunnelling_request');
if (observe) {
  rows.push(row('telegram monitor, per tunnelling request', Number(observe.ns), { target: 1000, unit: 'ns', digits: 0 }));
}

const after = machine();
const text = [
  `# Performance, ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC`,
  '',
  `${after.nproc} × ${after.cpu}; load average ${before.load} at the start, ${after.load} at the end.`,
  'Release build (RelWithDebInfo), everything on loopback in a private network namespace.',
  '',
  markdown(rows, FIGURE_COLUMNS),
  '',
  markdown(micro, MICRO_COLUMNS),
  '',
].join('\n');
fs.writeFileSync(output, text);
console.log(text);
process.exitCode = [...rows, ...micro].some((r) => r.pass === 'FAIL') ? 1 : 0;
