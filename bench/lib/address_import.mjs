// Importing an ETS group-address export of 10,000 addresses in the real interface (Chromium):
// reading, checking and saving the file until the bus monitor names the new book. Both formats,
// several times each.
import fs from 'node:fs';
import path from 'node:path';

import { openPage } from '../../tests/e2e/lib/browser.js';
import { median } from './stats.mjs';
import { row } from './table.mjs';

const COUNT = 10_000;
const RUNS = 5;

const address = (i) => `${i >> 11}/${(i >> 8) & 7}/${i & 0xff}`;
const name = (i) => `Floor ${i >> 11} room ${(i >> 8) & 7} dimmer channel ${i & 0xff}`;

// Main and middle groups as ETS nests them, each address with a type and a description.
function xmlExport() {
  const lines = ['<?xml version="1.0" encoding="utf-8" standalone="yes"?>',
    '<GroupAddress-Export xmlns="http://knx.org/xml/ga-export/01">'];
  for (let i = 0; i < COUNT; i++) {
    if (i % 2048 === 0) lines.push(`${i ? '</GroupRange></GroupRange>' : ''}<GroupRange Name="Floor ${i >> 11}">`);
    if (i % 256 === 0) lines.push(`${i % 2048 ? '</GroupRange>' : ''}<GroupRange Name="Room ${(i >> 8) & 7}">`);
    lines.push(`<GroupAddress Name="${name(i)}" Address="${address(i)}" Central="false" Unfiltered="false" ` +
      `Description="Dimmer in the cabinet" DPTs="DPST-5-1" Security="Auto" />`);
  }
  lines.push('</GroupRange></GroupRange></GroupAddress-Export>', '');
  return lines.join('\r\n');
}

function csvExport() {
  const lines = ['"Group name";"Address";"Central";"Unfiltered";"Description";"DatapointType";"Security"'];
  for (let i = 0; i < COUNT; i++) {
    if (i % 2048 === 0) lines.push(`"Floor ${i >> 11}";"${i >> 11}/-/-";"";"";"";"";"Auto"`);
    if (i % 256 === 0) lines.push(`"Room ${(i >> 8) & 7}";"${i >> 11}/${(i >> 8) & 7}/-";"";"";"";"";"Auto"`);
    lines.push(`"${name(i)}";"${address(i)}";"";"";"Dimmer in the cabinet";"DPST-5-1";"Auto"`);
  }
  lines.push('');
  return '\uFEFF' + lines.join('\r\n');
}

// Timed in the page, from the picker's change event until the summary names the new book, so
// that handing the file to the browser is not counted.
async function importOnce(page, file) {
  await page.evaluate(() => {
    const summary = document.querySelector('[data-testid="address-book-summary"]');
    window.importTime = new Promise((resolve, reject) => {
      let start;
      document.addEventListener('change', () => (start = performance.now()), { capture: true, once: true });
      const observer = new MutationObserver(() => {
        if (start === undefined) return;
        observer.disconnect();
        resolve(performance.now() - start);
      });
      observer.observe(summary, { characterData: true, childList: true, subtree: true });
      setTimeout(() => reject(new Error(`no new book after 30 s: ${summary.textContent}`)), 30000);
    });
  });
  await page.getByTestId('address-file').setInputFiles(file);
  const ms = await page.evaluate(() => window.importTime);
  const summary = await page.getByTestId('address-book-summary').textContent();
  if (!summary.includes(`${COUNT.toLocaleString('en')} group addresses from ${path.basename(file)},`)) {
    throw new Error(`the import ended with: ${summary}`);
  }
  return ms;
}

export async function measureImport(world, log) {
  await world.startSim();
  await world.startApp();
  await world.connectWithPin();
  const { id } = await world.connectedBinding();
  const view = await openPage(world, 'import');
  try {
    const { page } = view;
    await page.evaluate((binding) => (window.location.hash = `#/monitor/${binding}`), id);
    await page.getByTestId('address-import').and(page.locator(':enabled')).waitFor();
    const rows = [];
    for (const [format, text] of [['XML', xmlExport()], ['CSV', csvExport()]]) {
      const times = [];
      for (let i = 0; i < RUNS; i++) {
        // A new name each time, so that the view's summary changes.
        const file = path.join(world.dir, `export-${i}.${format.toLowerCase()}`);
        fs.writeFileSync(file, text);
        times.push(await importOnce(page, file));
      }
      log(`import of ${COUNT} addresses from ${format}, ms: ${times.map((t) => t.toFixed(1)).join(' ')}`);
      rows.push(row(`ETS export of 10,000 group addresses imported, ${format}, median of ${RUNS} (ms)`, median(times),
        { target: 500, unit: 'ms', digits: 1 }));
    }
    if (view.errors.length) throw new Error(`the page failed: ${view.errors.join('; ')}`);
    return rows;
  } finally {
    await view.close();
  }
}
