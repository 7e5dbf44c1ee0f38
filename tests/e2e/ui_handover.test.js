// A PIN handed over by a second copy of the application, in Chromium against the real chain: the
// open page asks first, showing the home the PIN names, and connects only on Connect; it shows
// the new connection as soon as the application has it, without a reload, and a reloaded page
// shows the same card from what the application reports. Cancel forgets the PIN.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { missingBrowser, openPage, screenshot, step, texts, waitForText } from './lib/browser.js';
import { eventually } from './lib/processes.js';
import { PIN, World, missingTools } from './lib/world.js';

const missing = [...missingTools(), ...missingBrowser()];
const RELAY_NAME = 'e2e-handover-relay';
// From the moment the application holds the connection; its events come within half a second.
const SHOWN_WITHIN_MS = 5000;

describe('a PIN handed over by a second copy', { skip: missing.length ? `needs ${missing}` : false }, () => {
  const en = texts('en');
  const world = new World('ui-handover');
  let view;
  let page;

  const card = () => page.getByTestId('connection-card');
  const dialog = () => page.getByTestId('pending-connection-dialog');
  const handOver = async (pinArgs) => {
    const second = await world.processes.run(process.env.TOVRA_APP, world.appArgs(pinArgs), {
      env: world.appEnv(),
      timeoutMs: 20000,
    });
    assert.equal(second.code, 0, second.output);
  };
  // What the dialog shows of the waiting home, as texts.
  const dialogLines = async () => {
    const text = async (id) => (await dialog().getByTestId(id).textContent()).trim();
    return {
      source: await text('pending-source'),
      project: await text('pending-project'),
      device: await text('pending-device'),
      relay: await text('pending-relay'),
    };
  };
  const connectedCard = () => card().getByTestId('card-status').getByText(en('bindingItem.connected'), { exact: true });

  // What the card shows of the token, as texts.
  const cardLines = async () => ({
    project: (await card().getByTestId('card-project').textContent()).trim(),
    user: (await card().getByTestId('card-user').textContent()).trim(),
    validUntil: (await card().getByTestId('card-valid-until').textContent()).trim(),
    relay: (await card().getByTestId('card-relay').textContent()).trim(),
    flags: await card().getByTestId('card-relay').locator('.fi-at').count(),
  });

  before(async () => {
    await step(world, { page: null, console: [] }, 'start', async () => {
      await world.startKnxd();
      await world.startSim(['--relay-name', RELAY_NAME, '--country', 'AT']);
      await world.startApp();
      view = await openPage(world);
      page = view.page;
    });
  });

  after(async () => {
    await view?.close();
    await world.stop();
  });

  test('the page asks first; the card appears after Connect without a reload and survives one', () =>
    step(world, view, 'handover', async () => {
      await waitForText(page.getByTestId('connections-heading'), `${en('connections.activeConnections')} (0)`);
      await page.getByText(en('connections.noConnections'), { exact: true }).waitFor();
      await screenshot(page, 'handover-before');
      // A reload would drop this mark.
      await page.evaluate(() => (window.e2eNoReload = true));

      await handOver(['--pin', PIN]);
      // Nothing connects until the user says so: the dialog names the home from the token.
      await dialog().waitFor({ timeout: SHOWN_WITHIN_MS });
      const [waiting, ...more] = await world.call('GetPendingConnections');
      assert.deepEqual(more, []);
      assert.equal(waiting.source, 'handover');
      assert.ok(waiting.project && waiting.device, JSON.stringify(waiting));
      assert.deepEqual(await dialogLines(), {
        source: en('pendingConnection.fromHandover'),
        project: waiting.project,
        device: waiting.device,
        relay: RELAY_NAME,
      });
      assert.deepEqual(await world.bindings(), [], 'not connected before the answer');
      assert.equal((await world.simStatus()).sessions.length, 0);
      await screenshot(page, 'handover-asks');
      await dialog().getByTestId('pending-connect').click();
      await dialog().waitFor({ state: 'hidden' });

      const binding = await eventually(
        async () => (await world.bindings()).find((b) => b.connection_state === 'connected'),
        { what: 'the handed-over connection', timeoutMs: 20000 },
      );
      await connectedCard().waitFor({ timeout: SHOWN_WITHIN_MS });
      assert.equal(await page.evaluate(() => window.e2eNoReload), true, 'the page was not reloaded');
      assert.equal(await card().getAttribute('data-binding-id'), binding.id);
      await waitForText(page.getByTestId('connections-heading'), `${en('connections.activeConnections')} (1)`);

      // The page never read this token: everything comes from the application's report, which
      // must say what the token says.
      const claims = await world.call('ParseToken', await world.call('GetToken', PIN));
      const userLine = `${claims.userFirstName} ${claims.userLastName} (${claims.userEmail})`;
      assert.match(userLine, /^Sim \S+ \(\S+@\S+\)$/, JSON.stringify(claims));
      assert.ok(binding.project_name, JSON.stringify(binding));
      const validUntil = await page.evaluate((at) => new Date(at).toLocaleString('en'), binding.expires_at);
      const expected = { project: binding.project_name, user: userLine, validUntil, relay: RELAY_NAME, flags: 1 };
      assert.deepEqual(await cardLines(), expected);
      await screenshot(page, 'handover-after');

      await page.reload();
      await connectedCard().waitFor();
      assert.equal(await page.evaluate(() => window.e2eNoReload), undefined);
      assert.deepEqual(await cardLines(), expected);
      assert.deepEqual(view.errors, [], 'no uncaught errors in the page');
    }));

  test('Cancel forgets a PIN handed over from a link', () =>
    step(world, view, 'handover-cancel', async () => {
      const before = (await world.bindings()).map((b) => b.id);
      await handOver([`tovra-remote-access://connect?pin=${PIN}`]);
      await dialog().waitFor({ timeout: SHOWN_WITHIN_MS });
      assert.equal((await dialogLines()).relay, RELAY_NAME);
      await dialog().getByTestId('pending-cancel').click();
      await dialog().waitFor({ state: 'hidden' });
      assert.deepEqual(await world.call('GetPendingConnections'), []);
      assert.deepEqual((await world.bindings()).map((b) => b.id), before, 'no new connection');
      assert.deepEqual(view.errors, [], 'no uncaught errors in the page');
    }));
});
