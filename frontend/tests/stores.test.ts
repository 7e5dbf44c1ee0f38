import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import { logSettingKey } from '../src/lib/storage'
import { useHomeStore } from '../src/stores/home'
import { useLanguageStore } from '../src/stores/language'
import { logViewerDefaults, useSettingsStore } from '../src/stores/settings'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})

describe('language store', () => {
  it('starts in English and keeps the chosen code under "language"', () => {
    const store = useLanguageStore()
    expect(store.currentLanguage).toBe('en')
    store.setLanguage('de')
    expect(localStorage.getItem('language')).toBe('de')
    localStorage.setItem('language', 'it')
    expect(store.initializeLanguage()).toBe('it')
    expect(store.currentLanguage).toBe('it')
  })
})

describe('home store', () => {
  it('reads and writes the insecure mode as JSON', () => {
    localStorage.setItem('orvelle_insecure_mode', 'true')
    const store = useHomeStore()
    expect(store.insecureMode).toBe(true)
    store.setInsecureMode(false)
    expect(localStorage.getItem('orvelle_insecure_mode')).toBe('false')
    store.insecureMode = true
    expect(localStorage.getItem('orvelle_insecure_mode')).toBe('true')
  })

  it('treats an unreadable insecure mode as absent', () => {
    localStorage.setItem('orvelle_insecure_mode', '{broken')
    expect(useHomeStore().insecureMode).toBe(false)
  })

  it('resets every field but the insecure mode', () => {
    const store = useHomeStore()
    store.setInsecureMode(true)
    store.setPin('1234')
    store.setToken('t')
    store.setTokenLoading(true)
    store.setTokenError('e')
    store.setConnectionLoading(true)
    store.setConnectionError('c')
    store.setConnected(true)
    store.setActiveBindings([{ id: 'x' }])
    store.setTokenDetails({ relayAPI: 'ws://r' })
    store.setTokenExpiration('soon')
    store.setUserId('u')
    store.setDebugSectionExpanded(true)
    store.resetState()
    expect({ ...store.$state }).toEqual({
      pin: '',
      token: '',
      tokenLoading: false,
      tokenError: '',
      insecureMode: true,
      connectionLoading: false,
      connectionError: '',
      connected: false,
      activeBindings: [],
      tokenDetails: null,
      tokenExpiration: '',
      userId: '',
      debugSectionExpanded: false,
    })
  })
})

describe('settings store', () => {
  const logKeys = {
    showConsole: 'orvelle_log_show_console',
    showBackendLogs: 'orvelle_log_show_backend_logs',
    showInfo: 'orvelle_log_show_info',
    showWarnings: 'orvelle_log_show_warnings',
    showErrors: 'orvelle_log_show_errors',
    autoScroll: 'orvelle_log_auto_scroll',
    isPaused: 'orvelle_log_is_paused',
  }

  it('names each log-viewer key after its setting', () => {
    for (const [name, key] of Object.entries(logKeys)) expect(logSettingKey(name)).toBe(key)
  })

  it('loads defaults when nothing is stored', () => {
    const store = useSettingsStore()
    expect(store.language).toBe('en')
    expect(store.theme).toBe('light')
    expect(store.insecureMode).toBe(false)
    expect({ ...store.logViewerSettings }).toEqual(logViewerDefaults)
    expect(store.currentTheme).toBe('light')
  })

  it('loads stored values and ignores unreadable ones', () => {
    localStorage.setItem('orvelle_theme', '"dark"')
    localStorage.setItem('orvelle_language', '"de"')
    localStorage.setItem('orvelle_log_show_info', 'false')
    localStorage.setItem('orvelle_log_show_errors', 'nope')
    const store = useSettingsStore()
    expect(store.theme).toBe('dark')
    expect(store.currentTheme).toBe('dark')
    expect(store.language).toBe('de')
    expect(store.logViewerSettings.showInfo).toBe(false)
    expect(store.logViewerSettings.showErrors).toBe(true)
  })

  it('stores every setter as JSON under its key', () => {
    const store = useSettingsStore()
    store.setTheme('system')
    store.setLanguage('es')
    store.setInsecureMode(true)
    store.updateLogViewerSetting('showBackendLogs', false)
    expect(localStorage.getItem('orvelle_theme')).toBe('"system"')
    expect(localStorage.getItem('orvelle_language')).toBe('"es"')
    expect(localStorage.getItem('orvelle_insecure_mode')).toBe('true')
    expect(localStorage.getItem('orvelle_log_show_backend_logs')).toBe('false')
  })

  it('resets to every default but leaves the log counter alone', () => {
    localStorage.setItem('orvelle_log_counter', '42')
    const store = useSettingsStore()
    store.setTheme('dark')
    store.updateLogViewerSetting('isPaused', true)
    store.resetToDefaults()
    expect(localStorage.getItem('orvelle_theme')).toBe('"light"')
    expect(localStorage.getItem('orvelle_language')).toBe('"en"')
    expect(localStorage.getItem('orvelle_insecure_mode')).toBe('false')
    for (const [name, key] of Object.entries(logKeys)) {
      expect(localStorage.getItem(key), key).toBe(JSON.stringify(logViewerDefaults[name as keyof typeof logKeys]))
    }
    expect(localStorage.getItem('orvelle_log_counter')).toBe('42')
  })
})
