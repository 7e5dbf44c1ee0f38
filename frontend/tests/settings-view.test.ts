import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import App from '../src/App.vue'
import { useHomeStore } from '../src/stores/home'
import { useLanguageStore } from '../src/stores/language'
import { createPlugins, installFakeHost, mountWith, removeFakeHost, type FakeHost } from './helpers'

let wrapper: VueWrapper | undefined
let host: FakeHost
let logging = false
let logPath = ''
const stateLogPath = '/home/ana/.local/state/tovra-remote-access/tovra-remote-access-1.2-2025-11-18-13-20-29.log'

async function openSettings(locale = 'en') {
  logging = false
  logPath = ''
  host = installFakeHost({
    IsDebugModeEnabled: () => true,
    ListActiveBindings: () => [],
    GetApplicationVersion: () => '1.2',
    GetBuildTime: () => '2025-11-18 13:20:29 UTC+1 ; ci',
    IsLoggingActive: () => logging,
    StartLogging: () => {
      logging = true
      logPath = stateLogPath
    },
    GetLogFilePath: () => logPath,
    StopLogging: () => {
      logging = false
    },
    SaveLogsToDownloads: () => {
      throw new Error('failed to write log file to Downloads: permission denied')
    },
  })
  const plugins = createPlugins(locale)
  await plugins.router.push('/settings')
  wrapper = mountWith(App, plugins)
  await flushPromises()
  return { view: wrapper, plugins }
}

beforeEach(() => {
  localStorage.clear()
  vi.spyOn(console, 'log').mockImplementation(() => undefined)
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeHost()
  vi.useRealTimers()
  document.documentElement.className = ''
})

describe('settings view', () => {
  it('shows the version and, in debug mode, the build stamp', async () => {
    const { view } = await openSettings()
    expect(view.get('[data-testid="app-version"]').text()).toBe('1.2')
    expect(view.text()).toContain('2025-11-18 13:20:29 UTC+1 ; ci')
  })

  it('switches the theme at once and keeps it', async () => {
    const { view } = await openSettings()
    await view.get('[data-testid="theme-button"]').trigger('click')
    await view.get('[data-testid="theme-option-dark"]').trigger('click')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(localStorage.getItem('orvelle_theme')).toBe('"dark"')
    expect(view.get('img').attributes('src')).toBe('/assets/logo-light.svg')
  })

  it('starts and stops the capture; saving is possible only while it runs and failures are shown', async () => {
    const { view } = await openSettings()
    const save = () => view.get('[data-testid="save-logs"]')
    expect(save().attributes('disabled')).toBeDefined()
    await view.get('[data-testid="logging-toggle"]').trigger('click')
    await flushPromises()
    expect(view.get('[data-testid="logging-state"]').text()).toBe('Logging is currently active')
    expect(view.get('[data-testid="logging-toggle"]').text()).toBe('Stop Logging')
    expect(view.find('[data-testid="logging-error"]').exists()).toBe(false)
    await save().trigger('click')
    await flushPromises()
    expect(view.get('[data-testid="logging-error"]').text()).toBe(
      'Error saving logs: failed to write log file to Downloads: permission denied',
    )
    await view.get('[data-testid="logging-toggle"]').trigger('click')
    await flushPromises()
    expect(host.count('StopLogging')).toBe(1)
    expect(view.get('[data-testid="logging-state"]').text()).toBe('Logging is currently inactive')
    expect(view.find('[data-testid="logging-error"]').exists()).toBe(false)
  })

  it.each([
    ['en', 'Error starting logging'],
    ['de', 'Fehler beim Starten der Protokollierung'],
    ['es', 'Error al iniciar el registro'],
    ['it', "Errore durante l'avvio della registrazione log"],
  ])('in %s a failed start shows its lead-in and the error of the application', async (locale, lead) => {
    const { view } = await openSettings(locale)
    host.handlers.StartLogging = () => {
      throw new Error('open /opt/tovra/capture.log: permission denied')
    }
    await view.get('[data-testid="logging-toggle"]').trigger('click')
    await flushPromises()
    expect(view.get('[data-testid="logging-error"]').text()).toBe(`${lead}: open /opt/tovra/capture.log: permission denied`)
  })

  it.each([
    ['en', 'Log file:'],
    ['de', 'Protokolldatei:'],
    ['es', 'Archivo de registro:'],
    ['it', 'File di log:'],
  ])('in %s shows where the capture file is once a capture has run', async (locale, label) => {
    const { view } = await openSettings(locale)
    expect(view.find('[data-testid="log-file-path"]').exists()).toBe(false)
    await view.get('[data-testid="logging-toggle"]').trigger('click')
    await flushPromises()
    expect(view.get('[data-testid="log-file-path"]').text()).toBe(`${label} ${stateLogPath}`)
    await view.get('[data-testid="logging-toggle"]').trigger('click')
    await flushPromises()
    expect(view.get('[data-testid="log-file-path"]').text()).toBe(`${label} ${stateLogPath}`)
  })

  it('resets everything after confirmation, returns home in English and reloads', async () => {
    vi.useFakeTimers()
    const reload = vi.fn()
    const location = window.location
    vi.stubGlobal('location', { ...location, reload })
    localStorage.setItem('orvelle_theme', '"dark"')
    localStorage.setItem('orvelle_log_counter', '77')
    localStorage.setItem('unrelated', 'x')
    const { view, plugins } = await openSettings('de')
    useLanguageStore().setLanguage('de')
    useHomeStore().setTokenError('old')
    await view.get('[data-testid="reset-button"]').trigger('click')
    expect(view.get('[data-testid="reset-dialog"]').text()).toContain('App zurücksetzen')
    await view.get('[data-testid="reset-confirm"]').trigger('click')
    await vi.advanceTimersByTimeAsync(99)
    expect(reload).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(reload).toHaveBeenCalledTimes(1)
    expect(plugins.router.currentRoute.value.path).toBe('/')
    expect(plugins.i18n.global.locale.value).toBe('en')
    expect(localStorage.getItem('language')).toBe('en')
    expect(localStorage.getItem('orvelle_theme')).toBe('"light"')
    expect(localStorage.getItem('orvelle_log_counter')).toBeNull()
    expect(localStorage.getItem('unrelated')).toBeNull()
    expect(useHomeStore().tokenError).toBe('')
  })
})

