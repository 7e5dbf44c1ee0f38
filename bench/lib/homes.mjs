// Several homes behind one application: one switchboard-sim per home (each is a device of its
// own, and the application keeps one connection per device), all searching the one knxd.
import fs from 'node:fs';
import path from 'node:path';

import { eventually, readOr } from '../../tests/e2e/lib/processes.js';
import { HOME_ADDRESS, HOME_KNX_PORT, PIN } from '../../tests/e2e/lib/world.js';

// Starts count sims side by side so that their search rounds line up; resolves with their URLs.
export async function startHomes(world, count, extra = []) {
  const started = [];
  for (let i = 0; i < count; i++) {
    const ready = path.join(world.dir, `home-${i}.url`);
    fs.rmSync(ready, { force: true });
    world.processes.start(`home-${i}`, process.env.TOVRA_SIM, [
      '--listen', '127.0.0.1:0',
      '--pin', PIN,
      '--knx', `${HOME_ADDRESS}:${HOME_KNX_PORT}`,
      '--key-file', world.keyFile,
      '--ready-file', ready,
      ...extra,
    ]);
    started.push(ready);
  }
  return Promise.all(
    started.map((ready, i) =>
      eventually(() => readOr(ready, '').trim(), { what: `home ${i}`, timeoutMs: 30000, intervalMs: 20 }),
    ),
  );
}

// The home's token, straight from its token server, as the application would get it by PIN.
export async function tokenOf(homeURL) {
  const response = await fetch(`${homeURL}/api/remote-access/pinwarden/connection-details`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ PIN }),
  });
  if (!response.ok) throw new Error(`token from ${homeURL}: HTTP ${response.status}`);
  return (await response.json()).token;
}
