import { type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import LogViewer from '../src/components/LogViewer.vue'
import { readPauseFlag } from '../src/composables/useLogViewer'
import { createPlugins, installFakeHost, mountWith, removeFakeHost, type FakeHost } from './helpers'

const at = (second: number) => `2025-11-18T12:00:${String(second).padStart(2, '0')}+00:00`
const backendLines = [
  { timestamp: at(1), level: 'info', message: 'relay said <b>hello</b> & <script>x()</script>', source: 'backend' },
  { timestamp: at(2), level: 'warn', message: 'WARNING: Using insecure mode', source: 'backend' },
  { timestamp: at(3), level: 'error', message: 'failed to connect', source: 'backend' },
]

let wrapper: VueWrapper | undefined
let host: FakeHost

async function mountViewer(debug = true) {
  host = installFakeHost({
    IsDebugModeEnabled: () => debug,
    GetLogs: () => backendLines,
    ClearLogs: () => null,
  })
  wrapper = mountWith(LogViewer, createPlugins())
  await vi.advanceTimersByTimeAsync(150)
  return wrapper
}

const messages = (view: VueWrapper) => view.findAll('[data-testid="log-message"]').map((m) => m.text())
const counters = (view: VueWrapper) => view.findAll('[data-testid="log-entry"]').map((e) => Number(e.attributes('data-counter')))

beforeEach(() => {
  localStorage.clear()
  vi.useFakeTimers()
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeHost()
  vi.useRealTimers()
})

describe('log viewer', () => {
  it('lists back-end lines as text, keeps their numbers across fetches and marks itself ready', async () => {
    const view = await mountViewer()
    const shown = messages(view)
    expect(shown[0]).toBe('relay said <b>hello</b> & <script>x()</script>')
    expect(view.find('[data-testid="log-message"] b').exists()).toBe(false)
    expect(view.find('[data-testid="log-message"] script').exists()).toBe(false)
    expect(shown.at(-1)).toBe('🔧 LogViewer initialized and ready - Status: RUNNING')
    const before = counters(view)
    await vi.advanceTimersByTimeAsync(3000)
    expect(host.count('GetLogs')).toBeGreaterThanOrEqual(4)
    expect(counters(view)).toEqual(before)
    expect(localStorage.getItem('orvelle_log_counter')).toBe(String(Math.max(...before) + 1))
  })

  it('captures the console in debug mode, and lets go of it when closed', async () => {
    const forwarding = console.log
    const view = await mountViewer()
    expect(console.log).not.toBe(forwarding)
    console.warn('page warning', { code: 7 })
    await vi.advanceTimersByTimeAsync(0)
    expect(messages(view)).toContain('page warning {"code":7}')
    view.unmount()
    wrapper = undefined
    expect(console.log).toBe(forwarding)
    expect(window.debugLogViewer).toBeUndefined()
  })

  it('leaves the console alone outside debug mode', async () => {
    const forwarding = console.info
    await mountViewer(false)
    expect(console.info).toBe(forwarding)
  })

  it('filters, and searches only after a pause in typing', async () => {
    const view = await mountViewer()
    await view.findAll('input[type="checkbox"]')[4].setValue(false)
    expect(messages(view)).not.toContain('failed to connect')
    expect(localStorage.getItem('orvelle_log_show_errors')).toBe('false')

    await view.get('[data-testid="log-search"]').setValue('insecure')
    expect(view.get('[data-testid="log-search-status"]').text()).toBe('Searching...')
    await vi.advanceTimersByTimeAsync(299)
    expect(messages(view).length).toBeGreaterThan(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(messages(view)).toEqual(['WARNING: Using insecure mode'])
    expect(view.get('[data-testid="log-search-status"]').text()).toBe('1 result')
    expect(view.find('mark').text()).toBe('insecure')
    expect(localStorage.getItem('orvelle_log_auto_scroll')).toBe('false')

    await view.get('[data-testid="log-search-clear"]').trigger('click')
    expect(localStorage.getItem('orvelle_log_auto_scroll')).toBe('true')
  })

  it('goes to an entry by number at once, showing every filtered entry', async () => {
    const scrollTo = vi.fn()
    Element.prototype.scrollTo = scrollTo
    const view = await mountViewer()
    const target = counters(view)[1]
    await view.get('[data-testid="log-search"]').setValue(`goto>${target}`)
    expect(view.get('[data-testid="log-search-status"]').text()).toBe(
      `Navigated to log #${target} - showing all logs for context`,
    )
    expect(messages(view)).toHaveLength(4)
    await vi.advanceTimersByTimeAsync(0)
    expect(view.get(`[data-counter="${target}"]`).classes()).toContain('log-highlight')
    expect(scrollTo).toHaveBeenCalledWith(expect.objectContaining({ behavior: 'smooth' }))
    await vi.advanceTimersByTimeAsync(3000)
    expect(view.get(`[data-counter="${target}"]`).classes()).not.toContain('log-highlight')
    await view.get('[data-testid="log-search"]').setValue('goto>999')
    expect(view.get('[data-testid="log-search-status"]').text()).toBe('Log #999 not found')
  })

  it('clears both sides, restarts the numbering and reports itself', async () => {
    const view = await mountViewer()
    host.handlers.GetLogs = () => []
    await view.get('[data-testid="log-clear"]').trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    expect(host.count('ClearLogs')).toBe(1)
    expect(messages(view)).toEqual(['🧹 All logs cleared'])
    expect(counters(view)).toEqual([1])
    expect(window.debugLogViewer?.getCurrentPauseState()).toBe(false)
  })

  it('gives up on a clear after five seconds and clears only the page side', async () => {
    const view = await mountViewer()
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    host.handlers.ClearLogs = () => new Promise(() => undefined)
    await view.get('[data-testid="log-clear"]').trigger('click')
    expect(view.get('[data-testid="log-clear"]').text()).toBe('Clearing...')
    await vi.advanceTimersByTimeAsync(4999)
    expect(messages(view)).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(messages(view)).toEqual(['❌ Failed to clear backend logs, cleared frontend logs only'])
    expect(view.get('[data-testid="log-clear"]').text()).toBe('Clear')
  })

  it('drops new entries while paused and picks the back end up again when resumed', async () => {
    const view = await mountViewer()
    await view.get('[data-testid="log-pause"]').trigger('click')
    expect(localStorage.getItem('orvelle_log_is_paused')).toBe('true')
    window.debugLogViewer?.forceClearLogs()
    console.info('while paused')
    const fetches = host.count('GetLogs')
    await vi.advanceTimersByTimeAsync(2000)
    expect(host.count('GetLogs')).toBe(fetches)
    expect(messages(view)).toEqual([])
    await view.get('[data-testid="log-pause"]').trigger('click')
    await vi.advanceTimersByTimeAsync(1000)
    expect(messages(view)).toContain('failed to connect')
    expect(messages(view)).not.toContain('while paused')
  })
})

describe('stored pause flag', () => {
  it.each([
    [null, false],
    ['true', true],
    ['false', false],
    ['1', true],
    ['0', false],
    ['"yes"', true],
  ])('%s reads as %s', (stored, paused) => {
    if (stored === null) localStorage.removeItem('orvelle_log_is_paused')
    else localStorage.setItem('orvelle_log_is_paused', stored)
    expect(readPauseFlag()).toBe(paused)
  })

  it('forgets an unreadable value', () => {
    localStorage.setItem('orvelle_log_is_paused', '{oops')
    expect(readPauseFlag()).toBe(false)
    expect(localStorage.getItem('orvelle_log_is_paused')).toBeNull()
  })
})
