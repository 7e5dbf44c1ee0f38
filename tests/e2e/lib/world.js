// A whole remote home on this machine: knxd as the home's KNX IP interface, switchboard-sim as
// the cloud side, and the application in browser mode pointed at it. Runs inside the network
// namespace that run.sh made (veth0 = 10.99.0.1 is the home's network).
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { WITH_HOSTS } from './office.js';
import { Processes, eventually, readOr } from './processes.js';

export const HOME_ADDRESS = '10.99.0.1';
export const HOME_KNX_PORT = 13671;
export const INTERFACE_NAME = 'Tovra Test Interface';
export const PIN = '482916';

const APP = process.env.TOVRA_APP;
const SIM = process.env.TOVRA_SIM;

export function missingTools() {
  const missing = [];
  if (!APP || !fs.existsSync(APP)) missing.push('TOVRA_APP');
  if (!SIM || !fs.existsSync(SIM)) missing.push('TOVRA_SIM');
  if (process.env.TOVRA_E2E_NETNS !== '1') missing.push('the network namespace of run.sh');
  return missing;
}

// Each world's folder (logs, keys, the app's state) goes when the test file's process ends: a
// failed test has printed the processes' output by then, and some tests read the files after
// stopping the world.
const worldFolders = new Set();
process.once('exit', () => {
  for (const dir of worldFolders) fs.rmSync(dir, { recursive: true, force: true });
});

