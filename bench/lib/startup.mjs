// Start-up: from spawning the application to its first bridge answer, several times.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { Bridge } from './bridge.mjs';
import { median, sleep } from './stats.mjs';
import { row } from './table.mjs';

async function once(world, i) {
  const urlFile = path.join(world.dir, `startup-${i}.url`);
  const log = fs.openSync(path.join(world.dir, `startup-${i}.log`), 'w');
  const start = process.hrtime.bigint();
  const child = spawn(process.env.TOVRA_APP, world.appArgs(['--url-file', urlFile]), {
    stdio: ['ignore', log, log],
    env: { ...process.env, ...world.appEnv() },
    cwd: world.dir,
  });
  fs.closeSync(log);
  const exited = new Promise((resolve) => child.on('exit', resolve));
  try {
    for (;;) {
      if (Number(process.hrtime.bigint() - start) / 1e6 > 20000) throw new Error('no bridge answer in 20 s');
      let url = '';
      try {
        url = fs.readFileSync(urlFile, 'utf8').trim();
      } catch {
        // not written yet
      }
      if (url) {
        const bridge = new Bridge(url);
        try {
          await bridge.call('ListActiveBindings');
          return Number(process.hrtime.bigint() - start) / 1e6;
        } catch {
          // listening, not answering yet
        } finally {
          bridge.close();
        }
      }
      await sleep(1);
    }
  } finally {
    child.kill('SIGTERM');
    await exited;
  }
}

export async function measureStartup(world, log, runs = 11) {
  const times = [];
  for (let i = 0; i < runs; i++) times.push(await once(world, i));
  log(`start-up ms: ${times.map((t) => t.toFixed(1)).join(' ')}`);
  return [row(`start-up to first bridge answer, median of ${runs} (ms)`, median(times), { target: 300, unit: 'ms', digits: 1 })];
}
