import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { BindingEntry, CompatibilityResult } from '../src/bridge'
import BindingItem from '../src/components/BindingItem.vue'
import { storageKeys } from '../src/lib/storage'
import { useHomeStore } from '../src/stores/home'
import HomeView from '../src/views/HomeView.vue'
import {
  createPlugins,
  installBrowserHost,
  installFakeHost,
  mountWith,
  removeFakeHost,
  type Handler,
  type ScriptedHost,
} from './helpers'

const matching: CompatibilityResult = { majorVersionMatch: true, appVersion: '1.2', homeVersion: '1.0' }
const claims = { relayAPI: 'wss://relay.test.invalid', exp: 1763468429, userUUID: 'abcd1234-5678', projectName: 'Villa' }

// A scripted application: connecting adds a binding that the next list call returns.
function scriptedMethods(overrides: Record<string, Handler> = {}): Record<string, Handler> {
  const bindings: BindingEntry[] = []
  return {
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
  }
}

function application(overrides: Record<string, Handler> = {}, options: { events?: boolean } = {}) {
  return installFakeHost(scriptedMethods(overrides), options)
}

// A call that answers when the test says so.
function held() {
  let release: (value: unknown) => void = () => undefined
  const handler = () => new Promise((resolve) => (release = resolve))
  return { handler, release: (value: unknown) => release(value) }
}

let wrapper: VueWrapper | undefined

async function mountHome() {
  const plugins = createPlugins()
  wrapper = mountWith(HomeView, plugins)
  await flushPromises()
  return wrapper
}

