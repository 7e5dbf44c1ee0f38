import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { BindingEntry, CompatibilityResult } from '../src/bridge'
import { useHomeStore } from '../src/stores/home'
import HomeView from '../src/views/HomeView.vue'
import { createPlugins, installFakeHost, mountWith, removeFakeHost, type FakeHost } from './helpers'

const matching: CompatibilityResult = { majorVersionMatch: true, appVersion: '1.2', homeVersion: '1.0' }
const claims = { relayAPI: 'wss://relay.test.invalid', exp: 1763468429, userUUID: 'abcd1234-5678', projectName: 'Villa' }

// A scripted application: connecting adds a binding that the next list call returns.
function application(overrides: Record<string, (...args: any[]) => unknown> = {}) {
  const bindings: BindingEntry[] = []
  return installFakeHost({
    IsDebugModeEnabled: () => false,
    ListActiveBindings: () => [...bindings],
    GetToken: (pin: string) => `token-for-${pin}`,
    ParseToken: () => claims,
    CheckVersionCompatibility: () => matching,
    ConnectToRelay: () => {
      bindings.push({ id: `b${bindings.length + 1}`, connection_state: 'connected', disconnect_reason: '' })
    },
    GetBindingDetails: () => ({ traffic_stats: {} }),
    GetConnectionInfo: () => ({}),
    GetLatencyInfo: () => [],
    DisconnectFromRelay: (id: string) => bindings.splice(bindings.findIndex((b) => b.id === id), 1),
    ...overrides,
  })
}

let wrapper: VueWrapper | undefined

async function mountHome() {
  const plugins = createPlugins()
  wrapper = mountWith(HomeView, plugins)
  await flushPromises()
  return wrapper
}

async function submit(view: VueWrapper, key: string) {
  await view.get('[data-testid="pin-input"]').setValue(key)
  await view.get('form').trigger('submit')
  await flushPromises()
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
})

function methodsCalled(host: FakeHost) {
  return host.calls.map((call) => call.method).filter((m) => !['GetBindingDetails', 'GetConnectionInfo', 'GetLatencyInfo'].includes(m))
}

describe('key submission', () => {
  it('exchanges a PIN, checks the home and connects; the card appears', async () => {
    const host = application()
    const view = await mountHome()
    await submit(view, '  482913 ')
    expect(methodsCalled(host)).toEqual([
      'ListActiveBindings',
      'IsDebugModeEnabled',
      'GetToken',
      'ParseToken',
      'CheckVersionCompatibility',
      'ConnectToRelay',
      'ListActiveBindings',
    ])
    expect(host.calls.find((c) => c.method === 'GetToken')?.args).toEqual(['482913'])
    expect(host.calls.find((c) => c.method === 'ConnectToRelay')?.args).toEqual(['token-for-482913', false])
    const home = useHomeStore()
    expect(home.pin).toBe('')
    expect(home.userId).toBe('abcd1234')
    expect(home.tokenExpiration).not.toBe('')
    expect(home.connected).toBe(true)
    expect(view.findAll('[data-testid="connection-card"]')).toHaveLength(1)
    expect(view.get('[data-testid="connections-heading"]').text()).toBe('Active Connections (1)')
    expect(view.get('[data-testid="connect-button"]').text()).toBe('Connect')
  })

  it('asks for a PIN when the entry is blank and calls nothing', async () => {
    const host = application()
    const view = await mountHome()
    const before = host.calls.length
    useHomeStore().setPin('   ')
    await view.get('form').trigger('submit')
    await flushPromises()
    expect(host.calls.length).toBe(before)
    expect(view.get('[data-testid="token-error"]').text()).toBe('Please enter a PIN')
  })

  it('shows the error text of a failed exchange, or a fixed text when it is empty', async () => {
    const host = application({
      GetToken: () => {
        throw new Error('failed to retrieve token: invalid PIN')
      },
    })
    const view = await mountHome()
    await submit(view, '000000')
    expect(view.get('[data-testid="token-error"]').text()).toBe('failed to retrieve token: invalid PIN')
    expect(console.error).toHaveBeenCalledWith('Error getting token:', expect.any(Error))
    expect(host.count('ParseToken')).toBe(0)
    expect(useHomeStore().tokenLoading).toBe(false)

    host.handlers.GetToken = () => {
      throw new Error('')
    }
    await submit(view, '000001')
    expect(view.get('[data-testid="token-error"]').text()).toBe('Error retrieving token')
  })

  it('refuses a token without relay address before any compatibility check', async () => {
    const host = application({ ParseToken: () => ({ projectName: 'x' }) })
    const view = await mountHome()
    await submit(view, '111111')
    expect(view.get('[data-testid="token-error"]').text()).toBe('Token does not contain relay API information')
    expect(host.count('CheckVersionCompatibility')).toBe(0)
    expect(host.count('ConnectToRelay')).toBe(0)
  })

  it.each([
    [false, 65, 'GetToken'],
    [true, 64, 'GetToken'],
    [true, 65, 'ParseToken'],
  ])('debug mode %s, %d characters: first call is %s', async (debug, length, first) => {
    const host = application({ IsDebugModeEnabled: () => debug })
    const view = await mountHome()
    const before = host.calls.length
    await submit(view, 'k'.repeat(length))
    expect(host.calls[before].method).toBe(first)
    expect(host.count('ConnectToRelay')).toBe(1)
  })

  it('connects anyway when the compatibility check itself fails', async () => {
    const host = application({
      CheckVersionCompatibility: () => {
        throw new Error('no home version information found in token')
      },
    })
    await submit(await mountHome(), '123456')
    expect(host.count('ConnectToRelay')).toBe(1)
  })

  it('shows the connect error and leaves the loading state', async () => {
    application({
      ConnectToRelay: () => {
        throw new Error('failed to connect to relay: refused')
      },
    })
    const view = await mountHome()
    await submit(view, '123456')
    expect(view.get('[data-testid="connection-error"]').text()).toBe('failed to connect to relay: refused')
    expect(useHomeStore().connectionLoading).toBe(false)
    expect(view.findAll('[data-testid="connection-card"]')).toHaveLength(0)
  })
})

