// Pure rules of the log viewer: long entries, goto parsing, filters and the merge of the
// application's entries with the page's own.

// Source label the application gives its standard-logger lines; entries from GetLogs carry it.
export const backendSource = 'backend'
export const backendName = 'Backend'
export const consoleSource = 'console'

export interface LogViewerEntry {
  id: number
  counter: number
  timestamp: Date
  level: string
  source: string
  message: string
  data?: unknown[]
  collapsed: boolean
}

export const longEntryLimit = 15
export const longLineLength = 100
export const collapsedVisibleLines = 3

function lineCount(text: string): number {
  return text.split('\n').length
}

function dataLineCount(data: unknown[] | undefined): number {
  if (!data) return 0
  try {
    return lineCount(JSON.stringify(data, null, 2) ?? '')
  } catch {
    return 1
  }
}

// Lines of the message, plus half of them (rounded up) when any line is long, plus the
// lines of the data written as indented JSON.
export function entryWeight(message: string, data?: unknown[]): number {
  const lines = message.split('\n')
  const longBonus = lines.some((line) => line.length > longLineLength) ? Math.ceil(lines.length / 2) : 0
  return lines.length + longBonus + dataLineCount(data)
}

export function isLongEntry(message: string, data?: unknown[]): boolean {
  return entryWeight(message, data) > longEntryLimit
}

export function hiddenLineCount(message: string, data?: unknown[]): number {
  return lineCount(message) + dataLineCount(data) - collapsedVisibleLines
}

export function parseGoto(text: string): number | undefined {
  const match = /^goto>(\d+)$/i.exec(text)
  return match ? Number(match[1]) : undefined
}

export interface LogFilters {
  showConsole: boolean
  showBackendLogs: boolean
  showInfo: boolean
  showWarnings: boolean
  showErrors: boolean
}

export function passesFilters(entry: LogViewerEntry, filters: LogFilters): boolean {
  if (entry.source === consoleSource && !filters.showConsole) return false
  if (entry.source === backendSource && !filters.showBackendLogs) return false
  if (entry.level === 'info' && !filters.showInfo) return false
  if (entry.level === 'warn' && !filters.showWarnings) return false
  if (entry.level === 'error' && !filters.showErrors) return false
  return true
}

export function matchesSearch(entry: LogViewerEntry, search: string): boolean {
  if (!search) return true
  const needle = search.toLowerCase()
  return [entry.message, entry.level, entry.source].some((field) => field.toLowerCase().includes(needle))
}

function pad(value: number, width = 2): string {
  return String(value).padStart(width, '0')
}

export function formatLogTime(date: Date): string {
  if (Number.isNaN(date.getTime())) return '--:--:--.---'
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}.${pad(date.getMilliseconds(), 3)}`
}

function sameInstant(a: Date, b: Date): boolean {
  const at = a.getTime()
  const bt = b.getTime()
  if (at === bt) return true
  // Back-end times carry whole seconds; compare by second when the milliseconds differ.
  return Math.floor(at / 1000) === Math.floor(bt / 1000)
}

export interface BackendLine {
  timestamp: string
  level: string
  message: string
}

export interface MergeResult {
  entries: LogViewerEntry[]
  nextCounter: number
  nextId: number
  added: number
}

// Keeps the counter of every back-end line already listed, numbers the new ones, and sorts
// the page's entries and the back-end entries together by time (a stable sort).
export function mergeBackendLines(
  current: readonly LogViewerEntry[],
  lines: readonly BackendLine[],
  counter: number,
  nextId: number,
): MergeResult {
  const consoleEntries = current.filter((entry) => entry.source !== backendSource)
  const listed = current.filter((entry) => entry.source === backendSource)
  const used = new Set<LogViewerEntry>()
  const backend: LogViewerEntry[] = []
  let added = 0
  for (const line of lines) {
    const timestamp = new Date(line.timestamp)
    const message = String(line.message ?? '')
    const level = String(line.level ?? '')
    const known = listed.find(
      (entry) =>
        !used.has(entry) && entry.level === level && entry.message === message && sameInstant(entry.timestamp, timestamp),
    )
    if (known) {
      used.add(known)
      backend.push({ ...known, id: nextId++ })
      continue
    }
    backend.push({
      id: nextId++,
      counter: counter++,
      timestamp,
      level,
      source: backendSource,
      message,
      collapsed: isLongEntry(message),
    })
    added++
  }
  const merged = [...consoleEntries, ...backend]
  const order = new Map(merged.map((entry, index) => [entry, index]))
  merged.sort((a, b) => timeValue(a) - timeValue(b) || (order.get(a) ?? 0) - (order.get(b) ?? 0))
  return { entries: merged, nextCounter: counter, nextId, added }
}

function timeValue(entry: LogViewerEntry): number {
  const value = entry.timestamp.getTime()
  return Number.isNaN(value) ? 0 : value
}

export interface HighlightPart {
  text: string
  match: boolean
}

// Splits a message around the search matches; the view renders the parts as text nodes,
// so markup inside a message is never interpreted.
export function highlightParts(message: string, search: string): HighlightPart[] {
  if (!search) return [{ text: message, match: false }]
  const parts: HighlightPart[] = []
  const lower = message.toLowerCase()
  const needle = search.toLowerCase()
  let from = 0
  for (let at = lower.indexOf(needle); at !== -1; at = lower.indexOf(needle, from)) {
    if (at > from) parts.push({ text: message.slice(from, at), match: false })
    parts.push({ text: message.slice(at, at + needle.length), match: true })
    from = at + needle.length
  }
  if (from < message.length) parts.push({ text: message.slice(from), match: false })
  return parts
}
