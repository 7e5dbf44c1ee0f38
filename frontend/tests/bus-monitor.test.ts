/// <reference types="node" />
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { Telegram, TelegramBatch, TunnelCounters } from '../src/bridge'
import BindingInfoPanel from '../src/components/BindingInfoPanel.vue'
import { appendTelegrams, clockTime, csvField, maxRows } from '../src/lib/telegrams'
import BusMonitorView from '../src/views/BusMonitorView.vue'
import { createPlugins, installFakeHost, mountWith, removeFakeHost, type FakeHost } from './helpers'

function telegram(seq: number, fields: Partial<Telegram> = {}): Telegram {
  return {
    seq,
    time: `2026-12-16T09:01:${String(seq % 60).padStart(2, '0')}.123456+01:00`,
    direction: 'to_home',
    server: '127.0.0.1:3671',
    channel: 1,
    counter: seq,
    code: 'L_Data.req',
    source: '1.1.251',
    destination: '1/2/3',
    priority: 'low',
    repeat: false,
    hops: 6,
    service: 'GroupValueWrite',
    data: '01',
    length: 11,
    ...fields,
  }
}

function tunnel(server: string, channel: number, requests: number): TunnelCounters {
  return {
    server,
    channel,
    tunnelling_requests_to_home: requests,
    tunnelling_requests_from_home: 0,
    tunnelling_acks_to_home: 0,
    tunnelling_acks_from_home: requests,
    tunnelling_ack_errors: 0,
    repeats: 0,
    out_of_sequence: 0,
    connection_state_requests: 0,
    connection_state_failures: 0,
    disconnects: 0,
  }
}

let wrapper: VueWrapper | undefined
let host: FakeHost
// Answers to GetTelegrams still owed, oldest first: a test decides when each call returns.
let owed: ((batch: TelegramBatch) => void)[]

function mountMonitor(handlers: Record<string, (...args: any[]) => unknown> = {}) {
  owed = []
  host = installFakeHost({
    GetTelegrams: () => new Promise<TelegramBatch>((resolve) => owed.push(resolve)),
    GetTunnelCounters: () => [],
    ClearTelegrams: () => null,
    GetConnectionInfo: () => ({ projectName: 'Villa Lindenhof' }),
    ...handlers,
  })
  wrapper = mountWith(BusMonitorView, createPlugins(), { props: { id: 'b1' } })
  return wrapper
}

async function answer(telegrams: Telegram[], lastSeq = telegrams.at(-1)?.seq ?? 0) {
  const resolve = owed.shift()
  if (!resolve) throw new Error('no GetTelegrams call is waiting')
  resolve({ telegrams, lastSeq })
  await vi.advanceTimersByTimeAsync(0)
}

const telegramCalls = () => host.calls.filter((c) => c.method === 'GetTelegrams').map((c) => c.args)
const shownSeqs = (view: VueWrapper) =>
  view.findAll('[data-testid="telegram-row"]').map((row) => Number(row.attributes('data-seq')))
const click = (view: VueWrapper, testId: string) => view.get(`[data-testid="${testId}"]`).trigger('click')

// The file reader reports through setImmediate, which stays real.
beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] }))
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeHost()
  vi.useRealTimers()
  localStorage.clear()
})

