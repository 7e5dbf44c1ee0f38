// The cloud side by name, as an office reaches it: through the office's HTTP proxy, which alone
// resolves the names, over plain (debug mode only) and over checked TLS connections; and by names
// that resolve to IPv6 only (plain, debug mode only). Each way ends with a real tunnelling client writing to the home's bus.
import assert from 'node:assert/strict';
import dns from 'node:dns/promises';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { certificateFor, hasCommand, hostsFile, startOfficeProxy } from './lib/office.js';
import { groupWriteArrives, startTunnelClient } from './lib/tunnel.js';
import { PIN, missingTools, withWorld } from './lib/world.js';

const missing = missingTools();
const OFFICE_NAMES = { token: 'token.office.test', relay: 'relay.office.test' };
const IPV6_NAMES = { token: 'token6.test', relay: 'relay6.test' };

// The relay URL a token announces.
function relayOf(token) {
  return JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString()).relay.API;
}

// Only the proxy resolves the names: the application and this test know neither.
function throughProxy(variable, tls) {
  return async (world) => {
    const proxy = await startOfficeProxy(world, Object.values(OFFICE_NAMES));
    const env = { [variable]: proxy.url };
    const sim = ['--relay-host', OFFICE_NAMES.relay];
    if (tls) {
      const { cert, key } = certificateFor(world, Object.values(OFFICE_NAMES));
      sim.push('--cert', cert, '--cert-key', key);
      env.SSL_CERT_FILE = cert;
    }
    return {
      sim,
      app: { env, names: OFFICE_NAMES },
      async proves() {
        for (const name of Object.values(OFFICE_NAMES)) {
          assert.match(proxy.log(), new RegExp(`CONNECT ${name.replaceAll('.', '\\.')}:${world.simPort} `));
          await assert.rejects(dns.lookup(name), `${name} resolves only for the proxy`);
        }
      },
    };
  };
}

const WAYS = [
  {
    id: 'proxy-http',
    way: 'through the office proxy of HTTP_PROXY, over http and ws',
    needs: ['tinyproxy'],
    scheme: 'ws',
    setUp: throughProxy('HTTP_PROXY', false),
  },
  {
    id: 'proxy-https',
    way: 'through the office proxy of HTTPS_PROXY, over https and wss checked for the names',
    needs: ['tinyproxy', 'openssl'],
    scheme: 'wss',
    setUp: throughProxy('HTTPS_PROXY', true),
  },
  {
    id: 'ipv6',
    way: 'by names that resolve to ::1 only, with the cloud side listening on [::1] only',
    needs: [],
    scheme: 'ws',
    setUp: async (world) => ({
      sim: ['--relay-host', IPV6_NAMES.relay],
      listen: '[::1]',
      app: { hosts: hostsFile(world, '::1', Object.values(IPV6_NAMES)), names: IPV6_NAMES },
      async proves() {
        assert.match(world.simURL, /^http:\/\/\[::1\]:/);
        assert.equal((await world.simStatus()).sessions.length, 1, 'one relay session over IPv6');
      },
    }),
  },
];

describe('reaching the cloud side by name', { skip: missing.length ? `needs ${missing}` : false }, () => {
  for (const { id, way, needs, scheme, setUp } of WAYS) {
    const absent = needs.filter((tool) => !hasCommand(tool));
    const skip = absent.length ? `needs ${absent}` : false;
    test(`a PIN connects and a tool tunnels to the home's bus ${way}`, { skip }, async () => {
      await withWorld(`office-${id}`, async (world) => {
        await world.startKnxd();
        const office = await setUp(world);
        await world.startSim(office.sim, { listen: office.listen });
        await world.startApp('app', [], office.app);
        if (scheme === 'ws') {
          // Clear text to a name leaves the machine as far as the application can tell: only a
          // developer in debug mode may use it.
          await assert.rejects(world.call('GetToken', PIN), /the token server address http:\/\/\S+ is not encrypted/);
          fs.writeFileSync(path.join(world.dir, 'debugtovraorvelle.txt'), '');
        }

        const token = await world.connectWithPin();
        assert.equal(relayOf(token), `${scheme}://${office.app.names.relay}:${world.simPort}`);
        const binding = await world.connectedBinding({ timeoutMs: 30000 });
        assert.equal(binding.unencrypted, scheme === 'ws', 'the card warns of clear text');
        const server = await world.interfaceServer(binding.id);
        const tool = await startTunnelClient(world, 'tool', server.local_port, 15);
        await groupWriteArrives(world, tool, '1/2/3');

        await office.proves();
      });
    });
  }
});
