// The bus monitor in Chromium against the real application, the cloud stand-in and knxd: a
// tunnelling client's group writes show in the connection's monitor beside the tunnel's
// counters, the filter picks them apart, the CSV export holds exactly the rows shown, and an
// imported ETS export names the group addresses and decodes the values written to them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { missingBrowser, openPage, screenshot, step, texts, waitForText } from './lib/browser.js';
import { eventually } from './lib/processes.js';
import { groupWriteArrives, startTunnelClient } from './lib/tunnel.js';
import { PIN, World, missingTools } from './lib/world.js';

const missing = [...missingTools(), ...missingBrowser()];
const GROUP = '1/2/3';
const OTHER = '4/5/6';
const CSV_HEADER =
  'seq,time,direction,server,channel,counter,code,source,destination,priority,repeat,hops,service,data,length,name,dpt,value';
// An export as ETS writes it: 2/0/0 is "Living room temperature" (DPT 9.001), 1/0/0 "Ceiling
// light" (DPT 1.001) in the middle group "Kitchen" of the main group "Lighting".
const ETS_EXPORT = path.join(process.env.TOVRA_FRONTEND ?? '', 'tests/fixtures/ets/three-level.xml');

// The whole text of an element, give or take surrounding white space.
const exactly = (text) => new RegExp(`^\\s*${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\s*$`);

