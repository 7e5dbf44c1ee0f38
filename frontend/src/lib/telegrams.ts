// Rules of the bus monitor: the rows kept, the filter, the texts of a row, what a group
// telegram means by the imported addresses, and the CSV export.
import type { Telegram, TunnelCounters } from '../bridge'
import { decodeGroupValue } from './dpt'
import { groupValueText, type Translate } from './dpt-text'
import { parseGroupAddress, type GroupAddressEntry } from './group-addresses'

// As many as the application keeps per connection.
export const maxRows = 5000

export function appendTelegrams(rows: readonly Telegram[], added: readonly Telegram[]): Telegram[] {
  const next = rows.concat(added)
  return next.length > maxRows ? next.slice(-maxRows) : next
}

// What the imported group addresses make of a telegram; empty texts where they say nothing.
export interface TelegramMeaning {
  name: string
  // The main and middle group, "Lighting / Kitchen".
  groups: string
  description: string
  dpt: string
  value: string
  // The payload's length does not fit the type.
  misfit: boolean
}

// A row of the monitor: the telegram as the application sent it, and its meaning.
export interface MonitorRow extends Telegram {
  meaning: TelegramMeaning
}

const noMeaning: TelegramMeaning = { name: '', groups: '', description: '', dpt: '', value: '', misfit: false }

// The service's data as bytes; undefined when the application kept only their start. A value of
// up to six bits arrives as one byte: the low bits of the APCI octet.
export function payloadBytes(telegram: Telegram): Uint8Array | undefined {
  if (telegram.data.endsWith('…')) return undefined
  return Uint8Array.from(telegram.data.split(' ').filter(Boolean), (byte) => parseInt(byte, 16))
}

type ValueMeaning = Pick<TelegramMeaning, 'value' | 'misfit'>

function valueOf(telegram: Telegram, dpt: string, locale: string, t: Translate): ValueMeaning {
  if (telegram.service === 'GroupValueRead') return { value: t('busMonitor.read'), misfit: false }
  if (!dpt || (telegram.service !== 'GroupValueWrite' && telegram.service !== 'GroupValueResponse')) {
    return { value: '', misfit: false }
  }
  const value = decodeGroupValue(dpt, payloadBytes(telegram) ?? new Uint8Array())
  if (!value) return { value: '', misfit: false }
  return { value: groupValueText(value, locale, t), misfit: 'misfit' in value }
}

// The name of a group destination and the value it carries, read with the type imported for it.
export function telegramMeaning(
  telegram: Telegram,
  addresses: ReadonlyMap<number, GroupAddressEntry>,
  locale: string,
  t: Translate,
): TelegramMeaning {
  if (!telegram.destination.includes('/')) return noMeaning
  const address = parseGroupAddress(telegram.destination)
  const entry = address === undefined ? undefined : addresses.get(address)
  return {
    name: entry?.name ?? '',
    groups: entry?.groups.join(' / ') ?? '',
    description: entry?.description ?? '',
    dpt: entry?.dpt ?? '',
    ...valueOf(telegram, entry?.dpt ?? '', locale, t),
  }
}

// Case-insensitive part of the source, the destination, the service name, or of the group
// address's name, groups or value.
export function matchesFilter(row: MonitorRow, filter: string): boolean {
  const needle = filter.trim().toLowerCase()
  if (!needle) return true
  const { name, groups, value } = row.meaning
  return [row.source, row.destination, row.service, name, groups, value].some((field) =>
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

const csvMeaningColumns = ['name', 'dpt', 'value'] as const satisfies readonly (keyof TelegramMeaning)[]

// Every field of the rows, then the group address's name, type and value, under a header of
// the field names, lines ended by CR LF. The byte order mark makes spreadsheet programs read the
// text as UTF-8 (the data may end with "…", names and values are the user's own).
export function telegramsCsv(rows: readonly MonitorRow[]): string {
  const header = [...csvColumns, ...csvMeaningColumns].join(',')
  const line = (row: MonitorRow) =>
    [...csvColumns.map((name) => row[name]), ...csvMeaningColumns.map((name) => row.meaning[name])]
      .map(csvField)
      .join(',')
  return '\uFEFF' + [header, ...rows.map(line)].map((text) => `${text}\r\n`).join('')
}

function pad(value: number): string {
  return String(value).padStart(2, '0')
}

export function csvFileName(now: Date): string {
  const date = `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}`
  const time = `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`
  return `bus-monitor-${date}-${time}.csv`
}
