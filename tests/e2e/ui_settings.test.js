// The compatibility dialog, the latency diagram, the settings view and the log viewer in
// Chromium against the real application and the cloud stand-in.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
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
import { PIN, World, missingTools } from './lib/world.js';

const missing = [...missingTools(), ...missingBrowser()];
const skip = missing.length ? `needs ${missing}` : false;
const en = texts('en');

const GREEN = 'rgb(76, 175, 80)';
const LATENCY = /^\d+(\.\d\d)? (μs|ms|s)$/;

// The milliseconds of a latency as the page writes it ("850 μs", "12.50 ms", "1.20 s").
function millisecondsOf(text) {
  const [, value, unit] = /^([\d.]+) (μs|ms|s)$/.exec(text);
  return Number(value) * { μs: 0.001, ms: 1, s: 1000 }[unit];
}

// A table text with its {name} placeholders filled the way the page's translation does.
function fill(text, params = {}) {
  return text.replace(/\{(\w+)\}/g, (_, name) => String(params[name]));
}

function useWorld(name, prepare) {
  const world = new World(name);
  const shared = { world, view: null, page: null };
  before(() =>
    step(world, { page: null, console: [] }, `${name}-start`, async () => {
      await prepare(world);
      shared.view = await openPage(world);
      shared.page = shared.view.page;
    }),
  );
  after(async () => {
    await shared.view?.close();
    await world.stop();
  });
  return shared;
}

const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains('dark'));

describe('the compatibility dialog and the latency diagram', { skip }, () => {
  const shared = useWorld('ui-dialog', async (world) => {
    // The home's interface: the relay reports the home's own link from its searches.
    await world.startKnxd();
    await world.startSim(['--device-protocol-version', '2']);
    await world.startApp();
  });

  async function submitPin(page) {
    await page.getByTestId('pin-input').fill(PIN);
    await page.getByTestId('connect-button').click();
    await page.getByTestId('version-modal').waitFor();
    // While the dialog decides, the attempt is still running.
    await waitForText(page.getByTestId('connect-button'), en('connections.connecting'));
    assert.equal(await page.getByTestId('connect-button').isDisabled(), true);
  }

  async function record(world) {
    return world.call('CheckVersionCompatibility', await world.call('GetToken', PIN));
  }

  test('a protocol mismatch explains itself and offers no way to continue', () =>
    step(shared.world, shared.view, 'protocol', async () => {
      const { world, page } = shared;
      const r = await record(world);
      assert.equal(r.protocolMismatch, true, JSON.stringify(r));

      await submitPin(page);
      const modal = page.getByTestId('version-modal');
      await waitForText(page.getByRole('dialog').locator('h3'), en('versionModal.protocolMismatch'));
      const description = r.warningKey
        ? fill(en(r.warningKey), r.warningParams)
        : r.warning || en('versionModal.protocolMismatchDesc');
      await waitForText(page.getByTestId('version-modal-description'), description);
      await waitForText(
        page.getByTestId('version-modal-recommendation'),
        fill(en(r.recommendationKey), r.recommendationParams),
      );
      assert.match(await page.getByTestId('version-modal-recommendation').textContent(), /\d/);
      assert.equal(await page.getByTestId('version-modal-continue').count(), 0);

      await page.keyboard.press('Escape');
      await page.waitForTimeout(400);
      assert.equal(await modal.isVisible(), true, 'Escape leaves the dialog open');
      await screenshot(page, 'dialog-protocol-light');

      await page.getByTestId('version-modal-cancel').click();
      await modal.waitFor({ state: 'detached' });
      await waitForText(page.getByTestId('connect-button'), en('connections.connect'));
      assert.deepEqual(await world.bindings(), []);
      assert.equal((await world.simStatus()).sessions.length, 0);
    }));

  test('a home of another major version asks first; Continue Anyway connects', () =>
    step(shared.world, shared.view, 'major', async () => {
      const { world, page } = shared;
      await world.stopSim();
      await world.startSim(['--device-version', '2.0']);
      const r = await record(world);
      assert.equal(r.majorVersionMatch, false, JSON.stringify(r));
      assert.equal(r.protocolMismatch, false);

      await submitPin(page);
      const modal = page.getByTestId('version-modal');
      await waitForText(page.getByRole('dialog').locator('h3'), en('versionModal.newerHomeVersion'));
      const description = await waitForText(
        page.getByTestId('version-modal-description'),
        r.warningKey
          ? fill(en(r.warningKey), r.warningParams)
          : r.warning || en('versionModal.newerHomeVersionDesc'),
      );
      assert.match(description, /\b2\.0\b/, 'the description names the home version');
      await page.getByText(en('versionModal.downloadUpdate'), { exact: true }).waitFor();
      await waitForText(page.getByTestId('version-modal-continue'), en('versionModal.continueAnyway'));

      // Neither Escape nor the backdrop closes it.
      await page.keyboard.press('Escape');
      await page.mouse.click(5, 5);
      await page.waitForTimeout(400);
      assert.equal(await modal.isVisible(), true);
      await screenshot(page, 'dialog-newer-light');
      await page.getByTestId('version-modal-cancel').click();
      await modal.waitFor({ state: 'detached' });
      assert.equal((await world.simStatus()).sessions.length, 0, 'cancel connects nothing');

      await reloadWithTheme(page, 'dark');
      await submitPin(page);
      await page.waitForTimeout(400);
      assert.equal(
        await page.getByTestId('modal-panel').evaluate((el) => getComputedStyle(el).backgroundColor),
        'rgb(42, 42, 42)',
      );
      await screenshot(page, 'dialog-newer-dark');

      await page.getByTestId('version-modal-continue').click();
      await modal.waitFor({ state: 'detached' });
      await waitForText(
        page.getByTestId('connection-card').getByTestId('card-status'),
        en('bindingItem.connected'),
      );
      assert.equal((await world.simStatus()).sessions.length, 1);
      await reloadWithTheme(page, 'light');
    }));

  test('the latency diagram shows both links green and a round trip', () =>
    step(shared.world, shared.view, 'latency', async () => {
      const { page } = shared;
      const card = page.getByTestId('connection-card');
      await card.getByTestId('card-info-toggle').click();
      const diagram = card.getByTestId('latency-visualization');
      await diagram.getByText(en('latencyVisualization.technicalDetails')).click();
      for (const role of ['user', 'device']) {
        await waitForText(
          diagram.getByText(`${en('latencyVisualization.role')} ${role},`),
          new RegExp(
            `^${en('latencyVisualization.role')} ${role}, ${en('latencyVisualization.lastSeen')} `,
          ),
        );
      }
      const [binding] = await shared.world.bindings();
      const records = JSON.stringify(await shared.world.call('GetLatencyInfo', binding.id));
      for (const link of ['link-user', 'link-device']) {
        await waitForText(
          diagram.getByTestId(link),
          LATENCY,
          `${link} with a latency; the relay's table: ${records}`,
        );
        assert.equal(await diagram.getByTestId(link).evaluate((el) => el.style.backgroundColor), GREEN);
      }
      await waitForText(diagram.getByTestId('round-trip'), LATENCY, 'a round-trip time');
      const trip = diagram.getByTestId('round-trip');
      const [tripColor, tripText] = await trip.evaluate((el) => [getComputedStyle(el).color, el.textContent.trim()]);
      // Green below 200 ms, as on a quiet loopback; a loaded machine measures more (117 ms a link
      // under ThreadSanitizer), and then the colour must say so.
      if (millisecondsOf(tripText) < 200) assert.equal(tripColor, GREEN, tripText);
      else assert.notEqual(tripColor, GREEN, tripText);
      await screenshot(page, 'latency-light');
      assert.deepEqual(shared.view.errors, []);
    }));
});