describe('the bus monitor', { skip: missing.length ? `needs ${missing}` : false }, () => {
  const en = texts('en');
  const world = new World('ui-monitor');
  let view;
  let page;
  let binding;
  let sock;

  const rows = () => page.getByTestId('telegram-row');
  const cell = (field, text) => page.locator(`td[data-field="${field}"]`, { hasText: exactly(text) });
  // The rows of the group write: the request to the home and whatever answers it.
  const writeRows = () =>
    rows().filter({ has: cell('destination', GROUP) }).filter({ has: cell('service', 'GroupValueWrite') });
  const otherRows = () => rows().filter({ has: cell('destination', OTHER) });
  const shownSeqs = () => rows().evaluateAll((list) => list.map((row) => Number(row.dataset.seq)));

  before(async () => {
    await step(world, { page: null, console: [] }, 'monitor-start', async () => {
      await world.startKnxd();
      await world.startSim();
      await world.startApp();
      view = await openPage(world, 'page', { acceptDownloads: true });
      page = view.page;
    });
  });

  after(async () => {
    await view?.close();
    await world.stop();
  });

  test('group writes through the tunnel show in the monitor, and the tunnel counts them', () =>
    step(world, view, 'monitor-write', async () => {
      await page.getByTestId('pin-input').fill(PIN);
      await page.getByTestId('pin-input').press('Enter');
      const card = page.getByTestId('connection-card');
      await waitForText(card.getByTestId('card-status'), en('bindingItem.connected'));
      binding = await world.connectedBinding();
      const server = await world.interfaceServer(binding.id);

      await card.getByTestId('card-info-toggle').click();
      await waitForText(card.getByTestId('card-monitor'), en('busMonitor.open'));
      await card.getByTestId('card-monitor').click();
      await page.getByTestId('bus-monitor').waitFor();
      assert.equal(new URL(page.url()).hash, `#/monitor/${binding.id}`);

      sock = await startTunnelClient(world, 'tool', server.local_port, 15);
      await groupWriteArrives(world, sock, GROUP);
      await groupWriteArrives(world, sock, OTHER);

      const request = writeRows().filter({ has: cell('direction', `→ ${en('busMonitor.toHome')}`) });
      await request.first().waitFor();
      await otherRows().first().waitFor();
      const field = async (name) => (await request.first().locator(`td[data-field="${name}"]`).textContent()).trim();
      assert.match(await field('time'), /^\d\d:\d\d:\d\d\.\d{3}$/);
      assert.match(await field('frame'), /L_Data\.req/);

      // The same telegram as the application holds it.
      const seq = Number(await request.first().getAttribute('data-seq'));
      const held = (await world.call('GetTelegrams', binding.id, seq - 1)).telegrams[0];
      assert.equal(held.seq, seq);
      assert.equal(held.destination, GROUP);
      assert.equal(held.service, 'GroupValueWrite');
      assert.equal(held.direction, 'to_home');
      assert.equal(held.server, `127.0.0.1:${server.local_port}`);

      const block = page.locator(
        `[data-testid="tunnel-counter-block"][data-server="127.0.0.1:${server.local_port}"]`,
      );
      await waitForText(
        block.locator('[data-counter="tunnelling_requests_to_home"]'),
        /^[1-9]\d*$/,
        'tunnelling requests to the home counted',
      );
      await screenshot(page, 'bus-monitor');
    }));

  test('the filter picks the writes apart; the CSV export holds exactly the rows shown', () =>
    step(world, view, 'monitor-filter', async () => {
      const filter = page.getByLabel(en('busMonitor.filter'));
      const none = (locator, what) => eventually(async () => (await locator.count()) === 0, { what });

      await filter.fill(OTHER);
      await otherRows().first().waitFor();
      await none(writeRows(), `the write to ${GROUP} to be hidden`);

      await filter.fill('groupvaluewrite');
      await writeRows().first().waitFor();
      await otherRows().first().waitFor();

      await filter.fill(GROUP);
      await writeRows().first().waitFor();
      await none(otherRows(), `the write to ${OTHER} to be hidden`);

      // Paused, the table holds still while it is compared with the file.
      await page.getByTestId('monitor-pause').click();
      await waitForText(page.getByTestId('monitor-pause'), en('busMonitor.resume'));
      const seqs = await shownSeqs();
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.getByTestId('monitor-export').click(),
      ]);
      assert.match(download.suggestedFilename(), /^bus-monitor-\d{8}-\d{6}\.csv$/);
      const text = fs.readFileSync(await download.path(), 'utf8');
      assert.ok(text.startsWith(`\uFEFF${CSV_HEADER}\r\n`), text.slice(0, 200));
      const lines = text.slice(1).split('\r\n').slice(1, -1).map((line) => line.split(','));
      assert.deepEqual(lines.map((fields) => Number(fields[0])), seqs, text);
      for (const fields of lines) {
        assert.ok(fields[7].includes(GROUP) || fields[8].includes(GROUP), `a row of ${GROUP}: ${fields}`);
      }
      assert.ok(
        lines.some(([, , direction, , , , code, , destination, , , , service]) =>
          direction === 'to_home' && code === 'L_Data.req' && destination === GROUP && service === 'GroupValueWrite'),
        text,
      );
      await page.getByTestId('monitor-pause').click();
      await waitForText(page.getByTestId('monitor-pause'), en('busMonitor.pause'));
    }));

  test('clear empties the table and the application alike', () =>
    step(world, view, 'monitor-clear', async () => {
      await page.getByLabel(en('busMonitor.filter')).fill('');
      const newest = Math.max(...(await shownSeqs()));
      await page.getByTestId('monitor-clear').click();
      await eventually(async () => (await shownSeqs()).every((seq) => seq > newest), {
        what: 'the table to lose the cleared rows',
      });
      const { telegrams } = await world.call('GetTelegrams', binding.id, 0);
      assert.deepEqual(telegrams.filter((t) => t.seq <= newest), []);
      assert.deepEqual(view.errors, [], 'no uncaught errors in the page');
    }));

  test('an imported ETS export names the group addresses and decodes what a tool writes; it outlives a reload', () =>
    step(world, view, 'monitor-names', async () => {
      const summary = page.getByTestId('address-book-summary');
      await waitForText(summary, en('busMonitor.addressBookNone'));
      await page.getByTestId('address-file').setInputFiles(ETS_EXPORT);
      await waitForText(summary, /^9 group addresses from three-level\.xml, imported /);

      await groupWriteArrives(world, sock, '2/0/0', ['0c', '33']);
      await groupWriteArrives(world, sock, '1/0/0');
      const written = (group, value) =>
        rows()
          .filter({ has: cell('destination', group) })
          .filter({ has: cell('direction', `→ ${en('busMonitor.toHome')}`) })
          .filter({ has: cell('value', value) });
      const temperature = written('2/0/0', '21.5 °C');
      const light = written('1/0/0', en('dpt.on'));
      await temperature.first().waitFor();
      await light.first().waitFor();
      assert.equal((await temperature.first().locator('[data-field="name"]').textContent()).trim(), 'Living room temperature');
      const name = light.first().locator('[data-field="name"]');
      assert.equal((await name.textContent()).trim(), 'Ceiling light');
      assert.equal(await name.getAttribute('title'), 'Lighting / Kitchen');
      await screenshot(page, 'bus-monitor-names');

      // The filter finds a telegram by its name and by its value.
      const filter = page.getByLabel(en('busMonitor.filter'));
      await filter.fill('living room');
      await temperature.first().waitFor();
      await eventually(async () => (await light.count()) === 0, { what: 'the write to the light to be hidden' });
      await filter.fill('21.5 °C');
      await temperature.first().waitFor();
      await filter.fill('');

      // The addresses live in the page's storage: a reload finds them, and reads the same rows.
      await page.reload();
      await page.getByTestId('bus-monitor').waitFor();
      await waitForText(page.getByTestId('address-book-summary'), /^9 group addresses from three-level\.xml/);
      await temperature.first().waitFor();
      await light.first().waitFor();
      assert.deepEqual(view.errors, [], 'no uncaught errors in the page');
    }));
});