describe('application shell', () => {
  it('switches language from the menu without a reload and closes the menu on an outside click', async () => {
    const { view } = await openSettings()
    await view.get('[data-testid="back-button"]').trigger('click')
    await flushPromises()
    expect(view.text()).toContain('Active Connections (0)')
    await view.get('[data-testid="language-button"]').trigger('click')
    const options = view.findAll('[role="option"]')
    expect(options.map((o) => o.text())).toEqual(['English', 'German', 'Italian', 'Spanish'])
    expect(options[0].attributes('aria-selected')).toBe('true')
    await options[1].trigger('click')
    expect(view.text()).toContain('Aktive Verbindungen (0)')
    expect(localStorage.getItem('language')).toBe('de')
    expect(view.get('[data-testid="language-button"] .fi').classes()).toContain('fi-de')
    await view.get('[data-testid="language-button"]').trigger('click')
    expect(view.find('[data-testid="language-list"]').exists()).toBe(true)
    document.body.click()
    await flushPromises()
    expect(view.find('[data-testid="language-list"]').exists()).toBe(false)
  })

  it('opens the guide in the language of the interface', async () => {
    const { view } = await openSettings('it')
    host.handlers['runtime.BrowserOpenURL'] = () => null
    await view.get('[data-testid="settings-button"]').trigger('click')
    await flushPromises()
    const guide = view.findAll('a').find((a) => a.text() === 'Leggi la nostra guida')
    await guide?.trigger('click')
    await flushPromises()
    expect(host.calls.find((c) => c.method === 'runtime.BrowserOpenURL')?.args).toEqual([
      'https://docs.tovra.invalid/docs/it/remote-dashboard/knx-remote-access',
    ])
  })
})