describe('bus monitor polling', () => {
  it('asks after the last sequence number, appends in order, never overlaps a call and stops when left', async () => {
    const view = mountMonitor()
    await vi.advanceTimersByTimeAsync(0)
    expect(telegramCalls()).toEqual([['b1', 0]])
    // A slow answer holds the next call back however long it takes.
    await vi.advanceTimersByTimeAsync(5000)
    expect(telegramCalls()).toHaveLength(1)
    await answer([telegram(1), telegram(2)], 2)
    expect(shownSeqs(view)).toEqual([1, 2])

    await vi.advanceTimersByTimeAsync(500)
    expect(telegramCalls()).toEqual([
      ['b1', 0],
      ['b1', 2],
    ])
    await answer([telegram(3)], 3)
    await vi.advanceTimersByTimeAsync(500)
    await answer([], 3)
    await vi.advanceTimersByTimeAsync(500)
    expect(telegramCalls().map(([, after]) => after)).toEqual([0, 2, 3, 3])
    expect(shownSeqs(view)).toEqual([1, 2, 3])
    expect(view.get('[data-testid="monitor-status"]').text()).toBe('3 of 3 telegrams')

    view.unmount()
    wrapper = undefined
    const calls = host.calls.length
    await answer([telegram(4)])
    await vi.advanceTimersByTimeAsync(5000)
    expect(host.calls).toHaveLength(calls)
  })

  it('pause stops the telegram poll and drops the answer in flight; resume asks again from the same place', async () => {
    const view = mountMonitor({ GetTunnelCounters: () => [tunnel('127.0.0.1:3671', 1, 4)] })
    await vi.advanceTimersByTimeAsync(0)
    await answer([telegram(1), telegram(2)])
    await vi.advanceTimersByTimeAsync(500)

    await click(view, 'monitor-pause')
    expect(view.get('[data-testid="monitor-pause"]').text()).toBe('Resume')
    await answer([telegram(3)])
    const counterCalls = host.count('GetTunnelCounters')
    await vi.advanceTimersByTimeAsync(3000)
    expect(telegramCalls()).toHaveLength(2)
    expect(shownSeqs(view)).toEqual([1, 2])
    // The counters stay live while the table stands still.
    expect(host.count('GetTunnelCounters')).toBeGreaterThan(counterCalls)

    await click(view, 'monitor-pause')
    expect(telegramCalls().at(-1)).toEqual(['b1', 2])
    await answer([telegram(3)])
    expect(shownSeqs(view)).toEqual([1, 2, 3])
  })

  it('a pause and resume while a call is in flight leaves one call running', async () => {
    const view = mountMonitor()
    await vi.advanceTimersByTimeAsync(0)
    await click(view, 'monitor-pause')
    await click(view, 'monitor-pause')
    await vi.advanceTimersByTimeAsync(2000)
    expect(telegramCalls()).toHaveLength(1)
    await answer([telegram(1)])
    await vi.advanceTimersByTimeAsync(500)
    expect(telegramCalls()).toEqual([
      ['b1', 0],
      ['b1', 1],
    ])
  })

  it('clear calls ClearTelegrams, empties the table and drops an answer asked for before it', async () => {
    const view = mountMonitor()
    await vi.advanceTimersByTimeAsync(0)
    await answer([telegram(1), telegram(2)])
    await vi.advanceTimersByTimeAsync(500)

    await click(view, 'monitor-clear')
    await answer([telegram(3)])
    expect(host.calls.filter((c) => c.method === 'ClearTelegrams')).toEqual([{ method: 'ClearTelegrams', args: ['b1'] }])
    expect(shownSeqs(view)).toEqual([])
    expect(view.get('[data-testid="monitor-empty"]').text()).toBe('No telegrams yet')

    await vi.advanceTimersByTimeAsync(500)
    expect(telegramCalls().at(-1)).toEqual(['b1', 2])
    await answer([telegram(4)])
    expect(shownSeqs(view)).toEqual([4])
  })

  it('shows failures in place and keeps the rows when a clear fails', async () => {
    const view = mountMonitor({
      GetTunnelCounters: () => {
        throw new Error('binding with ID b1: not found')
      },
    })
    await vi.advanceTimersByTimeAsync(0)
    await answer([telegram(1)])
    host.handlers.ClearTelegrams = () => {
      throw new Error('clear refused')
    }
    await click(view, 'monitor-clear')
    await flushPromises()
    expect(view.get('[data-testid="monitor-clear-error"]').text()).toBe('Failed to clear telegrams: clear refused')
    expect(shownSeqs(view)).toEqual([1])
    expect(view.get('[data-testid="tunnel-counters"]').text()).toContain(
      'Failed to fetch tunnel counters: binding with ID b1: not found',
    )

    host.handlers.GetTelegrams = () => {
      throw new Error('relay gone')
    }
    await answer([], 1)
    await vi.advanceTimersByTimeAsync(500)
    expect(view.get('[data-testid="monitor-error"]').text()).toBe('Failed to fetch telegrams: relay gone')
    expect(shownSeqs(view)).toEqual([1])
  })

  it('follows new rows until scrolled up, and again once back at the bottom', async () => {
    const view = mountMonitor()
    const list = view.get('[data-testid="monitor-list"]').element as HTMLElement
    // jsdom lays nothing out: each row counts 20 px in a 100 px window.
    Object.defineProperty(list, 'scrollHeight', { get: () => 20 * shownSeqs(view).length })
    Object.defineProperty(list, 'clientHeight', { value: 100 })
    const next = async (seq: number) => {
      await vi.advanceTimersByTimeAsync(500)
      await answer([telegram(seq)])
    }
    await vi.advanceTimersByTimeAsync(0)
    await answer([1, 2, 3, 4, 5, 6, 7, 8].map((seq) => telegram(seq)))
    expect(list.scrollTop).toBe(160)

    list.scrollTop = 20
    await view.get('[data-testid="monitor-list"]').trigger('scroll')
    await next(9)
    expect(list.scrollTop).toBe(20)

    list.scrollTop = 80
    await view.get('[data-testid="monitor-list"]').trigger('scroll')
    await next(10)
    expect(list.scrollTop).toBe(200)
  })
})

