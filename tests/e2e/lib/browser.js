// The interface in Debian's Chromium, driven by playwright-core from the frontend's own
// node_modules. One fresh profile per page, inside the world's folder.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import vm from 'node:vm';

import { eventually } from './processes.js';

const CHROMIUM = '/usr/bin/chromium';
const FRONTEND = process.env.TOVRA_FRONTEND;

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function playwright() {
  return createRequire(path.join(FRONTEND, 'package.json'))('playwright-core');
}

export function missingBrowser() {
  const missing = [];
  if (!fs.existsSync(CHROMIUM)) missing.push(CHROMIUM);
  if (!FRONTEND) {
    missing.push('TOVRA_FRONTEND');
  } else {
    try {
      playwright();
    } catch {
      missing.push('playwright-core in TOVRA_FRONTEND');
    }
  }
  return missing;
}

// The interface's text table of one language, read from its source so that tests check the
// exact texts a user sees. The tables are plain object literals of strings.
export function texts(code) {
  const source = fs.readFileSync(path.join(FRONTEND, 'src/i18n/locales', `${code}.ts`), 'utf8');
  const start = source.indexOf('{', source.indexOf(`const ${code}`));
  const end = source.indexOf('\n}\n', start);
  if (start < 0 || end < 0) throw new Error(`cannot read the ${code} text table`);
  const table = vm.runInNewContext(`(${source.slice(start, end + 2)})`);
  return (key) => {
    const value = key.split('.').reduce((node, part) => node?.[part], table);
    if (typeof value !== 'string') throw new Error(`no text ${key} in the ${code} table`);
    return value;
  };
}

export function outputDir() {
  const dir = process.env.TOVRA_E2E_OUT || path.join(process.cwd(), 'output');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Opens the application's page (world.appURL) in a fresh profile. The page's uncaught errors
// are collected in `errors`; every console line goes to `console` for failure reports.
// Downloads are refused unless a test asks for them.
export async function openPage(world, name = 'page', { acceptDownloads = false } = {}) {
  const profile = path.join(world.dir, `chromium-${name}`);
  const context = await playwright().chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    args: CHROMIUM_ARGS,
    viewport: { width: 1100, height: 900 },
    colorScheme: 'light',
    locale: 'en-GB',
    acceptDownloads,
  });
  context.setDefaultTimeout(15000);
  const page = context.pages()[0] ?? (await context.newPage());
  const view = { context, page, errors: [], console: [] };
  page.on('pageerror', (error) => view.errors.push(error.message));
  page.on('console', (message) => view.console.push(`${message.type()}: ${message.text()}`));
  await page.goto(world.appURL);
  await page.getByTestId('connections-heading').waitFor();
  view.close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return view;
}

// The whole page from its top; an overlay is taken as the window shows it.
export async function screenshot(page, name, { fullPage = true } = {}) {
  // Lets transitions and the one-second refreshes settle so the picture shows a steady state.
  await page.waitForTimeout(600);
  if (fullPage) await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(outputDir(), `${name}.png`), fullPage });
}

// Puts a stored theme in place the way the settings store keeps it, then reloads.
export async function reloadWithTheme(page, theme) {
  await page.evaluate((value) => localStorage.setItem('orvelle_theme', JSON.stringify(value)), theme);
  await page.reload();
  await page.getByTestId('connections-heading').waitFor();
}

// Runs one step of a shared-world test; on failure the error carries the processes' output,
// the page's console and a picture of the page.
export async function step(world, view, name, fn) {
  const failed = path.join(outputDir(), `failed-${name}.png`);
  fs.rmSync(failed, { force: true });
  try {
    await fn();
  } catch (error) {
    try {
      await view.page.screenshot({ path: failed, fullPage: true });
    } catch {
      // The page may be gone; the logs below still tell the story.
    }
    error.message +=
      `\n\npage console (last 40):\n${view.console.slice(-40).join('\n')}` +
      `\n\nprocess output:\n${world.logs()}`;
    throw error;
  }
}

// Waits until the locator's trimmed text equals expected (a string) or matches it (a RegExp).
export async function waitForText(locator, expected, what = String(expected)) {
  let seen;
  const matches = (text) => (expected instanceof RegExp ? expected.test(text) : text === expected);
  try {
    await eventually(
      async () => {
        seen = ((await locator.first().textContent({ timeout: 1000 })) ?? '').trim();
        return matches(seen);
      },
      { what, timeoutMs: 15000 },
    );
  } catch (error) {
    error.message += ` (last text: ${JSON.stringify(seen)})`;
    throw error;
  }
  return seen;
}
