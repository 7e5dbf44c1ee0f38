import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { BindingEntry } from '../src/bridge'
import BindingItem from '../src/components/BindingItem.vue'
import { createPlugins, installFakeHost, mountWith, removeFakeHost } from './helpers'

const details = {
  traffic_stats: { tx: '1.00 KB', rx: '2.00 KB', tx_rate: '10 B/s' },
  discovery_cache_size: 2,
  last_discovery_received: '2025-11-18T12:00:00Z',
  time_since_last_discovery: '12.345678s',
  running_udp_servers: [
    { serverID: 's2', friendlyName: 'QX Beta', localAddress: '127.0.0.1:2000', remoteAddress: '10.0.0.2:3671' },
    { serverID: 's1', friendlyName: 'QX Alpha', localAddress: '127.0.0.1:3000', remoteAddress: '10.0.0.1:3671' },
  ],
}

let wrapper: VueWrapper | undefined

function mountCard(binding: BindingEntry, tokenDetails: Record<string, unknown> | null = null) {
  wrapper = mountWith(BindingItem, createPlugins(), { props: { binding, tokenDetails, isNew: false } })
  return wrapper
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
})
afterEach(() => {
  wrapper?.unmount()
  removeFakeHost()
  vi.useRealTimers()
})

describe('card refresh', () => {
  it('never overlaps two refreshes', async () => {
    let release: (value: unknown) => void = () => undefined
    const host = installFakeHost({
      GetBindingDetails: () => new Promise((resolve) => (release = resolve)),
      GetConnectionInfo: () => ({ relayName: 'Frankfurt 1' }),
      GetLatencyInfo: () => [],
    })
    const card = mountCard({ id: 'b1', connection_state: 'connected' })
    await vi.advanceTimersByTimeAsync(3500)
    expect(host.count('GetBindingDetails')).toBe(1)
    release(details)
    await vi.advanceTimersByTimeAsync(0)
    expect(host.count('GetConnectionInfo')).toBe(1)
    expect(card.get('[data-testid="card-relay"]').text()).toBe('Frankfurt 1')
    await vi.advanceTimersByTimeAsync(1000)
    expect(host.count('GetBindingDetails')).toBe(2)
  })

  it('keeps the last values when a refresh fails', async () => {
    const host = installFakeHost({
      GetBindingDetails: () => details,
      GetConnectionInfo: () => ({ projectName: 'From info', relayName: 'R1' }),
      GetLatencyInfo: () => [],
    })
    const card = mountCard({ id: 'b1', connection_state: 'connected' })
    await vi.advanceTimersByTimeAsync(0)
    host.handlers.GetBindingDetails = () => {
      throw new Error('binding with ID b1: not found')
    }
    await vi.advanceTimersByTimeAsync(1000)
    expect(console.error).toHaveBeenCalledWith('Error refreshing details for binding b1:', expect.any(Error))
    expect(card.get('[data-testid="card-project"]').text()).toBe('From info')
    expect(card.get('[data-testid="card-relay"]').text()).toBe('R1')
  })

  it('fetches nothing for a binding the relay has closed', async () => {
    const host = installFakeHost({ GetLatencyInfo: () => [] })
    const card = mountCard(
      { id: 'b1', connection_state: 'disconnected', disconnect_reason: 'peer' },
      { projectName: 'Villa', relayName: 'Token relay' },
    )
    await vi.advanceTimersByTimeAsync(3000)
    expect(host.count('GetBindingDetails')).toBe(0)
    expect(card.get('[data-testid="card-status"]').text()).toBe('Closed by peer')
    expect(card.get('[data-testid="card-project"]').text()).toBe('Villa')
    expect(card.get('[data-testid="card-relay"]').text()).toBe('Token relay')
    expect(card.find('[data-testid="card-remove"]').exists()).toBe(true)
  })

  it('stops refreshing once the binding gets a disconnect reason', async () => {
    const host = installFakeHost({ GetBindingDetails: () => details, GetConnectionInfo: () => ({}), GetLatencyInfo: () => [] })
    const card = mountCard({ id: 'b1', connection_state: 'connected' })
    await vi.advanceTimersByTimeAsync(2000)
    const calls = host.count('GetBindingDetails')
    await card.setProps({ binding: { id: 'b1', connection_state: 'disconnected', disconnect_reason: 'peer' } })
    await vi.advanceTimersByTimeAsync(3000)
    expect(host.count('GetBindingDetails')).toBe(calls)
  })
})

describe('card panels', () => {
  it('lists traffic and the discovered interfaces in order, and the discovery age', async () => {
    installFakeHost({ GetBindingDetails: () => details, GetConnectionInfo: () => ({}), GetLatencyInfo: () => [] })
    const card = mountCard({ id: 'b1', connection_state: 'connected' })
    await vi.advanceTimersByTimeAsync(0)
    await card.get('[data-testid="card-info-toggle"]').trigger('click')
    expect(card.get('[data-testid="card-info-toggle"]').text()).toBe('Hide Info')
    const panel = card.get('[data-testid="card-info-panel"]')
    expect(panel.text()).toContain('Upload Total:1.00 KB')
    expect(panel.text()).toContain('Download Rate:N/A')
    expect(panel.text()).toContain('Discovered KNX Interfaces (2)')
    expect(card.findAll('[data-testid="server-row"]').map((row) => row.text())).toEqual([
      'QX Alpha127.0.0.1:3000→10.0.0.1:3671',
      'QX Beta127.0.0.1:2000→10.0.0.2:3671',
    ])
    const advanced = card.findAll('button').find((b) => b.text() === 'Advanced Connection Details')
    await advanced?.trigger('click')
    expect(panel.text()).toMatch(/Last Discovery:.*\(12s ago\)/)
  })
})