describe('bus monitor table', () => {
  const rows = [
    telegram(1),
    telegram(2, { direction: 'from_home', code: 'L_Data.ind', source: '1.1.5', destination: '3/1/7', service: 'GroupValueResponse', data: '0c 4e', repeat: true }),
    telegram(3, { source: '1.1.251', destination: '1.1.5', service: 'MemoryWrite', priority: 'system', data: '03 00 60 ff …' }),
    telegram(4, { direction: 'from_home', code: 'invalid', source: '', destination: '', priority: '', service: '', data: '29 00', length: 2 }),
    telegram(5, { destination: '11/2/3', service: '0x3ff' }),
  ]

  it('shows time, direction, addresses, service, data and the frame fields; marks an invalid frame', async () => {
    const view = mountMonitor({ GetTunnelCounters: () => [tunnel('127.0.0.1:4000', 2, 7), tunnel('127.0.0.1:3671', 1, 4)] })
    await vi.advanceTimersByTimeAsync(0)
    await answer(rows.slice(1, 4))
    const cells = view.findAll('[data-testid="telegram-row"]').map((row) => row.findAll('td').map((td) => td.text()))
    // Without imported group addresses the name and value stay empty.
    expect(cells).toEqual([
      ['09:01:02.123', '← from home', '1.1.5', '3/1/7', '', 'GroupValueResponse', '', '0c 4e', 'L_Data.ind low · 6 hops repeated'],
      ['09:01:03.123', '→ to home', '1.1.251', '1.1.5', '', 'MemoryWrite', '', '03 00 60 ff …', 'L_Data.req system · 6 hops'],
      ['09:01:04.123', '← from home', '', '', '', '', '', '29 00', 'Invalid frame 2 bytes'],
    ])
    expect(view.findAll('[data-invalid]').map((row) => row.attributes('data-seq'))).toEqual(['4'])
    expect(view.get('[data-testid="monitor-project"]').text()).toBe('Villa Lindenhof')

    const blocks = view.findAll('[data-testid="tunnel-counter-block"]')
    expect(blocks.map((block) => block.find('h3').text())).toEqual(['127.0.0.1:3671 · channel 1', '127.0.0.1:4000 · channel 2'])
    expect(blocks[1].get('[data-counter="tunnelling_requests_to_home"]').text()).toBe('7')
  })

  it.each([
    ['', [1, 2, 3, 4, 5]],
    ['1/2/3', [1, 5]],
    ['1.1.5', [2, 3]],
    ['groupvalue', [1, 2]],
    ['MEMORY', [3]],
    ['0x3F', [5]],
    ['  3/1/7 ', [2]],
    ['4/4/4', []],
  ])('the filter %j shows %j', async (filter, expected) => {
    const view = mountMonitor()
    await vi.advanceTimersByTimeAsync(0)
    await answer(rows)
    await view.get('[data-testid="monitor-filter"]').setValue(filter)
    expect(shownSeqs(view)).toEqual(expected)
    expect(view.get('[data-testid="monitor-status"]').text()).toBe(`${expected.length} of 5 telegrams`)
    expect(view.find('[data-testid="monitor-empty"]').exists()).toBe(expected.length === 0)
  })

  it('exports the filtered rows as a CSV download, quoting what needs it', async () => {
    const downloads: { name: string; href: string }[] = []
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      downloads.push({ name: this.download, href: this.href })
    })
    const files: Blob[] = []
    const revoked: string[] = []
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => {
      files.push(blob as Blob)
      return 'blob:monitor-export'
    })
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url) => revoked.push(url))
    vi.setSystemTime(new Date(2026, 11, 16, 9, 5, 7))

    const view = mountMonitor()
    await vi.advanceTimersByTimeAsync(0)
    // A service name the application could not name, carrying the characters CSV must quote.
    await answer([...rows, telegram(6, { service: 'Odd, "quoted"\nname', data: '' })])
    await view.get('[data-testid="monitor-filter"]').setValue('1/2/3')
    await click(view, 'monitor-export')

    expect(downloads).toEqual([{ name: 'bus-monitor-20261216-090507.csv', href: 'blob:monitor-export' }])
    expect(files[0].type).toBe('text/csv;charset=utf-8')
    expect(revoked).toEqual([])
    await vi.advanceTimersByTimeAsync(10_000)
    expect(revoked).toEqual(['blob:monitor-export'])

    // jsdom's file reader reports through the real event loop; read as bytes, since reading
    // as text would swallow the byte order mark.
    vi.useRealTimers()
    const bytes = await new Promise<ArrayBuffer>((resolve) => {
      const reader = new FileReader()
      reader.onload = () => resolve(reader.result as ArrayBuffer)
      reader.readAsArrayBuffer(files[0])
    })
    const text = new TextDecoder('utf-8', { ignoreBOM: true }).decode(bytes)
    expect(text).toBe(
      '\uFEFF' +
        'seq,time,direction,server,channel,counter,code,source,destination,priority,repeat,hops,service,data,length,name,dpt,value\r\n' +
        '1,2026-12-16T09:01:01.123456+01:00,to_home,127.0.0.1:3671,1,1,L_Data.req,1.1.251,1/2/3,low,false,6,GroupValueWrite,01,11,,,\r\n' +
        '5,2026-12-16T09:01:05.123456+01:00,to_home,127.0.0.1:3671,1,5,L_Data.req,1.1.251,11/2/3,low,false,6,0x3ff,01,11,,,\r\n' +
        '6,2026-12-16T09:01:06.123456+01:00,to_home,127.0.0.1:3671,1,6,L_Data.req,1.1.251,1/2/3,low,false,6,"Odd, ""quoted""\nname",,11,,,\r\n',
    )
  })

  it('offers no export while nothing is shown', async () => {
    const view = mountMonitor()
    await vi.advanceTimersByTimeAsync(0)
    await answer([telegram(1)])
    expect(view.get('[data-testid="monitor-export"]').attributes('disabled')).toBeUndefined()
    await view.get('[data-testid="monitor-filter"]').setValue('9/9/9')
    expect(view.get('[data-testid="monitor-export"]').attributes('disabled')).toBeDefined()
  })
})