describe('the settings view and the log viewer', { skip }, () => {
  // Angle brackets in a name that the application writes into its own log lines.
  const RELAY_NAME = '<b>e2e</b>-relay';
  const shared = useWorld('ui-settings', async (world) => {
    fs.writeFileSync(path.join(world.dir, 'debugtovraorvelle.txt'), '');
    await world.startSim(['--relay-name', RELAY_NAME]);
    await world.startApp();
    await world.connectWithPin();
  });

  test('the dark theme applies at once and survives a reload', () =>
    step(shared.world, shared.view, 'theme', async () => {
      const { world, page } = shared;
      await page.getByTestId('settings-button').click();
      await page.getByTestId('settings-view').waitFor();
      await waitForText(page.getByTestId('app-version'), await world.call('GetApplicationVersion'));
      await waitForText(page.getByTestId('theme-button'), en('themes.light'));
      await page.getByTestId('theme-button').click();
      await page.getByTestId('theme-option-dark').click();
      assert.equal(await isDark(page), true);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      await waitForText(page.getByTestId('theme-button'), en('themes.dark'));
      await screenshot(page, 'settings-dark');

      await page.reload();
      await page.getByTestId('settings-view').waitFor();
      assert.equal(await isDark(page), true);
      await waitForText(page.getByTestId('theme-button'), en('themes.dark'));

      await page.getByTestId('theme-button').click();
      await page.getByTestId('theme-option-light').click();
      assert.equal(await isDark(page), false);
      await screenshot(page, 'settings-light');
    }));

  test('a log capture records the page and is copied into Downloads', () =>
    step(shared.world, shared.view, 'capture', async () => {
      const { world, page } = shared;
      const downloads = path.join(world.dir, 'home', 'Downloads');
      fs.mkdirSync(downloads, { recursive: true });
      const state = page.getByTestId('logging-state');
      const toggle = page.getByTestId('logging-toggle');
      await waitForText(state, en('settings.loggingInactive'));
      assert.equal(await page.getByTestId('save-logs').isDisabled(), true, 'nothing to save yet');

      await toggle.click();
      await waitForText(state, en('settings.loggingActive'));
      await waitForText(toggle, en('settings.stopLogging'));
      const line = `e2e capture line ${Date.now()}`;
      await page.evaluate((text) => console.warn(text), line);
      // The page's line travels as an event to the capture: save once it is there.
      const capture = await shared.world.call('GetLogFilePath');
      await eventually(() => fs.readFileSync(capture, 'utf8').includes(line), {
        what: 'the page line in the running capture',
      });

      await page.getByTestId('save-logs').click();
      const saved = await eventually(
        () => {
          const names = fs.readdirSync(downloads).filter((n) => /^tovra-remote-access-.+\.log$/.test(n));
          return names.length === 1 && path.join(downloads, names[0]);
        },
        { what: 'the saved log in Downloads' },
      );
      assert.ok(fs.readFileSync(saved, 'utf8').includes(line), 'the page line is in the saved copy');

      await toggle.click();
      await waitForText(state, en('settings.loggingInactive'));
      assert.equal(await page.getByTestId('save-logs').isDisabled(), true);
      removeCaptureFiles(line);
    }));

  test('the log viewer lists back-end lines as text, filters them and jumps with goto>', () =>
    step(shared.world, shared.view, 'log-viewer', async () => {
      const { page } = shared;
      await page.getByTestId('logo').click();
      await openLogViewer(page);
      const entries = page.getByTestId('log-entry');
      const relayLine = entries.filter({ hasText: `Using relay: ${RELAY_NAME}` });
      // Standard-logger lines keep their date, time and source-file prefix.
      await waitForText(
        relayLine.getByTestId('log-message'),
        /^\d{4}\/\d\d\/\d\d .*: Using relay: <b>e2e<\/b>-relay$/,
      );
      assert.equal(await relayLine.first().locator('b').count(), 0, 'markup is shown, not applied');
      assert.match(await relayLine.first().textContent(), /BACKEND/);

      await page.evaluate(() => console.info('e2e page line <i>kept</i>'));
      const pageLine = entries.filter({ hasText: 'e2e page line' });
      await waitForText(pageLine.getByTestId('log-message'), 'e2e page line <i>kept</i>');
      assert.match(await pageLine.first().textContent(), /CONSOLE/);

      const filter = (label) => page.getByTestId('log-viewer').getByLabel(label, { exact: true });
      await filter('Browser Console').uncheck();
      await pageLine.first().waitFor({ state: 'detached' });
      assert.equal(await relayLine.count(), 1);
      await filter('Browser Console').check();
      await filter('Backend Logs').uncheck();
      await relayLine.first().waitFor({ state: 'detached' });
      assert.equal(await pageLine.count(), 1);
      await filter('Backend Logs').check();
      await relayLine.first().waitFor();

      const search = page.getByTestId('log-search');
      const status = page.getByTestId('log-search-status');
      await search.fill('Using relay');
      await waitForText(status, /^\d+ results?$/);
      const count = Number((await status.textContent()).trim().split(' ')[0]);
      assert.equal(await entries.count(), count);
      assert.ok(count >= 1);
      assert.equal(await relayLine.first().locator('mark').first().textContent(), 'Using relay');

      const target = Number(await relayLine.first().getAttribute('data-counter'));
      await search.fill(`goto>${target}`);
      await waitForText(status, `Navigated to log #${target} - showing all logs for context`);
      assert.ok((await entries.count()) > count, 'goto shows every entry');
      const jumped = page.locator(`[data-testid=log-entry][data-counter="${target}"]`);
      assert.match(await jumped.getAttribute('class'), /log-highlight/);
      await search.fill('goto>987654');
      await waitForText(status, 'Log #987654 not found');
      await page.getByTestId('log-search-clear').click();
      assert.equal(await status.count(), 0);
      await screenshot(page, 'log-viewer-light', { fullPage: false });

      await reloadWithTheme(page, 'dark');
      await openLogViewer(page);
      await relayLine.first().waitFor();
      await screenshot(page, 'log-viewer-dark', { fullPage: false });
      await reloadWithTheme(page, 'light');
      assert.deepEqual(shared.view.errors, []);
    }));
});

async function openLogViewer(page) {
  await page.getByTestId('debug-section').getByText('Debug Options').click();
  await page.getByTestId('toggle-log-viewer').click();
  await page.getByTestId('log-overlay').waitFor();
}

// The capture file lies next to the executable; this test's own one goes again.
function removeCaptureFiles(line) {
  const dir = path.dirname(process.env.TOVRA_APP);
  for (const name of fs.readdirSync(dir)) {
    if (!/^tovra-remote-access-.+\.log$/.test(name)) continue;
    const file = path.join(dir, name);
    if (fs.readFileSync(file, 'utf8').includes(line)) fs.rmSync(file);
  }
}
