// A tunnelling client on this machine: a knxd whose ipt driver tunnels to one of the
// application's local servers, and knxtool talking to that knxd through a unix socket.
import fs from 'node:fs';
import path from 'node:path';

import { eventually } from './processes.js';

// Starts the client tunnelling to 127.0.0.1:port; gives the socket for knxtool. Each client
// has addresses of its own: the home's knxd drops a telegram whose source it already knows on
// another connection.
export async function startTunnelClient(world, name, port, line) {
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

// Writes to the group until the home's bus monitor has seen it: the tunnel may still be coming
// up when the first write goes out. bytes: the hex bytes of a long value (knxtool groupwrite);
// without them, the small value 1 (groupswrite).
export async function groupWriteArrives(world, sock, group, bytes = null) {
  const args = bytes ? ['groupwrite', `local:${sock}`, group, ...bytes] : ['groupswrite', `local:${sock}`, group, '1'];
  await eventually(
    async () => {
      await world.processes.run('knxtool', args, { timeoutMs: 5000 });
      return world.busLog().includes(group);
    },
    { what: `the write to ${group} on the home's bus`, timeoutMs: 30000, intervalMs: 1000 },
  );
}