function leaveHome() {
  wrapper?.unmount()
  wrapper = undefined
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

function methodsCalled(host: ScriptedHost) {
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

  it('Enter on an empty key asks for a PIN; Enter on a key submits it once, however often pressed', async () => {
    const host = application()
    const view = await mountHome()
    const before = host.calls.length
    const input = view.get('[data-testid="pin-input"]')
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(host.calls.length).toBe(before)
    expect(view.get('[data-testid="token-error"]').text()).toBe('Please enter a PIN')

    await input.setValue('123456')
    await input.trigger('keydown', { key: 'Enter' })
    await input.trigger('keydown', { key: 'Enter' })
    await flushPromises()
    expect(host.count('GetToken')).toBe(1)
    expect(host.count('ConnectToRelay')).toBe(1)
    expect(view.find('[data-testid="token-error"]').exists()).toBe(false)
  })

  it.each([
    ['the exchange answers no token', { GetToken: () => null }, 'token-error', 'Error retrieving token'],
    [
      'the check and the connection fail',
      {
        CheckVersionCompatibility: () => {
          throw new Error('no home version information found in token')
        },
        ConnectToRelay: () => {
          throw new Error('failed to connect to relay: refused')
        },
      },
      'connection-error',
      'failed to connect to relay: refused',
    ],
  ])('%s: the button is idle again and an error is shown', async (_name, overrides, errorId, text) => {
    application(overrides)
    const view = await mountHome()
    await submit(view, '123456')
    expect(view.get('[data-testid="connect-button"]').text()).toBe('Connect')
    expect(useHomeStore().connectionLoading).toBe(false)
    expect(useHomeStore().tokenLoading).toBe(false)
    expect(view.get(`[data-testid="${errorId}"]`).text()).toBe(text)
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

  it.each([
    [false, false],
    [true, true],
  ])('debug mode %s, insecure mode stored as on: the connection asks for insecure %s', async (debug, insecure) => {
    localStorage.setItem(storageKeys.insecureMode, 'true')
    const host = application({ IsDebugModeEnabled: () => debug })
    await submit(await mountHome(), '123456')
    expect(useHomeStore().insecureMode).toBe(true)
    expect(host.calls.find((c) => c.method === 'ConnectToRelay')?.args).toEqual(['token-for-123456', insecure])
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

  it('ends the attempt when the view is left with the dialog open', async () => {
    const host = application({ CheckVersionCompatibility: () => ({ majorVersionMatch: false }) })
    const view = await mountHome()
    await submit(view, '123456')
    expect(document.querySelector('[data-testid="version-modal"]')).not.toBeNull()
    leaveHome()
    await flushPromises()
    expect(document.querySelector('[data-testid="version-modal"]')).toBeNull()
    expect(useHomeStore().connectionLoading).toBe(false)
    expect(host.count('ConnectToRelay')).toBe(0)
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

describe('leaving the view', () => {
  it('a list that arrives after the view has gone starts no poll', async () => {
    vi.useFakeTimers()
    const list = held()
    const host = application({ ListActiveBindings: list.handler })
    await mountHome()
    leaveHome()
    list.release([{ id: 'b1', connection_state: 'connected' }])
    await vi.advanceTimersByTimeAsync(5000)
    expect(host.count('ListActiveBindings')).toBe(1)
  })

  it.each<[string, unknown]>([
    ['GetToken', 'token-for-123456'],
    ['CheckVersionCompatibility', { majorVersionMatch: false }],
    ['ConnectToRelay', null],
  ])('while %s is out: nothing further is called, no dialog opens, the button is idle', async (method, result) => {
    const call = held()
    const host = application({ [method]: call.handler })
    await submit(await mountHome(), '123456')
    expect(host.calls.at(-1)?.method).toBe(method)
    const before = host.calls.length
    leaveHome()
    call.release(result)
    await flushPromises()
    expect(host.calls.slice(before)).toEqual([])
    expect(document.querySelector('[data-testid="version-modal"]')).toBeNull()
    expect(useHomeStore().tokenLoading).toBe(false)
    expect(useHomeStore().connectionLoading).toBe(false)
  })
})

describe('program events', () => {
  const cards = (view: VueWrapper) => view.findAll('[data-testid="connection-card"]')
  const handedOver: BindingEntry = {
    id: 'h1',
    connection_state: 'connected',
    disconnect_reason: '',
    project_name: 'Hand-over',
  }

  it('a connection the page did not start appears with its event, changes and goes; nothing polls', async () => {
    vi.useFakeTimers()
    const host = application({}, { events: true })
    const view = await mountHome()
    const listed = host.count('ListActiveBindings')

    host.send('bindings-changed', [handedOver])
    await flushPromises()
    expect(cards(view)).toHaveLength(1)
    expect(view.get('[data-testid="card-status"]').text()).toBe('Connected')
    expect(view.get('[data-testid="card-project"]').text()).toBe('Hand-over')
    expect(useHomeStore().connected).toBe(true)
    await vi.advanceTimersByTimeAsync(5000)
    expect(host.count('ListActiveBindings')).toBe(listed)

    host.send('bindings-changed', [{ ...handedOver, connection_state: 'disconnected', disconnect_reason: 'peer' }])
    await flushPromises()
    expect(view.get('[data-testid="card-status"]').text()).toBe('Closed by peer')

    host.send('bindings-changed', { not: 'a list' })
    await flushPromises()
    expect(cards(view)).toHaveLength(1)
    expect(console.error).toHaveBeenCalledWith('Ignoring a malformed binding list event:', { not: 'a list' })

    host.send('bindings-changed', [])
    await flushPromises()
    expect(cards(view)).toHaveLength(0)
    expect(useHomeStore().connected).toBe(false)
  })

  it('a list answer overtaken by an event does not bring the older list back', async () => {
    const list = held()
    const host = application({ ListActiveBindings: list.handler }, { events: true })
    const view = await mountHome()
    host.send('bindings-changed', [handedOver])
    list.release([])
    await flushPromises()
    expect(cards(view)).toHaveLength(1)
  })

  it('in the browser the poll runs only while the channel is down, never twice, and stops with the view', async () => {
    vi.useFakeTimers()
    const host = installBrowserHost(scriptedMethods({ ListActiveBindings: () => [handedOver] }))
    const view = await mountHome()
    const listed = () => host.count('ListActiveBindings')
    expect(cards(view)).toHaveLength(1)

    // Down until the first poll answers: the fallback runs, and more refreshes add no second one.
    const start = listed()
    view.findComponent(BindingItem).vm.$emit('refreshBindings')
    view.findComponent(BindingItem).vm.$emit('refreshBindings')
    await vi.advanceTimersByTimeAsync(3000)
    expect(listed()).toBe(start + 2 + 3)

    // Up: one refresh for what changed before the cursor, then no more polling.
    host.polls[0].answer([], 1)
    await flushPromises()
    const up = listed()
    expect(up).toBe(start + 6)
    await vi.advanceTimersByTimeAsync(5000)
    expect(listed()).toBe(up)

    host.open()[0].respond(500, {})
    await flushPromises()
    await vi.advanceTimersByTimeAsync(1000)
    expect(listed()).toBe(up + 1)

    leaveHome()
    await vi.advanceTimersByTimeAsync(5000)
    expect(listed()).toBe(up + 1)
    expect(host.open()).toEqual([])
  })
})
