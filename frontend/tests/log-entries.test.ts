// @vitest-environment node
import { describe, expect, it } from 'vitest'
import {
  backendSource,
  consoleSource,
  entryWeight,
  formatLogTime,
  hiddenLineCount,
  highlightParts,
  isLongEntry,
  matchesSearch,
  mergeBackendLines,
  parseGoto,
  passesFilters,
  type LogViewerEntry,
} from '../src/lib/log-entries'

const lines = (count: number, longAt = -1) =>
  Array.from({ length: count }, (_, i) => (i === longAt ? 'x'.repeat(120) : `line ${i}`)).join('\n')

describe('long entries', () => {
  it.each([
    ['4 lines, one long', lines(4, 2), undefined, 6, false, 1],
    ['12 lines, one long', lines(12, 0), undefined, 18, true, 9],
    ['15 short lines', lines(15), undefined, 15, false, 12],
    ['16 short lines', lines(16), undefined, 16, true, 13],
    ['one line with data', 'a b', ['a', { b: 1 }], 1 + 6, false, 4],
  ])('%s', (_name, message, data, weight, long, hidden) => {
    expect(entryWeight(message, data)).toBe(weight)
    expect(isLongEntry(message, data)).toBe(long)
    expect(hiddenLineCount(message, data)).toBe(hidden)
  })
})

describe('goto', () => {
  it.each([
    ['goto>12', 12],
    ['GOTO>7', 7],
    ['goto>', undefined],
    ['goto>12a', undefined],
    [' goto>12', undefined],
    ['goto 12', undefined],
  ])('%s -> %s', (text, target) => {
    expect(parseGoto(text)).toBe(target)
  })
})

const entry = (over: Partial<LogViewerEntry>): LogViewerEntry => ({
  id: 0,
  counter: 1,
  timestamp: new Date('2025-11-18T12:00:00.000Z'),
  level: 'info',
  source: consoleSource,
  message: 'hello',
  collapsed: false,
  ...over,
})

describe('filters and search', () => {
  const all = { showConsole: true, showBackendLogs: true, showInfo: true, showWarnings: true, showErrors: true }

  it.each([
    [{ source: consoleSource }, { showConsole: false }, false],
    [{ source: backendSource }, { showBackendLogs: false }, false],
    [{ level: 'info' }, { showInfo: false }, false],
    [{ level: 'warn' }, { showWarnings: false }, false],
    [{ level: 'error' }, { showErrors: false }, false],
    [{ level: 'debug' }, { showInfo: false, showWarnings: false, showErrors: false }, true],
    [{ source: backendSource, level: 'warn' }, { showConsole: false }, true],
  ])('%o with %o passes: %s', (over, filters, passes) => {
    expect(passesFilters(entry(over), { ...all, ...filters })).toBe(passes)
  })

  it('searches message, level and source without case', () => {
    expect(matchesSearch(entry({ message: 'Relay CONNECTED' }), 'connected')).toBe(true)
    expect(matchesSearch(entry({ level: 'warn' }), 'WARN')).toBe(true)
    expect(matchesSearch(entry({ source: backendSource }), 'backend')).toBe(true)
    expect(matchesSearch(entry({}), 'nothing')).toBe(false)
  })

  it('splits a message around matches without interpreting it', () => {
    expect(highlightParts('<b>Bold</b> and bold', 'bold')).toEqual([
      { text: '<b>', match: false },
      { text: 'Bold', match: true },
      { text: '</b> and ', match: false },
      { text: 'bold', match: true },
    ])
    expect(highlightParts('x', '')).toEqual([{ text: 'x', match: false }])
  })
})

describe('back-end merge', () => {
  const line = (second: number, message: string, level = 'info') => ({
    timestamp: `2025-11-18T12:00:0${second}Z`,
    level,
    message,
    source: 'whatever',
  })

  it('keeps the counter of a line already listed and numbers new ones', () => {
    const first = mergeBackendLines([], [line(1, 'a'), line(2, 'b')], 5, 0)
    expect(first.entries.map((e) => [e.message, e.counter, e.source])).toEqual([
      ['a', 5, backendSource],
      ['b', 6, backendSource],
    ])
    expect(first.added).toBe(2)
    const second = mergeBackendLines(first.entries, [line(1, 'a'), line(2, 'b'), line(3, 'c')], first.nextCounter, first.nextId)
    expect(second.entries.map((e) => [e.message, e.counter])).toEqual([
      ['a', 5],
      ['b', 6],
      ['c', 7],
    ])
    expect(second.added).toBe(1)
    expect(new Set(second.entries.map((e) => e.id)).size).toBe(3)
    expect(second.entries[0].id).not.toBe(first.entries[0].id)
  })

  it('sorts page entries and back-end entries together by time, stable on ties', () => {
    const page = entry({ id: 9, counter: 1, timestamp: new Date('2025-11-18T12:00:02Z'), message: 'page' })
    const merged = mergeBackendLines([page], [line(3, 'later'), line(1, 'earlier'), line(2, 'tie')], 2, 10)
    expect(merged.entries.map((e) => e.message)).toEqual(['earlier', 'page', 'tie', 'later'])
  })

  it('treats a line whose level or message differs as new', () => {
    const first = mergeBackendLines([], [line(1, 'a')], 1, 0)
    const second = mergeBackendLines(first.entries, [line(1, 'a', 'warn')], first.nextCounter, first.nextId)
    expect(second.entries.map((e) => e.counter)).toEqual([2])
  })
})

describe('time of an entry', () => {
  it('reads HH:MM:SS.mmm in 24-hour form', () => {
    expect(formatLogTime(new Date(2025, 10, 18, 15, 4, 5, 7))).toBe('15:04:05.007')
    expect(formatLogTime(new Date('nonsense'))).toBe('--:--:--.---')
  })
})