export class World {
  constructor(name) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `tovra-e2e-${name}-`));
    worldFolders.add(this.dir);
    this.processes = new Processes(this.dir);
    this.keyFile = path.join(this.dir, 'relay.key');
    fs.writeFileSync(this.keyFile, crypto.randomBytes(32).toString('hex'), { mode: 0o600 });
    this.simPort = 0;
  }

  // ---- the home's KNX IP interface ----

  async startKnxd() {
    const sock = path.join(this.dir, 'home.sock');
    fs.writeFileSync(
      path.join(this.dir, 'home.ini'),
      [
        '[main]',
        'addr = 1.1.250',
        'client-addrs = 1.1.251:4',
        'connections = server,unix,A.dummy',
        `name = ${INTERFACE_NAME}`,
        '[A.dummy]',
        'driver = dummy',
        '[unix]',
        'server = knxd_unix',
        `path = ${sock}`,
        '[server]',
        'server = ets_router',
        'discover = true',
        'tunnel = tunnel',
        `port = ${HOME_KNX_PORT}`,
        'interface = veth0',
        '[tunnel]',
        '',
      ].join('\n'),
    );
    this.knxd = this.processes.start('knxd-home', 'knxd', [path.join(this.dir, 'home.ini')]);
    await eventually(() => fs.existsSync(sock), { what: 'the home knxd socket' });
    this.monitor = this.processes.start('bus-monitor', 'knxtool', ['vbusmonitor1', `local:${sock}`]);
    this.homeSocket = sock;
  }

  busLog() {
    return readOr(this.monitor.log, '');
  }

  // ---- the cloud side ----

  // listen: 127.0.0.1 or [::1].
  async startSim(extra = [], { listen = '127.0.0.1' } = {}) {
    const ready = path.join(this.dir, 'sim.url');
    fs.rmSync(ready, { force: true });
    const args = [
      '--listen', `${listen}:${this.simPort}`,
      '--pin', PIN,
      '--knx', `${HOME_ADDRESS}:${HOME_KNX_PORT}`,
      '--interval', '1',
      '--key-file', this.keyFile,
      '--ready-file', ready,
      ...extra,
    ];
    this.sim = this.processes.start('switchboard-sim', SIM, args);
    const url = await eventually(() => readOr(ready, '').trim(), { what: 'switchboard-sim' });
    this.simURL = url;
    this.simPort = Number(new URL(url).port);
    return url;
  }

  async stopSim() {
    return this.processes.stop(this.sim);
  }

  async simStatus() {
    const response = await fetch(`${this.simURL}/status`);
    return response.json();
  }

  async simAdmin(route) {
    return fetch(`${this.simURL}/admin/${route}`, { method: 'POST' });
  }

  tokenServer(base = this.simURL) {
    return `${base}/api/remote-access/pinwarden/connection-details`;
  }

  // ---- the application ----

  // names: the host names by which the application is told of the token server and the relay
  // (default: the simulator's address).
  appArgs(extra = [], names = {}) {
    const as = (host) => {
      const url = new URL(this.simURL);
      if (host) url.hostname = host;
      return url.origin;
    };
    return [
      '--browser', '--no-open', '--port', '0',
      '--token-server', this.tokenServer(as(names.token)),
      '--switchboard', as(names.relay).replace(/^http/, 'ws'),
      ...extra,
    ];
  }

  appEnv() {
    const home = path.join(this.dir, 'home');
    fs.mkdirSync(home, { recursive: true });
    return { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  }

  // env: more environment; hosts: a hosts file that is the application's own /etc/hosts.
  async startApp(name = 'app', extra = [], { env = {}, hosts, names } = {}) {
    const urlFile = path.join(this.dir, `${name}.url`);
    const args = this.appArgs(['--url-file', urlFile, ...extra], names);
    const [command, commandArgs] = hosts ? [WITH_HOSTS, [hosts, APP, ...args]] : [APP, args];
    const entry = this.processes.start(name, command, commandArgs, {
      env: { ...this.appEnv(), ...env },
    });
    const url = await eventually(() => readOr(urlFile, '').trim(), {
      what: `${name} to serve the interface`,
      timeoutMs: 20000,
    });
    this.app = entry;
    this.appURL = url;
    this.bridgeKey = new URL(url).searchParams.get('key');
    return url;
  }

  // Calls a bound method the way the page does; resolves with its result, throws its error.
  async call(method, ...args) {
    const origin = new URL(this.appURL).origin;
    const response = await fetch(`${origin}/bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Bridge-Key': this.bridgeKey },
      body: JSON.stringify({ method, args }),
    });
    if (!response.ok) throw new Error(`${method}: HTTP ${response.status}`);
    const reply = await response.json();
    if ('error' in reply) throw new Error(reply.error);
    return reply.result;
  }

  async bindings() {
    const list = await this.call('ListActiveBindings');
    return Array.isArray(list) ? list : Object.values(list ?? {});
  }

  // Waits for the one binding of the test to be connected, and gives it.
  async connectedBinding({ timeoutMs = 15000 } = {}) {
    const [binding] = await eventually(
      async () => {
        const list = await this.bindings();
        return list.length === 1 && list[0].connection_state === 'connected' && list;
      },
      { what: 'a connected binding', timeoutMs },
    );
    return binding;
  }

  // Waits for the running local server that stands for the home's interface in a binding.
  // reportedAfter (ms since the epoch): only a server whose interface a report after that moment
  // named, so that it is not taken down as stale right after.
  async interfaceServer(
    bindingID,
    { what = 'the running local server of the interface', timeoutMs = 15000, reportedAfter = 0 } = {},
  ) {
    return eventually(
      async () => {
        const details = await this.call('GetBindingDetails', bindingID);
        return (details.udp_servers ?? []).find(
          (s) =>
            s.device_name === `QX ${INTERFACE_NAME}` &&
            s.is_running &&
            (!reportedAfter || Date.parse(s.last_active) > reportedAfter),
        );
      },
      { what, timeoutMs },
    );
  }

  async connectWithPin(pin = PIN) {
    const token = await this.call('GetToken', pin);
    await this.call('ConnectToRelay', token, false);
    return token;
  }

  async stop() {
    await this.processes.stopAll();
  }

  logs() {
    return this.processes.logs();
  }
}

// Runs fn with a fresh world; on failure the error carries every process's output.
export async function withWorld(name, fn) {
  const world = new World(name);
  try {
    await fn(world);
  } catch (error) {
    error.message += `\n\nprocess output:\n${world.logs()}`;
    throw error;
  } finally {
    await world.stop();
  }
}
