import { flushPromises, type VueWrapper } from '@vue/test-utils'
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

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeHost()
  vi.useRealTimers()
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
    expect(cells).toEqual([
      ['09:01:02.123', '← from home', '1.1.5', '3/1/7', 'GroupValueResponse', '0c 4e', 'L_Data.ind low · 6 hops repeated'],
      ['09:01:03.123', '→ to home', '1.1.251', '1.1.5', 'MemoryWrite', '03 00 60 ff …', 'L_Data.req system · 6 hops'],
      ['09:01:04.123', '← from home', '', '', '', '29 00', 'Invalid frame 2 bytes'],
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
        'seq,time,direction,server,channel,counter,code,source,destination,priority,repeat,hops,service,data,length\r\n' +
        '1,2026-12-16T09:01:01.123456+01:00,to_home,127.0.0.1:3671,1,1,L_Data.req,1.1.251,1/2/3,low,false,6,GroupValueWrite,01,11\r\n' +
        '5,2026-12-16T09:01:05.123456+01:00,to_home,127.0.0.1:3671,1,5,L_Data.req,1.1.251,11/2/3,low,false,6,0x3ff,01,11\r\n' +
        '6,2026-12-16T09:01:06.123456+01:00,to_home,127.0.0.1:3671,1,6,L_Data.req,1.1.251,1/2/3,low,false,6,"Odd, ""quoted""\nname",,11\r\n',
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
