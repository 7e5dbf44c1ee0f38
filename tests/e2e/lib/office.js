// The office around the application: an HTTP proxy that alone resolves the cloud side's names,
// host names that only one process's /etc/hosts knows, and a certificate for such names.
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { eventually, readOr } from './processes.js';

const SUPPORT = path.resolve(import.meta.dirname, '../../support');
// with_hosts.sh HOSTS COMMAND...: COMMAND with HOSTS as its /etc/hosts.
export const WITH_HOSTS = path.join(SUPPORT, 'with_hosts.sh');

export function hasCommand(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' }).status === 0;
}

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// tinyproxy as tests/support/office_proxy.sh runs it: names resolve (to 127.0.0.1) for the proxy
// only. Gives its URL and what it logged so far.
export async function startOfficeProxy(world, names) {
  const dir = path.join(world.dir, 'proxy');
  fs.mkdirSync(dir, { recursive: true });
  const port = await freePort();
  const entry = world.processes.start('tinyproxy', path.join(SUPPORT, 'office_proxy.sh'), [dir, String(port), ...names]);
  await eventually(() => accepts(port), { what: 'tinyproxy to listen' });
  return { url: `http://127.0.0.1:${port}`, log: () => readOr(entry.log, '') };
}

// A hosts file for WITH_HOSTS that maps each name to address.
export function hostsFile(world, address, names) {
  const file = path.join(world.dir, 'hosts');
  fs.writeFileSync(file, ['127.0.0.1 localhost', ...names.map((name) => `${address} ${name}`), ''].join('\n'));
  return file;
}

// A self-signed certificate for names. Given to the application as its only trust anchor
// (SSL_CERT_FILE), it passes the chain check, so the name check is what decides.
export function certificateFor(world, names) {
  const cert = path.join(world.dir, 'office.crt');
  const key = path.join(world.dir, 'office.key');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '1', '-subj', `/CN=${names[0]}`,
    '-addext', `subjectAltName=${names.map((name) => `DNS:${name}`).join(',')}`,
    '-keyout', key, '-out', cert,
  ], { stdio: 'pipe' });
  return { cert, key };
}
