// @vitest-environment node
import { describe, expect, it } from 'vitest'
import type { BindingEntry, RunningServer } from '../src/bridge'
import {
  cachedDeviceCount,
  discoveryAge,
  isServerActive,
  localPort,
  projectName,
  relayFlag,
  sortServers,
  statusBadge,
  userLine,
} from '../src/lib/binding'

const entry = (over: Partial<BindingEntry>): BindingEntry => ({ id: 'b1', ...over })

describe('status badge', () => {
  it.each([
    [{ is_expired: true, connection_state: 'connected' }, 'bindingItem.expired', 'failed'],
    [{ connection_state: 'connecting' }, 'bindingItem.connecting', 'pending'],
    [{ connection_state: 'reconnecting' }, 'bindingItem.reconnecting', 'pending'],
    [{ connection_state: 'connected' }, 'bindingItem.connected', 'ok'],
    [{ connection_state: 'disconnected', disconnect_reason: 'peer' }, 'bindingItem.closedByPeer', 'failed'],
    [{ connection_state: 'disconnected', disconnect_reason: 'user' }, 'bindingItem.disconnected', 'failed'],
    [{ connection_state: 'disconnected' }, 'bindingItem.disconnected', 'failed'],
    [{ connection_state: 'weird' }, 'bindingItem.disconnected', 'failed'],
    [{}, 'bindingItem.disconnected', 'failed'],
  ])('%o -> %s', (over, key, tone) => {
    expect(statusBadge(entry(over))).toEqual({ key, tone })
  })
})

describe('discovery age', () => {
  it.each([
    ['12.345678s', '12s'],
    ['12.5s', '13s'],
    ['1m3.2s', '1m3.2s'],
    ['850.2ms', '850ms'],
    ['', ''],
    [undefined, ''],
  ])('%s -> %s', (input, expected) => {
    expect(discoveryAge(input)).toBe(expected)
  })
})

describe('server rows', () => {
  const row = (friendlyName: string | undefined, localAddress: string): RunningServer => ({ friendlyName, localAddress })

  it('orders named rows by name, then by numeric port, unnamed rows last by address text', () => {
    const sorted = sortServers([
      row(undefined, '127.0.0.1:30'),
      row('QX Beta', '127.0.0.1:10'),
      row('QX Alpha', '127.0.0.1:1000'),
      row(undefined, '127.0.0.1:200'),
      row('QX Alpha', '127.0.0.1:900'),
    ])
    expect(sorted.map((s) => `${s.friendlyName ?? '-'} ${s.localAddress}`)).toEqual([
      'QX Alpha 127.0.0.1:900',
      'QX Alpha 127.0.0.1:1000',
      'QX Beta 127.0.0.1:10',
      '- 127.0.0.1:200',
      '- 127.0.0.1:30',
    ])
  })

  it.each([
    ['127.0.0.1:14233', 14233],
    ['127.0.0.1:', 0],
    ['127.0.0.1:abc', 0],
    ['no-port', 0],
    [undefined, 0],
  ])('local port of %s is %d', (address, port) => {
    expect(localPort(address)).toBe(port)
  })

  it('is active when read or written within the last two seconds', () => {
    const now = Date.parse('2025-11-18T12:00:10Z')
    expect(isServerActive({ lastReadAt: '2025-11-18T12:00:08.500Z' }, now)).toBe(true)
    expect(isServerActive({ lastWriteAt: '2025-11-18T12:00:09Z' }, now)).toBe(true)
    expect(isServerActive({ lastReadAt: '2025-11-18T12:00:08Z' }, now)).toBe(false)
    expect(isServerActive({}, now)).toBe(false)
  })
})

describe('card values', () => {
  it('takes the project name from the token, its project object, then the connection info', () => {
    expect(projectName({ projectName: 'A', project: { name: 'B' } }, { projectName: 'C' })).toBe('A')
    expect(projectName({ projectName: '', project: { name: 'B' } }, { projectName: 'C' })).toBe('B')
    expect(projectName(null, { projectName: 'C' })).toBe('C')
    expect(projectName(null, {})).toBe('No project name')
  })

  it.each([
    [{ user: { FirstName: 'Anna', LastName: 'Berger', Email: 'a@b' } }, 'Anna Berger (a@b)'],
    [{ user: { FirstName: 'Anna', LastName: 'Berger' } }, 'Anna Berger'],
    [{ user: { FirstName: 'Anna', Email: 'a@b' } }, 'a@b'],
    [{ user: {} }, 'No user information'],
    [{ userEmail: 'a@b' }, 'No user information'],
    [null, 'No user information'],
  ])('user line of %o', (token, expected) => {
    expect(userLine(token)).toBe(expected)
  })

  it('shows a flag only for a two-letter relay country', () => {
    expect(relayFlag({ relayCountry: 'DE' })).toBe('de')
    expect(relayFlag({ relayCountry: 'DEU' })).toBeUndefined()
    expect(relayFlag({})).toBeUndefined()
  })

  it('counts cached devices only for a disconnected binding with a cache', () => {
    expect(cachedDeviceCount(entry({ connection_state: 'disconnected' }), { discovery_cache_size: 3 })).toBe(3)
    expect(cachedDeviceCount(entry({ connection_state: 'connected' }), { discovery_cache_size: 3 })).toBeUndefined()
    expect(cachedDeviceCount(entry({ connection_state: 'disconnected' }), { discovery_cache_size: 0 })).toBeUndefined()
  })
})
