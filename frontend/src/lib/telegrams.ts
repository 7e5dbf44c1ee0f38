// Rules of the bus monitor: the rows kept, the filter, the texts of a row and the CSV export.
import type { Telegram, TunnelCounters } from '../bridge'

// As many as the application keeps per connection.
export const maxRows = 5000

export function appendTelegrams(rows: readonly Telegram[], added: readonly Telegram[]): Telegram[] {
  const next = rows.concat(added)
  return next.length > maxRows ? next.slice(-maxRows) : next
}

// Case-insensitive part of the source, the destination or the service name.
export function matchesFilter(telegram: Telegram, filter: string): boolean {
  const needle = filter.trim().toLowerCase()
  if (!needle) return true
  return [telegram.source, telegram.destination, telegram.service].some((field) =>
    (field ?? '').toLowerCase().includes(needle),
  )
}

export function isInvalid(telegram: Telegram): boolean {
  return telegram.code === 'invalid'
}

// The clock time as the application wrote it (its local time), cut to the millisecond; read
// from the text so that the page's time zone cannot shift it.
export function clockTime(time: string): string {
  const match = /T(\d\d:\d\d:\d\d)(?:[.,](\d+))?/.exec(time)
  if (!match) return time
  return `${match[1]}.${(match[2] ?? '').padEnd(3, '0').slice(0, 3)}`
}

export function sortCounters(list: readonly TunnelCounters[]): TunnelCounters[] {
  return [...list].sort((a, b) => a.server.localeCompare(b.server) || a.channel - b.channel)
}

const csvColumns = [
  'seq',
  'time',
  'direction',
  'server',
  'channel',
  'counter',
  'code',
  'source',
  'destination',
  'priority',
  'repeat',
  'hops',
  'service',
  'data',
  'length',
] as const satisfies readonly (keyof Telegram)[]

export function csvField(value: unknown): string {
  const text = String(value ?? '')
  return /[",\r\n]|^\s|\s$/.test(text) ? `"${text.replaceAll('"', '""')}"` : text
}

// Every field of the rows under a header of the field names, lines ended by CR LF. The byte
// order mark makes spreadsheet programs read the text as UTF-8 (the data may end with "…").
export function telegramsCsv(rows: readonly Telegram[]): string {
  const lines = [csvColumns.join(','), ...rows.map((row) => csvColumns.map((name) => csvField(row[name])).join(','))]
  return '\uFEFF' + lines.map((line) => `${line}\r\n`).join('')
}

function pad(value: number): string {
  return String(value).padStart(2, '0')
}

export function csvFileName(now: Date): string {
  const date = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}`
  const time = `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`
  return `bus-monitor-${date}-${time}.csv`
}
