import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { App, captureBridgeKey, emitEvent, openURL } from '../src/bridge'
import { installFakeHost, removeFakeHost } from './helpers'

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
