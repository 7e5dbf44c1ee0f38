// Rules of the latency diagram: which entries stand for the two links, their labels, the
// round-trip text and its colour, and relative times.
import type { LatencyEntry } from '../bridge'

export type Translate = (key: string, params?: Record<string, unknown>) => string

export const staleAfterMs = 10_000

export function integratorEntry(entries: readonly LatencyEntry[]): LatencyEntry | undefined {
  return entries.find((entry) => entry.role === 'user' || entry.role === 'integrator')
}

export function deviceEntry(entries: readonly LatencyEntry[]): LatencyEntry | undefined {
  return entries.find((entry) => entry.role === 'server' || entry.role === 'device')
}

export function isStale(entry: LatencyEntry, now: number): boolean {
  const seen = entry.lastSeen ? Date.parse(entry.lastSeen) : Number.NaN
  // An entry without a readable time cannot be shown as fresh.
  return Number.isNaN(seen) || now - seen > staleAfterMs
}

function hasMeasurement(entry: LatencyEntry): boolean {
  return typeof entry.latencyUs === 'number' && entry.latencyUs > 0
}

export function formatLatency(us: number): string {
  if (us >= 1_000_000) return `${(us / 1_000_000).toFixed(2)} s`
  if (us >= 1_000) return `${(us / 1_000).toFixed(2)} ms`
  return `${Math.round(us)} μs`
}

export type LinkTone = 'missing' | 'stale' | 'ok'

export interface LinkStatus {
  label: string
  tone: LinkTone
}

export const linkColors: Record<LinkTone, string> = {
  missing: '#f44336',
  stale: '#ff9800',
  ok: '#4caf50',
}

export function linkStatus(entry: LatencyEntry | undefined, now: number): LinkStatus {
  if (!entry) return { label: 'x', tone: 'missing' }
  if (isStale(entry, now)) return { label: '?', tone: 'stale' }
  if (!hasMeasurement(entry)) return { label: 'x', tone: 'missing' }
  return { label: formatLatency(entry.latencyUs as number), tone: 'ok' }
}

export interface RoundTrip {
  text: string
  // Round trip in milliseconds, or -1 when the text is not a latency.
  ms: number
}

export function roundTrip(
  user: LatencyEntry | undefined,
  device: LatencyEntry | undefined,
  now: number,
  t: Translate,
): RoundTrip {
  if (!user || !device) return { text: t('latencyVisualization.notAvailable'), ms: -1 }
  if (isStale(user, now) || isStale(device, now)) return { text: t('latencyVisualization.dataStale'), ms: -1 }
  if (!hasMeasurement(user) || !hasMeasurement(device)) {
    return { text: t('latencyVisualization.connectionIssue'), ms: -1 }
  }
  const us = 2 * ((user.latencyUs as number) + (device.latencyUs as number))
  return { text: formatLatency(us), ms: us / 1000 }
}

// Green below 200 ms, a blend from a third of the way to red up to red at 400 ms, red up to
// 500 ms, purple beyond.
export function roundTripColor(ms: number): string {
  if (ms < 0) return '#666666'
  if (ms < 200) return '#4caf50'
  if (ms < 400) {
    const d = (ms - 100) / 300
    return `rgb(${Math.round(76 + 168 * d)}, ${Math.round(175 - 108 * d)}, ${Math.round(80 - 26 * d)})`
  }
  if (ms <= 500) return '#f44336'
  return '#a855f7'
}

export function relativeTime(lastSeen: string | undefined, now: number, t: Translate): string {
  const seen = lastSeen ? Date.parse(lastSeen) : Number.NaN
  if (Number.isNaN(seen)) return t('global.na')
  const ago = now - seen
  if (ago < 1_000) return t('latencyVisualization.justNow')
  if (ago < 60_000) return t('global.secondsAgo', { value: Math.round(ago / 1_000) })
  if (ago < 3_600_000) return t('global.minutesAgo', { value: Math.round(ago / 60_000) })
  return t('global.hoursAgo', { value: Math.round(ago / 3_600_000) })
}
