import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import LatencyVisualization from '../src/components/LatencyVisualization.vue'
import VersionCompatibilityModal from '../src/components/VersionCompatibilityModal.vue'
import { createPlugins, installFakeHost, mountWith, removeFakeHost } from './helpers'

let wrapper: VueWrapper | undefined
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeHost()
  vi.useRealTimers()
})

const query = (testId: string) => document.querySelector<HTMLElement>(`[data-testid="${testId}"]`)

describe('compatibility dialog', () => {
  const newer = {
    appVersion: '1.2',
    homeVersion: '2.0',
    appProtocol: 1,
    homeProtocol: 1,
    appVersionMajor: 1,
    homeVersionMajor: 2,
    newerHomeVersion: true,
    majorVersionMatch: false,
    warningKey: 'versionMessages.warning.newerHomeVersion',
    warningParams: { homeVersion: '2.0', highestSupported: '1.0' },
    recommendationKey: 'versionMessages.recommendation.updateAppLatest',
    missingFeatures: ['latency_tracking'],
    missingFeedback: ['Latency tracking is not available.'],
  }

  function mountDialog(props: Record<string, unknown>) {
    const actions = { close: vi.fn(), onCancel: vi.fn(), onContinue: vi.fn() }
    wrapper = mountWith(VersionCompatibilityModal, createPlugins('de'), {
      props: { show: true, compatibilityResult: newer, ...actions, ...props },
    })
    return actions
  }

  it('stays open on Escape and on a backdrop click; closes only through its button', async () => {
    const actions = mountDialog({})
    await flushPromises()
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    query('modal-backdrop')?.click()
    await flushPromises()
    expect(actions.close).not.toHaveBeenCalled()
    expect(query('version-modal')).not.toBeNull()
    query('modal-close')?.click()
    expect(actions.close).toHaveBeenCalledTimes(1)
  })

  it('shows the texts in the current language and opens the download page in the system browser', async () => {
    const host = installFakeHost({ 'runtime.BrowserOpenURL': () => null })
    mountDialog({})
    await flushPromises()
    const panel = query('modal-panel')!
    expect(panel.textContent).toContain('Neuere Version des Tovra-Geräts')
    expect(query('version-modal-description')?.textContent?.trim()).toBe(
      'Die Geräteversion 2.0 ist neuer als die höchste unterstützte Version 1.0. Unerwartetes Verhalten ist möglich.',
    )
    expect(panel.querySelector('.sr-only')?.textContent).toBe('close')
    const list = panel.querySelector('#missing-features-list')!
    const toggle = panel.querySelector<HTMLElement>('[aria-controls="missing-features-list"]')!
    expect(toggle.getAttribute('aria-expanded')).toBe('false')
    toggle.click()
    await flushPromises()
    expect(toggle.getAttribute('aria-expanded')).toBe('true')
    expect(list.textContent).toContain('Latency tracking is not available.')
    ;[...panel.querySelectorAll('button')].find((b) => b.textContent?.includes('App-Update herunterladen'))?.click()
    await flushPromises()
    expect(host.calls).toEqual([
      { method: 'runtime.BrowserOpenURL', args: ['https://www.tovra.invalid/xassets/knx-remote-access/latest'] },
    ])
  })

  it('shows a spinner while continuing and ends it when continuing fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    let fail: (err: Error) => void = () => undefined
    const onContinue = vi.fn(() => new Promise<void>((_resolve, reject) => (fail = reject)))
    mountDialog({ onContinue })
    await flushPromises()
    query('version-modal-continue')?.click()
    await flushPromises()
    expect(query('button-spinner')).not.toBeNull()
    fail(new Error('refused'))
    await flushPromises()
    expect(query('button-spinner')).toBeNull()
  })

  it('offers no continue when essential features are missing, and says the connection will fail', async () => {
    mountDialog({ compatibilityResult: { ...newer, essentialMissing: true, newerHomeVersion: false, homeVersionMajor: 0 } })
    await flushPromises()
    expect(query('version-modal-continue')).toBeNull()
    expect(query('modal-panel')?.textContent).toContain('Erforderliche Funktionen fehlen')
  })
})

describe('latency diagram', () => {
  beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => undefined))

  it('fetches every second and replaces itself by the error until a fetch succeeds', async () => {
    vi.useFakeTimers()
    const seen = () => new Date(Date.now() - 500).toISOString()
    const host = installFakeHost({
      GetLatencyInfo: () => [
        { role: 'user', latencyUs: 40_000, lastSeen: seen(), tunnelId: 'u1' },
        { role: 'device', latencyUs: 60_000, lastSeen: seen(), tunnelId: 'd1' },
      ],
    })
    wrapper = mountWith(LatencyVisualization, createPlugins(), { props: { bindingId: 'b1' } })
    await vi.advanceTimersByTimeAsync(0)
    expect(wrapper.get('[data-testid="link-user"]').text()).toBe('40.00 ms')
    expect(wrapper.get('[data-testid="link-device"]').text()).toBe('60.00 ms')
    const trip = wrapper.get('[data-testid="round-trip"]')
    expect(trip.text()).toBe('200.00 ms')
    expect(trip.attributes('style')).toContain('rgb(132, 139, 71)')

    host.handlers.GetLatencyInfo = () => {
      throw new Error('binding with ID b1: not found')
    }
    await vi.advanceTimersByTimeAsync(1000)
    expect(wrapper.text()).toBe('Failed to fetch latency info: binding with ID b1: not found')
    expect(host.count('GetLatencyInfo')).toBe(2)
  })

  it('makes no call without a binding', async () => {
    const host = installFakeHost({})
    wrapper = mountWith(LatencyVisualization, createPlugins(), { props: { bindingId: '' } })
    await flushPromises()
    expect(host.calls).toEqual([])
    expect(wrapper.text()).toBe('No binding selected')
  })
})
