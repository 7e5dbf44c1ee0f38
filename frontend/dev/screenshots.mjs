// Screenshots of the built page against the stub bridge, for looking at the layout:
//   npm run build && node dev/screenshots.mjs [output folder]
import { mkdir, mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { devKey, startServer } from './serve.mjs'
import { createStubBridge } from './stub-bridge.mjs'

const outDir = process.argv[2] ?? join(tmpdir(), 'tovra-screens')
await mkdir(outDir, { recursive: true })

const chromiumArgs = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

async function withPage(bridgeOptions, run) {
  const server = await startServer({ bridge: createStubBridge(bridgeOptions) })
  const profile = await mkdtemp(join(tmpdir(), 'tovra-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    args: chromiumArgs,
    viewport: { width: 1100, height: 1000 },
  })
  try {
    const page = context.pages()[0] ?? (await context.newPage())
    page.on('pageerror', (err) => console.error('page error:', err.message))
    await page.goto(`http://127.0.0.1:${server.address().port}/?key=${devKey}`)
    await run(page)
  } finally {
    await context.close()
    server.close()
    await rm(profile, { recursive: true, force: true })
  }
}

async function shot(page, name) {
  await page.waitForTimeout(400)
  await page.screenshot({ path: join(outDir, `${name}.png`), fullPage: true })
  console.log(join(outDir, `${name}.png`))
}

async function connect(page) {
  await page.getByTestId('pin-input').fill('123456')
  await page.getByTestId('connect-button').click()
  await page.getByTestId('connection-card').waitFor()
  await page.getByTestId('card-info-toggle').click()
  await page.getByText(/Advanced|Erweiterte|avanzados|avanzati/).click()
}

async function setTheme(page, theme) {
  await page.evaluate((value) => localStorage.setItem('orvelle_theme', JSON.stringify(value)), theme)
  await page.reload()
}

async function setLanguage(page, code) {
  await page.evaluate((value) => localStorage.setItem('language', value), code)
  await page.reload()
}

await withPage({ debug: false }, async (page) => {
  await shot(page, 'home-empty-light')
  await page.getByTestId('connect-button').isDisabled()
  await page.getByTestId('pin-input').fill('000000')
  await page.getByTestId('connect-button').click()
  await page.getByTestId('token-error').waitFor()
  await shot(page, 'home-token-error')
  await connect(page)
  await page.waitForTimeout(3200)
  await shot(page, 'home-connected-light')
  for (const code of ['de', 'es', 'it']) {
    await setLanguage(page, code)
    await page.getByTestId('card-info-toggle').click()
    await page.getByText(/Advanced|Erweiterte|avanzados|avanzati/).click()
    await shot(page, `home-connected-${code}`)
  }
  await setLanguage(page, 'en')
  await page.getByTestId('language-button').click()
  await shot(page, 'language-menu')
  await page.mouse.click(5, 500)
  await setTheme(page, 'dark')
  await page.getByTestId('card-info-toggle').click()
  await page.getByText('Advanced Connection Details').click()
  await shot(page, 'home-connected-dark')
  await page.getByTestId('settings-button').click()
  await page.getByTestId('settings-view').waitFor()
  await page.getByTestId('theme-button').click()
  await shot(page, 'settings-dark')
  await setTheme(page, 'light')
  await page.getByTestId('logging-toggle').click()
  await shot(page, 'settings-light')
  await page.getByTestId('reset-button').click()
  await shot(page, 'settings-reset-confirm')
})

await withPage({ debug: false }, async (page) => {
  await connect(page)
  await page.getByTestId('card-monitor').click()
  await page.getByTestId('telegram-row').first().waitFor()
  await page.waitForTimeout(3000)
  await shot(page, 'bus-monitor-light')
  await page.getByTestId('monitor-filter').fill('1/2/3')
  await shot(page, 'bus-monitor-filtered')
  await setTheme(page, 'dark')
  await page.getByTestId('telegram-row').first().waitFor()
  await shot(page, 'bus-monitor-dark')
  await setLanguage(page, 'de')
  await page.getByTestId('telegram-row').first().waitFor()
  await shot(page, 'bus-monitor-de')
})

for (const [name, options] of [
  ['dialog-newer', { homeVersion: '2.0' }],
  ['dialog-protocol', { homeProtocol: 2 }],
  ['dialog-essential', { homeVersion: '0.2' }],
]) {
  await withPage(options, async (page) => {
    await page.getByTestId('pin-input').fill('123456')
    await page.getByTestId('connect-button').click()
    await page.getByTestId('version-modal').waitFor()
    const toggle = page.getByRole('button', { name: 'Missing Features' })
    if (await toggle.count()) await toggle.click()
    await shot(page, `${name}-light`)
    await setTheme(page, 'dark')
    await page.getByTestId('pin-input').fill('123456')
    await page.getByTestId('connect-button').click()
    await page.getByTestId('version-modal').waitFor()
    await shot(page, `${name}-dark`)
  })
}

await withPage({ debug: true }, async (page) => {
  await page.getByText('Debug Options').click()
  await shot(page, 'home-debug')
  await page.getByTestId('toggle-log-viewer').click()
  await page.evaluate(() => console.warn('a warning from the page', { detail: 42 }))
  await page.waitForTimeout(1500)
  await shot(page, 'log-viewer-light')
  await page.getByTestId('log-search').fill('goto>3')
  await shot(page, 'log-viewer-goto')
  await setTheme(page, 'dark')
  await page.getByText('Debug Options').click()
  await page.getByTestId('toggle-log-viewer').click()
  await page.waitForTimeout(1500)
  await shot(page, 'log-viewer-dark')
})