describe('telegram rules', () => {
  it.each([
    ['2026-12-16T09:01:02.123456+01:00', '09:01:02.123'],
    ['2026-12-16T23:59:59.9999+00:00', '23:59:59.999'],
    ['2026-12-16T09:01:02.5Z', '09:01:02.500'],
    ['2026-12-16T09:01:02+01:00', '09:01:02.000'],
    ['not a time', 'not a time'],
  ])('the time %s reads %s', (time, shown) => {
    expect(clockTime(time)).toBe(shown)
  })

  it.each([
    ['GroupValueWrite', 'GroupValueWrite'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\r\nlines', '"two\r\nlines"'],
    [' padded', '" padded"'],
    ['', ''],
    [true, 'true'],
    [7, '7'],
  ])('the CSV field %j is written %j', (value, written) => {
    expect(csvField(value)).toBe(written)
  })

  it('keeps the newest rows up to the limit', () => {
    const full = Array.from({ length: maxRows - 1 }, (_, i) => telegram(i + 1))
    const next = appendTelegrams(full, [telegram(maxRows), telegram(maxRows + 1), telegram(maxRows + 2)])
    expect(next).toHaveLength(maxRows)
    expect(next[0].seq).toBe(3)
    expect(next.at(-1)?.seq).toBe(maxRows + 2)
  })
})

describe('card panel', () => {
  it('opens the bus monitor of its connection', async () => {
    installFakeHost({ GetLatencyInfo: () => [] })
    const plugins = createPlugins()
    wrapper = mountWith(BindingInfoPanel, plugins, { props: { binding: { id: 'b9' }, details: null, tokenDetails: null } })
    await wrapper.get('[data-testid="card-monitor"]').trigger('click')
    await flushPromises()
    expect(plugins.router.currentRoute.value.fullPath).toBe('/monitor/b9')
  })
})

const etsFile = (name: string) => new File([readFileSync(join(__dirname, 'fixtures/ets', name))], name)
const cellsOf = (view: VueWrapper, field: string) =>
  view.findAll(`[data-testid="telegram-row"] [data-field="${field}"]`).map((cell) => cell.text())

// Chooses the file in the page's picker and waits until the import has run.
async function choose(view: VueWrapper, file: File) {
  const input = view.get('[data-testid="address-file"]')
  Object.defineProperty(input.element, 'files', { value: [file], configurable: true })
  await input.trigger('change')
  await importDone(view)
}

async function importDone(view: VueWrapper) {
  for (let round = 0; round < 100; round++) {
    if (view.get('[data-testid="address-import"]').attributes('aria-busy') === undefined) return
    await new Promise((resolve) => setImmediate(resolve))
    await flushPromises()
  }
  throw new Error('the import did not finish')
}

// The monitor of a connection to the project, once it knows the project.
async function monitorOf(project: string, locale = 'en') {
  owed = []
  host = installFakeHost({
    GetTelegrams: () => new Promise<TelegramBatch>((resolve) => owed.push(resolve)),
    GetTunnelCounters: () => [],
    GetConnectionInfo: () => ({ projectName: project }),
  })
  wrapper = mountWith(BusMonitorView, createPlugins(locale), { props: { id: 'b1' } })
  await vi.advanceTimersByTimeAsync(0)
  return wrapper
}

describe('group addresses in the monitor', () => {
  const group = (seq: number, destination: string, service: string, data: string) =>
    telegram(seq, { destination, service, data })
  const traffic = [
    group(1, '2/0/0', 'GroupValueWrite', '0c 33'),
    group(2, '1/0/0', 'GroupValueWrite', '01'),
    group(3, '1/0/0', 'GroupValueRead', '00'),
    group(4, '2/0/0', 'GroupValueResponse', '0c'),
    group(5, '15/7/255', 'GroupValueWrite', '01'),
    group(6, '3/3/3', 'GroupValueWrite', '01'),
    telegram(7, { destination: '1.1.5', service: 'MemoryWrite', data: '03 00 60 ff' }),
    group(8, '2/0/2', 'GroupValueResponse', '01'),
  ]

  async function withExport(locale = 'en') {
    const view = await monitorOf('Villa Lindenhof', locale)
    await choose(view, etsFile('three-level.xml'))
    await answer(traffic)
    return view
  }

  it('names each group address and decodes its value by the imported type', async () => {
    vi.setSystemTime(new Date(2026, 11, 16, 9, 5, 7))
    const view = await withExport()
    expect(view.get('[data-testid="address-book-summary"]').text()).toMatch(
      /^9 group addresses from three-level\.xml, imported 12\/16\/2026, 9:05:07\sAM$/,
    )
    expect(cellsOf(view, 'name')).toEqual([
      'Living room temperature',
      'Ceiling light',
      'Ceiling light',
      'Living room temperature',
      'Spare',
      '',
      '',
      'Living room HVAC mode',
    ])
    expect(cellsOf(view, 'value')).toEqual([
      '21.5 °C',
      'On',
      'Read request',
      'does not fit DPT 9.001',
      '',
      '',
      '',
      'Comfort',
    ])
    // The bytes stay beside what was made of them.
    expect(cellsOf(view, 'data')).toEqual(traffic.map((row) => row.data))
    expect(view.findAll('[data-misfit]').map((cell) => cell.text())).toEqual(['does not fit DPT 9.001'])

    const first = view.get('[data-testid="telegram-row"]')
    expect(first.get('[data-field="name"]').attributes('title')).toBe('Heating / Living room\nSensor "north wall"')
    expect(first.get('[data-field="value"]').attributes('title')).toBe('DPT 9.001')
  })

  it('reads in the chosen language', async () => {
    const view = await withExport('de')
    expect(cellsOf(view, 'value').slice(0, 4)).toEqual(['21,5 °C', 'Ein', 'Leseanforderung', 'passt nicht zu DPT 9.001'])
    expect(view.get('[data-testid="address-book-summary"]').text()).toMatch(/^9 Gruppenadressen aus three-level\.xml/)
  })

  it.each([
    ['living room', [1, 4, 8]],
    ['LIGHTING', [2, 3]],
    ['21.5', [1]],
    ['comfort', [8]],
    ['read request', [3]],
    ['does not fit', [4]],
    ['1/0/0', [2, 3]],
  ])('the filter %j matches names, groups and values: %j', async (filter, expected) => {
    const view = await withExport()
    await view.get('[data-testid="monitor-filter"]').setValue(filter)
    expect(shownSeqs(view)).toEqual(expected)
  })

  it('exports the name, type and value of each row', async () => {
    const files: Blob[] = []
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(() => {})
    vi.spyOn(URL, 'createObjectURL').mockImplementation((blob) => (files.push(blob as Blob), 'blob:monitor-export'))
    const view = await withExport()
    await view.get('[data-testid="monitor-filter"]').setValue('living room')
    await click(view, 'monitor-export')

    const text = await new Promise<string>((resolve) => {
      const reader = new FileReader()
      reader.onload = () => resolve(reader.result as string)
      reader.readAsText(files[0])
    })
    const lines = text.split('\r\n')
    expect(lines[0].endsWith(',data,length,name,dpt,value')).toBe(true)
    expect(lines.slice(1, -1).map((line) => line.split(',').slice(-5))).toEqual([
      ['0c 33', '11', 'Living room temperature', '9.001', '21.5 °C'],
      ['0c', '11', 'Living room temperature', '9.001', 'does not fit DPT 9.001'],
      ['01', '11', 'Living room HVAC mode', '20.102', 'Comfort'],
    ])
  })

  it('keeps the book of each project across restarts until it is removed', async () => {
    let view = await monitorOf('Villa Lindenhof')
    expect(view.get('[data-testid="address-book-summary"]').text()).toBe(
      'No group addresses imported for this project. Import its ETS group-address export (XML or CSV), or drop the file here, to see names and values.',
    )
    expect(view.find('[data-testid="address-remove"]').exists()).toBe(false)
    await choose(view, etsFile('two-level.csv'))
    view.unmount()

    view = await monitorOf('Haus am See')
    expect(view.find('[data-testid="address-remove"]').exists()).toBe(false)
    view.unmount()

    view = await monitorOf('Villa Lindenhof')
    expect(view.get('[data-testid="address-book-summary"]').text()).toMatch(/^3 group addresses from two-level\.csv/)
    await answer([group(1, '4/2/3', 'GroupValueWrite', '01')])
    expect(cellsOf(view, 'name')).toEqual(['Kitchen blind up/down'])
    expect(cellsOf(view, 'value')).toEqual(['Down'])

    await click(view, 'address-remove')
    expect(cellsOf(view, 'name')).toEqual([''])
    expect(cellsOf(view, 'value')).toEqual([''])
    expect(localStorage.getItem('orvelle_address_book:Villa Lindenhof')).toBeNull()
    view.unmount()
    view = await monitorOf('Villa Lindenhof')
    expect(view.find('[data-testid="address-remove"]').exists()).toBe(false)
  })

  it.each([
    ['not JSON', '{"fileName": "x.xml",'],
    ['a row naming a group list it lacks', '{"fileName":"x.xml","importedAt":"","groups":[],"entries":[[1,"a",0,"",""]]}'],
    ['an older shape', '{"addresses":{"1/2/3":"a"}}'],
  ])('takes a stored book that is %s for none, and imports over it', async (_what, stored) => {
    localStorage.setItem('orvelle_address_book:Villa Lindenhof', stored)
    const view = await monitorOf('Villa Lindenhof')
    expect(view.find('[data-testid="address-remove"]').exists()).toBe(false)
    await choose(view, etsFile('two-level.csv'))
    expect(view.get('[data-testid="address-book-summary"]').text()).toMatch(/^3 group addresses from two-level\.csv/)
  })

  it('imports a file dropped on the view', async () => {
    const view = await monitorOf('Villa Lindenhof')
    const dataTransfer = { types: ['Files'], files: [etsFile('three-level.csv')] }
    await view.get('[data-testid="bus-monitor"]').trigger('dragover', { dataTransfer })
    expect(view.find('[data-testid="address-drop-hint"]').exists()).toBe(true)
    await view.get('[data-testid="bus-monitor"]').trigger('drop', { dataTransfer })
    await importDone(view)
    expect(view.find('[data-testid="address-drop-hint"]').exists()).toBe(false)
    expect(view.get('[data-testid="address-book-summary"]').text()).toMatch(/^5 group addresses from three-level\.csv/)
  })

  it('refuses a broken file with its line and keeps the book it had', async () => {
    const view = await withExport()
    const broken = readFileSync(join(__dirname, 'fixtures/ets/three-level.csv'), 'utf8').replace('"DPST-1-1";"Auto"', '"DPST-1-1"')
    await choose(view, new File([broken], 'broken.csv'))
    expect(view.get('[data-testid="address-import-error"]').text()).toBe(
      'Import refused: Line 4 has 6 fields, but the header row has 7.',
    )
    expect(view.get('[data-testid="address-book-summary"]').text()).toMatch(/^9 group addresses from three-level\.xml/)
    expect(cellsOf(view, 'value')[0]).toBe('21.5 °C')

    await choose(view, new File(['<GroupAddress-Export><GroupAddress Name="x" Address="1/8/0"/></GroupAddress-Export>'], 'x.xml'))
    expect(view.get('[data-testid="address-import-error"]').text()).toBe(
      'Import refused: Line 1: "1/8/0" is not a group address.',
    )

    // A good file clears the message.
    await choose(view, etsFile('two-level.xml'))
    expect(view.find('[data-testid="address-import-error"]').exists()).toBe(false)
    expect(view.get('[data-testid="address-book-summary"]').text()).toMatch(/^3 group addresses from two-level\.xml/)
  })

  it('keeps the book it had when the storage is full', async () => {
    const view = await monitorOf('Villa Lindenhof')
    await choose(view, etsFile('two-level.xml'))
    // All but a few characters of the storage taken by something else; jsdom allows 5,000,000.
    const used = Object.keys(localStorage).reduce((sum, key) => sum + key.length + localStorage.getItem(key)!.length, 0)
    localStorage.setItem('filler', 'x'.repeat(5_000_000 - used - 'filler'.length - 10))
    await choose(view, etsFile('three-level.xml'))
    expect(view.get('[data-testid="address-import-error"]').text()).toBe(
      "Import refused: The group addresses could not be saved: the interface's storage is full or unavailable.",
    )
    expect(view.get('[data-testid="address-book-summary"]').text()).toMatch(/^3 group addresses from two-level\.xml/)
    await answer([group(1, '4/2/3', 'GroupValueWrite', '01')])
    expect(cellsOf(view, 'name')).toEqual(['Kitchen blind up/down'])
    expect(JSON.parse(localStorage.getItem('orvelle_address_book:Villa Lindenhof')!).fileName).toBe('two-level.xml')
  })

  it('stores 10,000 group addresses in a fifth of the storage and reads them back', async () => {
    const rows = Array.from(
      { length: 10_000 },
      (_, i) =>
        `"Floor ${i >> 11} room ${(i >> 8) & 7} dimmer channel ${i & 0xff}";"${i >> 11}/${(i >> 8) & 7}/${i & 0xff}";"";"";"Dimmer in the cabinet";"DPST-5-1";"Auto"\r\n`,
    )
    const csv = '"Group name";"Address";"Central";"Unfiltered";"Description";"DatapointType";"Security"\r\n' + rows.join('')
    let view = await monitorOf('Villa Lindenhof')
    await choose(view, new File([csv], 'big.csv'))
    expect(view.find('[data-testid="address-import-error"]').exists()).toBe(false)
    expect(localStorage.getItem('orvelle_address_book:Villa Lindenhof')!.length).toBeLessThan(1_000_000)
    view.unmount()

    view = await monitorOf('Villa Lindenhof')
    expect(view.get('[data-testid="address-book-summary"]').text()).toMatch(/^10,000 group addresses from big\.csv/)
    await answer([group(1, '4/7/15', 'GroupValueWrite', 'ff')])
    expect(cellsOf(view, 'name')).toEqual(['Floor 4 room 7 dimmer channel 15'])
    expect(cellsOf(view, 'value')).toEqual(['100 %'])
  })
})