describe('compatibility decision', () => {
  it('connects at once with matching majors, even with missing optional features', async () => {
    const host = application({
      CheckVersionCompatibility: () => ({ ...matching, newerHomeVersion: true, missingFeatures: ['latency_tracking'] }),
    })
    const view = await mountHome()
    await submit(view, '123456')
    expect(host.count('ConnectToRelay')).toBe(1)
    expect(document.querySelector('[data-testid="version-modal"]')).toBeNull()
  })

  it('asks first when the majors differ, and continuing connects', async () => {
    const host = application({
      CheckVersionCompatibility: () => ({ majorVersionMatch: false, appVersion: '1.2', homeVersion: '2.0' }),
    })
    const view = await mountHome()
    await submit(view, '123456')
    expect(host.count('ConnectToRelay')).toBe(0)
    expect(document.querySelector('[data-testid="version-modal"]')).not.toBeNull()
    expect(view.get('[data-testid="connect-button"]').text()).toBe('Connecting...')
    ;(document.querySelector('[data-testid="version-modal-continue"]') as HTMLElement).click()
    await flushPromises()
    expect(host.count('ConnectToRelay')).toBe(1)
    expect(view.findAll('[data-testid="connection-card"]')).toHaveLength(1)
  })

  it('offers no way on after a protocol mismatch; cancel leaves everything idle', async () => {
    const host = application({
      CheckVersionCompatibility: () => ({ protocolMismatch: true, majorVersionMatch: true, homeProtocol: 2 }),
    })
    const view = await mountHome()
    await submit(view, '123456')
    expect(document.querySelector('[data-testid="version-modal"]')).not.toBeNull()
    expect(document.querySelector('[data-testid="version-modal-continue"]')).toBeNull()
    ;(document.querySelector('[data-testid="version-modal-cancel"]') as HTMLElement).click()
    await flushPromises()
    const home = useHomeStore()
    expect(home.connectionLoading).toBe(false)
    expect(home.tokenLoading).toBe(false)
    expect(host.count('ConnectToRelay')).toBe(0)
  })
})

describe('connection list', () => {
  it('polls every second while bindings exist and stops when the list empties', async () => {
    vi.useFakeTimers()
    const host = application()
    const view = await mountHome()
    await submit(view, '123456')
    const listed = host.count('ListActiveBindings')
    await vi.advanceTimersByTimeAsync(3000)
    expect(host.count('ListActiveBindings')).toBe(listed + 3)

    view.get('[data-testid="card-disconnect"]').trigger('click')
    await vi.advanceTimersByTimeAsync(0)
    expect(view.findAll('[data-testid="connection-card"]')).toHaveLength(0)
    expect(useHomeStore().connected).toBe(false)
    const afterEmpty = host.count('ListActiveBindings')
    await vi.advanceTimersByTimeAsync(5000)
    expect(host.count('ListActiveBindings')).toBe(afterEmpty)
  })

  it('lets the card of a newly listed binding glow for 3 seconds', async () => {
    vi.useFakeTimers()
    application()
    const view = await mountHome()
    await submit(view, '123456')
    const card = () => view.get('[data-testid="connection-card"]')
    expect(card().classes()).toContain('card-glow')
    await vi.advanceTimersByTimeAsync(3100)
    expect(card().classes()).not.toContain('card-glow')
  })
})
