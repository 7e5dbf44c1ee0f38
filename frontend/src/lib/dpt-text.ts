// A decoded group value as the user reads it: words in the interface's language, numbers, dates
// and times in that language's format.
import type { GroupValue, ValuePart } from './dpt'

export type Translate = (key: string, params?: Record<string, unknown>) => string

// Formatters are costly to make and the monitor formats thousands of rows.
const formatters = new Map<string, Intl.NumberFormat | Intl.DateTimeFormat>()

function cached<T extends Intl.NumberFormat | Intl.DateTimeFormat>(key: string, make: () => T): T {
  let formatter = formatters.get(key)
  if (!formatter) {
    formatter = make()
    formatters.set(key, formatter)
  }
  return formatter as T
}

function numberFormat(locale: string, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  return cached(`n|${locale}|${JSON.stringify(options)}`, () => new Intl.NumberFormat(locale, options))
}

// The clock of the date and time types is the value's own, so it is read as UTC.
function dateFormat(locale: string, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  const key = `d|${locale}|${JSON.stringify(options)}`
  return cached(key, () => new Intl.DateTimeFormat(locale, { ...options, timeZone: 'UTC' }))
}

export function formatNumber(value: number, locale: string, options: Intl.NumberFormatOptions = {}): string {
  return numberFormat(locale, options).format(value)
}

// A 4-byte float spans 10^-45 to 10^38: beyond what reads well in full, it is written as a power of ten.
function significantOptions(value: number, digits: number): Intl.NumberFormatOptions {
  const size = Math.abs(value)
  const extreme = size >= 1e15 || (size !== 0 && size < 1e-6)
  return extreme ? { notation: 'scientific', maximumSignificantDigits: digits } : { maximumSignificantDigits: digits }
}

function partText(part: ValuePart, locale: string, t: Translate): string {
  if ('number' in part) {
    const options = part.significant
      ? significantOptions(part.number, part.significant)
      : { maximumFractionDigits: part.fraction ?? 0 }
    const number = formatNumber(part.number, locale, options)
    return part.unit ? `${number} ${part.unit}` : number
  }
  if ('word' in part) {
    const params = Object.fromEntries(
      Object.entries(part.params ?? {}).map(([name, value]) => [
        name,
        formatNumber(value, locale, { maximumFractionDigits: 1 }),
      ]),
    )
    return t(`dpt.${part.word}`, params)
  }
  if ('text' in part) return part.text
  if ('weekday' in part) {
    // 2024-01-01 was a Monday.
    return dateFormat(locale, { weekday: 'long' }).format(Date.UTC(2024, 0, part.weekday))
  }
  if ('date' in part) {
    const { year, month, day } = part.date
    const options: Intl.DateTimeFormatOptions =
      year === undefined ? { month: 'long', day: 'numeric' } : { year: 'numeric', month: '2-digit', day: '2-digit' }
    return dateFormat(locale, options).format(Date.UTC(year ?? 2000, month - 1, day))
  }
  const { hour, minute, second } = part.time
  return dateFormat(locale, { timeStyle: 'medium' }).format(Date.UTC(2000, 0, 1, hour, minute, second))
}

export function groupValueText(value: GroupValue, locale: string, t: Translate): string {
  if ('misfit' in value) return t('dpt.misfit', { dpt: value.misfit })
  return value.parts.map((part) => partText(part, locale, t)).join(', ')
}
