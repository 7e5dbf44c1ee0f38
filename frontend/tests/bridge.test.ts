import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { App, captureBridgeKey, emitEvent, eventChannelUp, onProgramEvent, openURL } from '../src/bridge'
import { installBrowserHost, installFakeHost, removeFakeHost, type EventPoll } from './helpers'

function answer(status: number, body: unknown, statusText = '') {
  return new Response(JSON.stringify(body), { status, statusText, headers: { 'Content-Type': 'application/json' } })
}

describe('browser host', () => {
  let fetchMock: ReturnType<typeof vi.fn>

  beforeEach(() => {
    sessionStorage.clear()
    window.history.replaceState(null, '', '/?key=s3cret&x=1#/settings')
    captureBridgeKey()
    fetchMock = vi.fn()
    vi.stubGlobal('fetch', fetchMock)
  })

  it('takes the key from the address once and removes it from the address bar', () => {
    expect(sessionStorage.getItem('tovra_bridge_key')).toBe('s3cret')
    expect(window.location.search).toBe('?x=1')
    expect(window.location.hash).toBe('#/settings')
    window.history.replaceState(null, '', '/')
    captureBridgeKey()
    expect(sessionStorage.getItem('tovra_bridge_key')).toBe('s3cret')
  })

  it('posts the method and arguments with the key and resolves with the result', async () => {
    fetchMock.mockResolvedValue(answer(200, { result: 'token-1' }))
    await expect(App.GetToken('123456')).resolves.toBe('token-1')
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('/bridge/call')
    expect(init.method).toBe('POST')
    expect(init.headers).toEqual({ 'Content-Type': 'application/json', 'X-Bridge-Key': 's3cret' })
    expect(JSON.parse(init.body)).toEqual({ method: 'GetToken', args: ['123456'] })
  })

  it.each([
    ['an error answer', answer(200, { error: 'failed to retrieve token: invalid' }), 'failed to retrieve token: invalid'],
    ['a refused call', answer(403, {}, 'Forbidden'), 'Forbidden'],
    ['a server failure', answer(500, {}, 'Internal Server Error'), 'Internal Server Error'],
    ['a body that is no object', answer(200, 'nonsense'), 'invalid answer to GetToken'],
  ])('rejects on %s with its text', async (_name, response, text) => {
    fetchMock.mockResolvedValue(response)
    await expect(App.GetToken('1')).rejects.toThrow(new Error(text))
  })

  it('passes a null result on as null', async () => {
    fetchMock.mockResolvedValue(answer(200, { result: null }))
    await expect(App.ConnectToRelay('t', false)).resolves.toBeNull()
  })

  it('publishes events and ignores their failures', async () => {
    fetchMock.mockRejectedValue(new TypeError('network down'))
    expect(() => emitEvent('browser-log', { level: 'info', message: 'hi' })).not.toThrow()
    const [url, init] = fetchMock.mock.calls[0]
    expect(url).toBe('/bridge/event')
    expect(init.headers['X-Bridge-Key']).toBe('s3cret')
    expect(JSON.parse(init.body)).toEqual({ name: 'browser-log', data: [{ level: 'info', message: 'hi' }] })
    await Promise.resolve()
  })

  it('opens pages through the same call path', async () => {
    fetchMock.mockResolvedValue(answer(200, { result: null }))
    await openURL('https://docs.tovra.invalid/docs/de/x')
    expect(JSON.parse(fetchMock.mock.calls[0][1].body)).toEqual({
      method: 'runtime.BrowserOpenURL',
      args: ['https://docs.tovra.invalid/docs/de/x'],
    })
  })
})

describe('window host', () => {
  afterEach(removeFakeHost)

  it('uses the injected bridge instead of HTTP', async () => {
    const fetchMock = vi.fn()
    vi.stubGlobal('fetch', fetchMock)
    const host = installFakeHost({ ListActiveBindings: () => [{ id: 'a' }] })
    await expect(App.ListActiveBindings()).resolves.toEqual([{ id: 'a' }])
    emitEvent('browser-log', { level: 'warn', message: 'm' })
    expect(host.calls).toEqual([{ method: 'ListActiveBindings', args: [] }])
    expect(host.events).toEqual([{ name: 'browser-log', data: [{ level: 'warn', message: 'm' }] }])
    expect(fetchMock).not.toHaveBeenCalled()
  })

  it('turns a bare rejection text into an Error with that text', async () => {
    installFakeHost()
    window.__tovraBridge!.call = () => Promise.reject('binding ID is required')
    await expect(App.RemoveBinding('')).rejects.toThrow(new Error('binding ID is required'))
  })

  it('is never mistaken for a promise', () => {
    expect((App as unknown as { then?: unknown }).then).toBeUndefined()
  })
})

