// The home view in Chromium against the real application, the cloud stand-in and knxd: a PIN
// becomes a working connection card, the languages switch live, errors reach the page, and the
// card's actions end and remove the connection.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  missingBrowser,
  openPage,
  reloadWithTheme,
  screenshot,
  step,
  texts,
  waitForText,
} from './lib/browser.js';
import { eventually } from './lib/processes.js';
import { HOME_ADDRESS, HOME_KNX_PORT, INTERFACE_NAME, PIN, World, missingTools } from './lib/world.js';

const missing = [...missingTools(), ...missingBrowser()];
const RELAY_NAME = 'e2e-relay';

const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains('dark'));

describe('the home view', { skip: missing.length ? `needs ${missing}` : false }, () => {
  const en = texts('en');
  const de = texts('de');
  const world = new World('ui-home');
  let view;
  let page;

  const heading = (t, n) => `${t('connections.activeConnections')} (${n})`;
  const card = () => page.getByTestId('connection-card');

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

  test('a PIN connects: the card shows project, relay and state; the panel lists the interface', () =>
    step(world, view, 'connect', async () => {
      await waitForText(page.getByTestId('connections-heading'), heading(en, 0));
      const button = page.getByTestId('connect-button');
      assert.equal(await button.isDisabled(), true, 'no key, no connect');

      await page.getByTestId('pin-input').fill(PIN);
      assert.equal(await button.isDisabled(), false);
      await page.getByTestId('pin-input').press('Enter');

      await waitForText(card().getByTestId('card-status'), en('bindingItem.connected'));
      assert.equal(await page.getByTestId('pin-input').inputValue(), '', 'the PIN is not kept');
      await waitForText(button, en('connections.connect'));
      await waitForText(page.getByTestId('connections-heading'), heading(en, 1));

      // The card shows what the home's token says, as the application reads it.
      const claims = await world.call('ParseToken', await world.call('GetToken', PIN));
      assert.ok(claims.projectName, JSON.stringify(claims));
      await waitForText(card().getByTestId('card-project'), claims.projectName);
      await waitForText(card().getByTestId('card-relay'), RELAY_NAME);
      const flag = card().getByTestId('card-relay').locator('.fi-at');
      assert.equal(await flag.count(), 1, 'the relay country flag');

      const [binding] = await world.bindings();
      assert.equal(await card().getAttribute('data-binding-id'), binding.id);
      assert.equal((await world.simStatus()).sessions.length, 1);

      await card().getByTestId('card-info-toggle').click();
      await waitForText(card().getByTestId('card-info-toggle'), en('bindingItem.hideInfo'));
      const row = card().getByTestId('server-row').filter({ hasText: `QX ${INTERFACE_NAME}` });
      await waitForText(row, new RegExp(`^QX ${INTERFACE_NAME}`), 'the discovered interface');
      const server = (await world.call('GetBindingDetails', binding.id)).udp_servers.find(
        (s) => s.device_name === `QX ${INTERFACE_NAME}`,
      );
      assert.ok(server?.local_port > 0, JSON.stringify(server));
      assert.deepEqual(await row.first().locator('span').allTextContents(), [
        `QX ${INTERFACE_NAME}`,
        `127.0.0.1:${server.local_port}`,
        '→',
        `${HOME_ADDRESS}:${HOME_KNX_PORT}`,
      ]);
      await waitForText(
        page.getByText(en('bindingItem.discoveredInterfaces')),
        `${en('bindingItem.discoveredInterfaces')} (1)`,
      );

      await page.getByText(en('bindingItem.advancedDetails')).click();
      await screenshot(page, 'home-connected-light');

      // A reload empties the page's store; the application still holds the connection and the
      // dark theme is in place before the card appears again.
      await reloadWithTheme(page, 'dark');
      assert.equal(await isDark(page), true);
      assert.match(await page.getByAltText('Tovra Logo').getAttribute('src'), /logo-light\.svg$/);
      await waitForText(card().getByTestId('card-status'), en('bindingItem.connected'));
      await card().getByTestId('card-info-toggle').click();
      await card().getByTestId('server-row').first().waitFor();
      await page.getByText(en('bindingItem.advancedDetails')).click();
      await screenshot(page, 'home-connected-dark');
      await reloadWithTheme(page, 'light');
      assert.equal(await isDark(page), false);
    }));

  test('German replaces the texts without a reload and stays after one', () =>
    step(world, view, 'german', async () => {
      await waitForText(card().getByTestId('card-status'), en('bindingItem.connected'));
      // A reload would drop this mark.
      await page.evaluate(() => (window.e2eNoReload = true));

      await page.getByTestId('language-button').click();
      await page.getByTestId('language-list').getByRole('option', { name: 'German' }).click();
      await page.getByTestId('language-list').waitFor({ state: 'detached' });

      const german = async () => {
        await waitForText(page.getByTestId('connections-heading'), heading(de, 1));
        await waitForText(card().getByTestId('card-status'), de('bindingItem.connected'));
        await waitForText(card().getByTestId('card-disconnect'), de('bindingItem.disconnect'));
        await waitForText(
          card().getByTestId('card-info-toggle'),
          new RegExp(`^(${de('bindingItem.showInfo')}|${de('bindingItem.hideInfo')})$`),
        );
        await waitForText(page.getByTestId('connect-button'), de('connections.connect'));
        assert.equal(await page.getByTestId('pin-input').getAttribute('placeholder'),
          de('connections.connectionKeyPlaceholder'));
        const settings = page.getByTestId('settings-button');
        assert.equal(await settings.getAttribute('aria-label'), de('settings.title'));
        assert.equal(await page.getByTestId('language-button').locator('.fi-de').count(), 1);
      };
      await german();
      assert.equal(await page.evaluate(() => window.e2eNoReload), true, 'the page was not reloaded');
      assert.notEqual(de('bindingItem.connected'), en('bindingItem.connected'));

      await page.reload();
      assert.equal(await page.evaluate(() => window.e2eNoReload), undefined);
      await german();

      await page.getByTestId('language-button').click();
      await page.getByTestId('language-list').getByRole('option', { name: 'English' }).click();
      await waitForText(card().getByTestId('card-status'), en('bindingItem.connected'));
    }));

  test('a wrong PIN shows the token error and adds nothing', () =>
    step(world, view, 'wrong-pin', async () => {
      await page.getByTestId('pin-input').fill('000000');
      await page.getByTestId('connect-button').click();
      const error = await waitForText(
        page.getByTestId('token-error'),
        /^failed to retrieve token: .*invalid PIN/,
      );
      assert.equal(await page.getByTestId('connection-error').count(), 0, error);
      await waitForText(page.getByTestId('connect-button'), en('connections.connect'));
      assert.equal(await card().count(), 1);
      assert.equal((await world.bindings()).length, 1);
      assert.equal((await world.simStatus()).sessions.length, 1);

      // A blank key asks for a PIN and calls nothing.
      await page.getByTestId('pin-input').fill('   ');
      await page.getByTestId('pin-input').press('Enter');
      await waitForText(page.getByTestId('token-error'), en('homeView.pleaseEnterPin'));
    }));

  test('a relay-ended card offers Remove; Disconnect ends a live one; both cards go', () =>
    step(world, view, 'disconnect', async () => {
      // The relay ends the session: the application keeps the binding for inspection.
      assert.equal((await world.simAdmin('sessions/end-all')).status, 200);
      await waitForText(card().getByTestId('card-status'), en('bindingItem.closedByPeer'));
      await waitForText(card().getByTestId('card-remove'), en('bindingItem.remove'));
      await card().getByTestId('card-remove').click();
      await card().waitFor({ state: 'detached' });
      await waitForText(page.getByTestId('connections-heading'), heading(en, 0));
      assert.deepEqual(await world.bindings(), []);

      // A live connection: Disconnect tells the relay and the card goes at once.
      await page.getByTestId('pin-input').fill(PIN);
      await page.getByTestId('connect-button').click();
      await waitForText(card().getByTestId('card-status'), en('bindingItem.connected'));
      await eventually(async () => (await world.simStatus()).sessions.length === 1, {
        what: 'the new relay session',
      });
      await waitForText(card().getByTestId('card-disconnect'), en('bindingItem.disconnect'));
      await card().getByTestId('card-disconnect').click();
      await card().waitFor({ state: 'detached' });
      await waitForText(page.getByTestId('connections-heading'), heading(en, 0));
      await page.getByText(en('connections.noConnections'), { exact: true }).waitFor();
      await eventually(async () => (await world.simStatus()).sessions.length === 0, {
        what: 'the relay session to close',
      });
      assert.deepEqual(await world.bindings(), []);
      assert.deepEqual(view.errors, [], 'no uncaught errors in the page');
    }));
});
