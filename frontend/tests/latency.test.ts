// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { createAppI18n } from '../src/i18n'
import {
  deviceEntry,
  formatLatency,
  integratorEntry,
  linkStatus,
  relativeTime,
  roundTrip,
  roundTripColor,
} from '../src/lib/latency'

const { t } = createAppI18n('en').global
const now = Date.parse('2025-11-18T12:00:00Z')
const seen = (msAgo: number) => new Date(now - msAgo).toISOString()

describe('round-trip colour', () => {
  it.each([
    [-1, '#666666'],
    [0, '#4caf50'],
    [199.9, '#4caf50'],
    [200, 'rgb(132, 139, 71)'],
    [300, 'rgb(188, 103, 63)'],
    [400, '#f44336'],
    [450, '#f44336'],
    [500, '#f44336'],
    [500.1, '#a855f7'],
  ])('R = %d ms gives %s', (ms, color) => {
    expect(roundTripColor(ms)).toBe(color)
  })
})

describe('latency text', () => {
  it.each([
    [100, '100 μs'],
    [999.4, '999 μs'],
    [1000, '1.00 ms'],
    [40_000, '40.00 ms'],
    [1_000_000, '1.00 s'],
    [2_345_678, '2.35 s'],
  ])('%d µs reads %s', (us, text) => {
    expect(formatLatency(us)).toBe(text)
  })
})

describe('links and round trip', () => {
  const user = { role: 'user', latencyUs: 40_000, lastSeen: seen(500), tunnelId: 'u' }
  const device = { role: 'server', latencyUs: 60_000, lastSeen: seen(500), tunnelId: 'd' }

  it('picks the first integrator and the first device entry', () => {
    const entries = [{ role: 'observer' }, { role: 'integrator', tunnelId: 'i' }, device, user]
    expect(integratorEntry(entries)?.tunnelId).toBe('i')
    expect(deviceEntry(entries)?.tunnelId).toBe('d')
  })

  it('shows both links and a round trip of twice their sum', () => {
    expect(linkStatus(user, now)).toEqual({ label: '40.00 ms', tone: 'ok' })
    expect(linkStatus(device, now)).toEqual({ label: '60.00 ms', tone: 'ok' })
    const trip = roundTrip(user, device, now, t)
    expect(trip).toEqual({ text: '200.00 ms', ms: 200 })
    expect(roundTripColor(trip.ms)).toBe('rgb(132, 139, 71)')
  })

  it.each([
    ['missing device', user, undefined, 'x', 'Not available'],
    ['stale device', user, { ...device, lastSeen: seen(11_000) }, '?', 'Data stale'],
    ['no measurement', user, { ...device, latencyUs: 0 }, 'x', 'Connection issue'],
  ])('%s', (_name, u, d, deviceLabel, tripText) => {
    expect(linkStatus(d, now).label).toBe(deviceLabel)
    const trip = roundTrip(u, d, now, t)
    expect(trip.text).toBe(tripText)
    expect(roundTripColor(trip.ms)).toBe('#666666')
  })
})

describe('relative time', () => {
  it.each([
    [undefined, 'N/A'],
    [seen(999), 'just now'],
    [seen(5_400), '5 sec ago'],
    [seen(59_999), '60 sec ago'],
    [seen(90_000), '2 min ago'],
    [seen(3 * 3_600_000), '3 hrs ago'],
  ])('%s reads %s', (lastSeen, text) => {
    expect(relativeTime(lastSeen, now, t)).toBe(text)
  })
})