describe('program events in the window', () => {
  afterEach(removeFakeHost)

  it('reach the listeners of their name until each leaves; a failing listener harms no other', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    const host = installFakeHost({}, { events: true })
    const first = vi.fn(() => {
      throw new Error('listener broke')
    })
    const second = vi.fn()
    const other = vi.fn()
    const leaveFirst = onProgramEvent('bindings-changed', first)
    const leaveSecond = onProgramEvent('bindings-changed', second)
    const leaveOther = onProgramEvent('other', other)
    expect(eventChannelUp.value).toBe(true)

    host.send('bindings-changed', [{ id: 'a' }])
    expect(first).toHaveBeenCalledWith([{ id: 'a' }])
    expect(second).toHaveBeenCalledWith([{ id: 'a' }])
    expect(other).not.toHaveBeenCalled()
    expect(console.error).toHaveBeenCalledWith('Error handling the program event bindings-changed:', expect.any(Error))

    leaveFirst()
    host.send('bindings-changed', [])
    expect(first).toHaveBeenCalledTimes(1)
    expect(second).toHaveBeenLastCalledWith([])
    leaveSecond()
    leaveOther()
  })

  it('are not available from an older host, which leaves the channel down', () => {
    installFakeHost()
    const leave = onProgramEvent('bindings-changed', vi.fn())
    expect(eventChannelUp.value).toBe(false)
    leave()
  })
})

describe('program events in the browser', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    sessionStorage.setItem('tovra_bridge_key', 's3cret')
  })
  afterEach(() => vi.useRealTimers())

  it('one long poll takes the cursor, delivers events in order and follows their numbers', async () => {
    const host = installBrowserHost()
    const changes: unknown[] = []
    const leave = onProgramEvent('bindings-changed', (data) => changes.push(data))
    const leaveOther = onProgramEvent('other', vi.fn())
    await flushPromises()
    expect(host.polls).toHaveLength(1)
    expect(host.polls[0]).toMatchObject({ after: null, key: 's3cret' })
    expect(eventChannelUp.value).toBe(false)

    host.polls[0].answer([], 7)
    await flushPromises()
    expect(eventChannelUp.value).toBe(true)
    const [second] = host.open()
    expect(second.after).toBe('7')
    second.answer(
      [
        { seq: 8, name: 'bindings-changed', data: [{ id: 'a' }] },
        { seq: 9, name: 'unknown', data: 1 },
        { seq: 10, name: 'bindings-changed', data: [] },
      ],
      10,
    )
    await flushPromises()
    expect(changes).toEqual([[{ id: 'a' }], []])
    // The program restarted: its answer to a cursor it never gave is the cursor to go on from.
    host.open()[0].answer([], 2)
    await flushPromises()
    expect(host.open().map((poll) => poll.after)).toEqual(['2'])

    leave()
    expect(host.open()).toHaveLength(1)
    leaveOther()
    expect(host.open()).toHaveLength(0)
    expect(host.polls.at(-1)?.state).toBe('aborted')
    expect(eventChannelUp.value).toBe(false)
    await vi.advanceTimersByTimeAsync(5000)
    expect(host.polls).toHaveLength(4)
  })

  it.each<[string, (poll: EventPoll) => void]>([
    ['a refused poll', (poll) => poll.respond(403, {})],
    ['a server failure', (poll) => poll.respond(500, {})],
    ['an answer that is no event list', (poll) => poll.respond(200, { result: null })],
    ['a broken connection', (poll) => poll.drop()],
  ])('%s takes the channel down; it is tried again 2 s later from the same cursor', async (_name, end) => {
    const host = installBrowserHost()
    const leave = onProgramEvent('bindings-changed', vi.fn())
    await flushPromises()
    host.polls[0].answer([], 4)
    await flushPromises()
    expect(eventChannelUp.value).toBe(true)

    end(host.open()[0])
    await flushPromises()
    expect(eventChannelUp.value).toBe(false)
    await vi.advanceTimersByTimeAsync(1999)
    expect(host.polls).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1)
    expect(host.polls).toHaveLength(3)
    expect(host.polls[2].after).toBe('4')
    host.polls[2].answer([], 4)
    await flushPromises()
    expect(eventChannelUp.value).toBe(true)
    leave()
  })

  it('asks no more once the last listener has left during the wait before a retry', async () => {
    const host = installBrowserHost()
    const leave = onProgramEvent('bindings-changed', vi.fn())
    await flushPromises()
    host.polls[0].drop()
    await flushPromises()
    leave()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(host.polls).toHaveLength(1)
  })
})
