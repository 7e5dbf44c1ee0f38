// The hop floor: two forwarders of our own (bench/hop_forwarder) with one TCP connection between
// them, on the path a tunnel through the application takes: tool → UDP → forwarder → TCP →
// forwarder → UDP → the home's interface. What the application adds beyond these hops is its own.
import path from 'node:path';

import { eventually, readOr } from '../../tests/e2e/lib/processes.js';
import { HOME_ADDRESS, HOME_KNX_PORT } from '../../tests/e2e/lib/world.js';

async function startForwarder(world, side, peer) {
  const ready = path.join(world.dir, `hop-${side}.port`);
  const entry = world.processes.start(`hop-${side}`, process.env.TOVRA_HOP_FORWARDER, [side, '127.0.0.1', peer, ready]);
  const port = await eventually(() => readOr(ready, '').trim(), { what: `the ${side} side of the hop floor` });
  return { port, pid: entry.child.pid };
}

// Starts both forwarders; resolves with the tool's target and their process ids.
export async function startHopFloor(world) {
  const home = await startForwarder(world, 'home', `${HOME_ADDRESS}:${HOME_KNX_PORT}`);
  const tool = await startForwarder(world, 'tool', `127.0.0.1:${home.port}`);
  return { target: `127.0.0.1:${tool.port}`, pids: [tool.pid, home.pid] };
}
