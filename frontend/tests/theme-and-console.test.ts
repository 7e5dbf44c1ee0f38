import { createPinia, setActivePinia } from 'pinia'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { installConsoleForwarding } from '../src/lib/console-forwarding'
import { applyTheme, effectiveTheme } from '../src/lib/theme'
import { useSettingsStore } from '../src/stores/settings'

describe('theme', () => {
  it.each([
    ['light', 'dark', 'light'],
    ['dark', 'light', 'dark'],
    ['system', 'dark', 'dark'],
    ['system', 'light', 'light'],
    ['purple', 'dark', 'light'],
  ] as const)('stored %s with system %s is %s', (stored, system, expected) => {
    expect(effectiveTheme(stored, system)).toBe(expected)
  })

  it('marks the document root', () => {
    const root = document.createElement('html')
    applyTheme('dark', root)
    expect(root.classList.contains('dark')).toBe(true)
    expect(root.getAttribute('data-theme')).toBe('dark')
    applyTheme('light', root)
    expect(root.classList.contains('dark')).toBe(false)
    expect(root.getAttribute('data-theme')).toBe('light')
  })

  afterEach(() => vi.unstubAllGlobals())

  it('follows the system preference live when set to system', () => {
    let listener: ((event: MediaQueryListEvent) => void) | undefined
    vi.stubGlobal('matchMedia', (query: string) => ({
      matches: false,
      media: query,
      addEventListener: (_type: string, fn: (event: MediaQueryListEvent) => void) => (listener = fn),
      removeEventListener: () => undefined,
    }))
    localStorage.setItem('orvelle_theme', '"system"')
    setActivePinia(createPinia())
    const store = useSettingsStore()
    expect(store.currentTheme).toBe('light')
    listener?.({ matches: true } as MediaQueryListEvent)
    expect(store.currentTheme).toBe('dark')
    store.setTheme('light')
    expect(store.currentTheme).toBe('light')
    localStorage.clear()
  })
})

describe('console forwarding', () => {
  it('publishes every console message as "browser-log" and still prints it', () => {
    const printed: unknown[][] = []
    const target = {
      log: (...args: unknown[]) => printed.push(['log', ...args]),
      info: (...args: unknown[]) => printed.push(['info', ...args]),
      warn: (...args: unknown[]) => printed.push(['warn', ...args]),
      error: (...args: unknown[]) => printed.push(['error', ...args]),
      debug: (...args: unknown[]) => printed.push(['debug', ...args]),
    } as unknown as Console
    const published: unknown[] = []
    installConsoleForwarding((name, payload) => published.push([name, payload]), target)

    const circular: Record<string, unknown> = {}
    circular.self = circular
    target.log('Language changed to:', 'de', { a: 1 }, 5)
    target.error('Error connecting to relay:', new Error('refused'))
    target.warn(circular)
    target.debug(undefined, null)

    expect(published).toEqual([
      ['browser-log', { level: 'info', message: 'Language changed to: de {"a":1} 5' }],
      ['browser-log', { level: 'error', message: 'Error connecting to relay: Error: refused' }],
      ['browser-log', { level: 'warn', message: '[object Object]' }],
      ['browser-log', { level: 'debug', message: 'undefined null' }],
    ])
    expect(printed.map((call) => call[0])).toEqual(['log', 'error', 'warn', 'debug'])
    expect(printed[0].slice(1)).toEqual(['Language changed to:', 'de', { a: 1 }, 5])
  })

  it('prints the message even when publishing fails', () => {
    const printed: unknown[] = []
    const target = { log: (m: unknown) => printed.push(m), info() {}, warn() {}, error() {}, debug() {} } as unknown as Console
    installConsoleForwarding(() => {
      throw new Error('bridge gone')
    }, target)
    target.log('still here')
    expect(printed).toEqual(['still here'])
  })
})
