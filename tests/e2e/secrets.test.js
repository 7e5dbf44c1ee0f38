// What must never be written down, and who the application trusts: after a session with a PIN,
// a token, the bridge key and a failed connection, no log line, capture file or other file of
// the run holds any of them; against a relay whose certificate nobody vouches for, the
// secure mode refuses and the insecure mode connects.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { describe, test } from 'node:test';

import { eventually, readOr } from './lib/processes.js';
import { PIN, missingTools, withWorld } from './lib/world.js';

const missing = missingTools();
// Digits no timestamp or port of the run shares by chance once bounded by non-digits.
const SECRET_PIN = '907153';

// Every regular file under dir, recursively.
function filesUnder(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return filesUnder(full);
    return entry.isFile() ? [full] : [];
  });
}

// The secrets found in text: name of each one that occurs.
function leaks(text, secrets) {
  return Object.entries(secrets)
    .filter(([, pattern]) => pattern.test(text))
    .map(([name]) => name);
}

function literal(text) {
  return new RegExp(text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
}

async function connected(world, timeoutMs = 15000) {
  return eventually(
    async () => {
      const list = await world.bindings();
      return list.length >= 1 && list.every((b) => b.connection_state === 'connected') && list;
    },
    { what: 'connected bindings', timeoutMs },
  );
}

// JSON from the relay over https, trusting its self-signed certificate as the test's own client.
function relayJSON(url, body) {
  return new Promise((resolve, reject) => {
    const request = https.request(
      url,
      {
        method: body === undefined ? 'GET' : 'POST',
        rejectUnauthorized: false,
        headers: { 'Content-Type': 'application/json' },
      },
      (response) => {
        let text = '';
        response.on('data', (d) => (text += d));
        response.on('end', () =>
          response.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${response.statusCode}: ${text}`)),
        );
      },
    );
    request.on('error', reject);
    request.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

describe('secrets', { skip: missing.length ? `needs ${missing}` : false }, () => {
  test('no log line or file of the run holds the PIN, the token or the bridge key', async () => {
    await withWorld('secrets', async (world) => {
      await world.startKnxd();
      await world.startSim(['--pin', SECRET_PIN]);
      await world.startApp();
      await world.call('StartLogging');
      assert.equal(await world.call('IsLoggingActive'), true);

      const token = await world.call('GetToken', SECRET_PIN);
      assert.equal(token.split('.').length, 3, 'a signed token');
      await world.call('ConnectToRelay', token, false);
      await connected(world);
      // The local API's way in with the same PIN, and a refused token with a forged signature.
      // Tokens are stamped to the second, and a token of the same home no newer than the
      // connected one is refused: let the clock move on first.
      await new Promise((r) => setTimeout(r, 1100));
      const viaAPI = await fetch('http://127.0.0.1:8589/api/pin', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ pin: SECRET_PIN }),
      });
      assert.equal(viaAPI.status, 200);
      const [waiting] = await eventually(async () => {
        const list = await world.call('GetPendingConnections');
        return list.length === 1 && list;
      }, { what: 'the PIN the local API took to wait for an answer' });
      await world.call('ConfirmPendingConnection', waiting.id, true);
      const [head, payload, signature] = token.split('.');
      const forged = `${head}.${payload}.${signature.slice(0, -4)}AAAA`;
      await world.call('ConnectToRelay', forged, false).catch(() => {});
      await assert.rejects(world.call('GetToken', '000000'));
      await new Promise((r) => setTimeout(r, 2000));

      fs.mkdirSync(path.join(world.dir, 'home', 'Downloads'), { recursive: true });
      const capture = await world.call('GetLogFilePath');
      assert.ok(capture && fs.existsSync(capture), `the capture file exists: ${capture}`);
      await world.call('SaveLogsToDownloads');
      const memory = await world.call('GetLogs');
      await world.stop();

      const secrets = {
        PIN: new RegExp(`(?<![0-9])${SECRET_PIN}(?![0-9])`),
        token: literal(token),
        'token signature': literal(signature),
        'forged signature': literal(forged.split('.')[2]),
        'bridge key': literal(world.bridgeKey),
      };
      // The URL file is how the test learns the bridge key; the relay stand-in announces its PIN.
      const own = new Set([path.join(world.dir, 'app.url'), path.join(world.dir, 'switchboard-sim.log')]);
      const files = [...filesUnder(world.dir), capture].filter((f) => !own.has(f));
      const downloads = filesUnder(path.join(world.dir, 'home', 'Downloads'));
      assert.ok(downloads.length >= 1, 'the saved capture is in Downloads');
      assert.ok(files.some((f) => f.endsWith('app.log')), 'the application output is searched');
      const captured = fs.readFileSync(capture, 'utf8');
      // Next to the executable when its folder is writable: not left behind.
      fs.rmSync(capture);
      assert.match(captured, /ConnectToRelay: Insecure mode is set to false/, 'the capture holds the session');
      const found = files
        .map((f) => ({ f, names: leaks(f === capture ? captured : fs.readFileSync(f, 'latin1'), secrets) }))
        .filter(({ names }) => names.length);
      assert.deepEqual(found, [], 'no file holds a secret');
      assert.deepEqual(leaks(JSON.stringify(memory), secrets), [], 'the logs the page shows hold no secret');
      const simOutput = fs.readFileSync(path.join(world.dir, 'switchboard-sim.log'), 'utf8');
      assert.deepEqual(leaks(simOutput, { token: secrets.token, 'bridge key': secrets['bridge key'] }), []);
      // The search would see them: the application did log its work.
      assert.match(fs.readFileSync(path.join(world.dir, 'app.log'), 'utf8'), /Successfully connected to relay/);
    });
  });

  // Skipping the certificate check is a developer's switch: it takes effect in debug mode only.
  for (const { insecure, debug, outcome } of [
    { insecure: false, debug: false, outcome: 'never connects and says why' },
    { insecure: true, debug: false, outcome: 'never connects and says why' },
    { insecure: true, debug: true, outcome: 'connects' },
  ]) {
    const mode = insecure ? `insecure mode${debug ? ' in debug mode' : ''}` : 'secure mode';
    test(`against a self-signed relay the ${mode} ${outcome}`, async () => {
      await withWorld(`tls-${insecure}-${debug}`, async (world) => {
        if (debug) fs.writeFileSync(path.join(world.dir, 'debugtovraorvelle.txt'), '');
        await world.startSim(['--tls']);
        assert.match(world.simURL, /^https:/);
        await world.startApp();
        const { token } = await relayJSON(world.tokenServer(), { PIN });
        await world.call('ConnectToRelay', token, insecure);
        const sessions = async () => (await relayJSON(`${world.simURL}/status`)).sessions;
        if (insecure && debug) {
          await connected(world);
          assert.equal((await sessions()).length, 1);
          assert.match(readOr(world.app.log, ''), /WARNING: Using insecure mode/);
          const [binding] = await world.bindings();
          assert.equal(binding.insecure_skip_verify, true, 'the card can warn');
          return;
        }
        const reason = await eventually(
          () => /"error":"([^"]*certificate[^"]*)"/i.exec(readOr(world.app.log, ''))?.[1],
          { what: 'the refused certificate in the log' },
        );
        console.log(`${mode}: ${reason}`);
        if (insecure) {
          assert.match(readOr(world.app.log, ''), /Insecure mode ignored: certificate checks can only be skipped in debug mode/);
        }
        await new Promise((r) => setTimeout(r, 3000));
        assert.equal((await sessions()).length, 0, 'no session at the relay');
        const [binding] = await world.bindings();
        assert.notEqual(binding.connection_state, 'connected');
        assert.equal(binding.is_connected, false);
        assert.equal(binding.insecure_skip_verify, false);
      });
    });
  }

  test('the PIN of the command line is not left readable in the process list', { skip: process.platform !== 'linux' }, async () => {
    await withWorld('cmdline', async (world) => {
      await world.startKnxd();
      await world.startSim(['--pin', SECRET_PIN]);
      await world.startApp('app', ['--pin', SECRET_PIN]);
      await connected(world);
      const cmdline = fs.readFileSync(`/proc/${world.app.child.pid}/cmdline`, 'latin1').split('\0');
      assert.ok(cmdline.includes('--pin'), cmdline.join(' '));
      assert.deepEqual(leaks(cmdline.join(' '), { PIN: literal(SECRET_PIN) }), [], cmdline.join(' '));
    });
  });
});