describe('certificate warning', () => {
  const warning = [
    'Certificate not verified',
    "The relay's TLS certificate is not checked for this connection (debug mode).",
  ]

  it.each<[boolean | undefined, string[][]]>([
    [true, [warning]],
    [false, []],
    [undefined, []],
  ])('insecure_skip_verify %s', async (skip, expected) => {
    installFakeHost({ GetBindingDetails: () => details, GetConnectionInfo: () => ({}), GetLatencyInfo: () => [] })
    const card = mountCard({ id: 'b1', connection_state: 'connected', insecure_skip_verify: skip })
    const shown = card.findAll('[data-testid="card-insecure"]').map((badge) => [badge.text(), badge.attributes('title')])
    expect(shown).toEqual(expected)
  })
})

describe('clear-text warning', () => {
  const warning = [
    'Not encrypted',
    'The relay or the token server is reached over ws:// or http:// for this connection (debug mode).',
  ]

  it.each<[boolean | undefined, string[][]]>([
    [true, [warning]],
    [false, []],
    [undefined, []],
  ])('unencrypted %s', async (clear, expected) => {
    installFakeHost({ GetBindingDetails: () => details, GetConnectionInfo: () => ({}), GetLatencyInfo: () => [] })
    const card = mountCard({ id: 'b1', connection_state: 'connected', unencrypted: clear })
    const shown = card.findAll('[data-testid="card-unencrypted"]').map((badge) => [badge.text(), badge.attributes('title')])
    expect(shown).toEqual(expected)
  })
})

describe('card action', () => {
  it.each([
    ['connected', 'card-disconnect', 'DisconnectFromRelay'],
    ['reconnecting', 'card-disconnect', 'DisconnectFromRelay'],
    ['disconnected', 'card-remove', 'RemoveBinding'],
  ])('a %s binding: %s calls %s and asks for a refresh', async (state, button, method) => {
    const host = installFakeHost({
      GetBindingDetails: () => details,
      GetConnectionInfo: () => ({}),
      GetLatencyInfo: () => [],
      DisconnectFromRelay: () => null,
      RemoveBinding: () => null,
    })
    const card = mountCard({ id: 'b7', connection_state: state })
    await card.get(`[data-testid="${button}"]`).trigger('click')
    await flushPromises()
    expect(host.calls.find((c) => c.method === method)?.args).toEqual(['b7'])
    expect(card.emitted('disconnect')).toEqual([['b7']])
    expect(card.emitted('refreshBindings')).toHaveLength(1)
  })

  it('emits nothing when the action fails', async () => {
    installFakeHost({
      GetBindingDetails: () => details,
      GetConnectionInfo: () => ({}),
      GetLatencyInfo: () => [],
      DisconnectFromRelay: () => {
        throw new Error('not found')
      },
    })
    const card = mountCard({ id: 'b7', connection_state: 'connected' })
    await card.get('[data-testid="card-disconnect"]').trigger('click')
    await flushPromises()
    expect(console.error).toHaveBeenCalledWith('Error disconnecting:', expect.any(Error))
    expect(card.emitted('disconnect')).toBeUndefined()
  })
})

describe('card lines', () => {
  const entry: BindingEntry = {
    id: 'b1',
    connection_state: 'connected',
    device_uuid: 'home-1',
    expires_at: '2026-12-16T09:31:41+01:00',
    project_name: 'Villa from the list',
    user_first_name: 'Sim',
    user_last_name: 'User',
    user_email: 'sim@example.invalid',
    relay_name: 'Relay from the list',
    relay_country: 'AT',
  }
  const validUntil = new Date('2026-12-16T08:31:41Z').toLocaleString('en')
  const token = {
    deviceUUID: 'home-1',
    exp: Date.parse('2026-12-16T08:31:41Z') / 1000,
    projectName: 'Villa from the token',
    user: { FirstName: 'Anna', LastName: 'Berger', Email: 'a@b' },
    relayName: 'Relay from the token',
    relayCountry: 'DE',
  }
  const fromList = ['Villa from the list', 'Sim User (sim@example.invalid)', validUntil, 'Relay from the list', 'fi-at']

  it.each<[string, BindingEntry, Record<string, unknown> | null, string[]]>([
    ['no token details (a reload)', entry, null, fromList],
    ["another binding's token details", entry, { ...token, deviceUUID: 'home-2' }, fromList],
    ['token details of another expiry', entry, { ...token, exp: token.exp + 60 }, fromList],
    [
      "this binding's token details",
      entry,
      token,
      ['Villa from the token', 'Anna Berger (a@b)', validUntil, 'Relay from the token', 'fi-de'],
    ],
    [
      'a list entry without token lines',
      { id: 'b1', connection_state: 'connected' },
      null,
      ['No project name', 'No user information', 'N/A', 'N/A', ''],
    ],
  ])('with %s', async (_name, binding, tokenDetails, [project, user, valid, relay, flag]) => {
    installFakeHost({ GetBindingDetails: () => details, GetConnectionInfo: () => ({}), GetLatencyInfo: () => [] })
    const card = mountCard(binding, tokenDetails)
    await vi.advanceTimersByTimeAsync(0)
    expect(card.get('[data-testid="card-project"]').text()).toBe(project)
    expect(card.get('[data-testid="card-user"]').text()).toBe(user)
    expect(card.get('[data-testid="card-valid-until"]').text()).toBe(valid)
    expect(card.get('[data-testid="card-relay"]').text()).toBe(relay)
    const icon = card.find('[data-testid="card-relay"] .fi')
    expect(icon.exists() ? icon.classes().filter((c) => c.startsWith('fi-')) : []).toEqual(flag ? [flag] : [])
  })
})
