// Small text helpers shared by the views.

export function isPresent(value: unknown): boolean {
  return value !== undefined && value !== null && value !== ''
}

// The first value that is present and not empty, as text.
export function firstPresent(...values: unknown[]): string | undefined {
  const found = values.find(isPresent)
  return found === undefined ? undefined : String(found)
}

export function asRecord(value: unknown): Record<string, unknown> | undefined {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : undefined
}

export function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message
  return typeof err === 'string' ? err : String(err)
}

// A local date and time; `locale` follows the interface language.
export function formatDateTime(date: Date, locale?: string): string {
  try {
    return date.toLocaleString(locale)
  } catch {
    return date.toLocaleString()
  }
}

export function formatUnixSeconds(seconds: unknown, locale?: string): string | undefined {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return undefined
  return formatDateTime(new Date(seconds * 1000), locale)
}

// Text form of one console argument: texts as they are, errors as "Name: message",
// anything else as JSON, falling back to its plain text form.
export function argumentText(value: unknown): string {
  if (typeof value === 'string') return value
  if (value instanceof Error) return String(value)
  if (value !== null && typeof value === 'object') {
    try {
      return JSON.stringify(value) ?? String(value)
    } catch {
      return String(value)
    }
  }
  return String(value)
}

export function joinArguments(args: readonly unknown[]): string {
  return args.map(argumentText).join(' ')
}
