// The page's only way to reach the application. Inside the native window the host injects
// `window.__tovraBridge` before any script runs; otherwise the page talks HTTP to the
// browser host that served it, authenticated by the key it was opened with.
import { readonly, ref } from 'vue'
import type { AppMethods } from './types'

export type * from './types'

export type HostEventHandler = (name: string, data: unknown) => void

export interface HostBridge {
  call(method: string, args: unknown[]): Promise<unknown>
  emit(name: string, data: unknown[]): void
  // Absent in older hosts: they deliver no program events.
  subscribe?(handler: HostEventHandler): void
}

declare global {
  interface Window {
    __tovraBridge?: HostBridge
  }
}

const keyStorageName = 'tovra_bridge_key'

// Takes the access key from the address once, keeps it for this tab and removes it from the
// address bar so that it is neither bookmarked nor shown.
export function captureBridgeKey(): void {
  const url = new URL(window.location.href)
  const key = url.searchParams.get('key')
  if (key === null) return
  try {
    window.sessionStorage.setItem(keyStorageName, key)
  } catch {
    // Without session storage the key stays valid until the next reload only.
    memoryKey = key
  }
  url.searchParams.delete('key')
  window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash)
}

let memoryKey = ''

function bridgeKey(): string {
  try {
    return window.sessionStorage.getItem(keyStorageName) ?? memoryKey
  } catch {
    return memoryKey
  }
}

function bridgeHeaders(): Record<string, string> {
  return { 'Content-Type': 'application/json', 'X-Bridge-Key': bridgeKey() }
}

function errorText(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value)
}

async function httpCall(method: string, args: unknown[]): Promise<unknown> {
  const response = await fetch('/bridge/call', {
    method: 'POST',
    headers: bridgeHeaders(),
    body: JSON.stringify({ method, args }),
  })
  if (response.status !== 200) {
    throw new Error(response.statusText || `HTTP ${response.status}`)
  }
  const body: unknown = await response.json()
  if (body === null || typeof body !== 'object') {
    throw new Error(`invalid answer to ${method}`)
  }
  if ('error' in body && body.error !== undefined && body.error !== null) {
    throw new Error(errorText(body.error))
  }
  return 'result' in body ? body.result : undefined
}

export async function callMethod(method: string, args: unknown[]): Promise<unknown> {
  const host = window.__tovraBridge
  if (host) {
    try {
      return await host.call(method, args)
    } catch (err) {
      // Hosts may reject with a bare text; the page always sees an Error with that text.
      throw err instanceof Error ? err : new Error(errorText(err))
    }
  }
  return httpCall(method, args)
}

// Publishes a page event to the application. Failures are dropped on purpose: the console
// forwarding uses this, and reporting a failure would log, which would publish again.
export function emitEvent(name: string, ...data: unknown[]): void {
  try {
    const host = window.__tovraBridge
    if (host) {
      host.emit(name, data)
      return
    }
    void fetch('/bridge/event', {
      method: 'POST',
      headers: bridgeHeaders(),
      body: JSON.stringify({ name, data }),
    }).catch(() => undefined)
  } catch {
    // Nothing to do: see above.
  }
}

export function openURL(url: string): Promise<unknown> {
  return callMethod('runtime.BrowserOpenURL', [url])
}

export const App: AppMethods = new Proxy({} as AppMethods, {
  get(_target, name) {
    // 'then' stays undefined so that the object is never mistaken for a promise.
    if (typeof name !== 'string' || name === 'then') return undefined
    return (...args: unknown[]) => callMethod(name, args)
  },
})

// ---- Program events: what the application announces without being asked ----

export type ProgramEventHandler = (data: unknown) => void

// A failed or refused event poll is tried again after this long.
export const eventRetryMs = 2000

const programHandlers = new Map<string, Set<ProgramEventHandler>>()
const channelUp = ref(false)
let subscribedHost: HostBridge | undefined
let longPoll: AbortController | undefined

// True while program events arrive: in the window when its host delivers them, in browser mode
// while the long poll answers. Views poll only while it is false.
export const eventChannelUp = readonly(channelUp)

function dispatch(name: string, data: unknown) {
  for (const handler of [...(programHandlers.get(name) ?? [])]) {
    try {
      handler(data)
    } catch (err) {
      console.error(`Error handling the program event ${name}:`, err)
    }
  }
}

interface EventBatch {
  events: { seq: number; name: string; data: unknown }[]
  last: number
}

function isEventBatch(body: unknown): body is EventBatch {
  if (body === null || typeof body !== 'object') return false
  const { events, last } = body as Partial<EventBatch>
  return (
    typeof last === 'number' &&
    Array.isArray(events) &&
    events.every((e) => e !== null && typeof e === 'object' && typeof e.seq === 'number' && typeof e.name === 'string')
  )
}

function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer)
      signal.removeEventListener('abort', done)
      resolve()
    }
    const timer = setTimeout(done, ms)
    signal.addEventListener('abort', done)
  })
}

// Without a cursor the host answers at once with its newest number, which becomes the cursor;
// it does the same for a cursor it never issued (the program restarted).
async function pollEvents(signal: AbortSignal): Promise<void> {
  let cursor: number | undefined
  while (!signal.aborted) {
    try {
      const query = cursor === undefined ? '' : `?after=${cursor}`
      const response = await fetch(`/bridge/events${query}`, {
        headers: { 'X-Bridge-Key': bridgeKey() },
        cache: 'no-store',
        signal,
      })
      if (response.status !== 200) throw new Error(response.statusText || `HTTP ${response.status}`)
      const body: unknown = await response.json()
      if (!isEventBatch(body)) throw new Error('invalid answer to an event poll')
      if (signal.aborted) return
      channelUp.value = true
      for (const event of body.events) {
        cursor = event.seq
        dispatch(event.name, event.data)
        if (signal.aborted) return
      }
      if (body.events.length === 0) cursor = body.last
    } catch {
      if (signal.aborted) return
      channelUp.value = false
      await pause(eventRetryMs, signal)
    }
  }
}

function openChannel() {
  const host = window.__tovraBridge
  if (host) {
    if (host !== subscribedHost) {
      subscribedHost = host
      host.subscribe?.(dispatch)
    }
    channelUp.value = typeof host.subscribe === 'function'
    return
  }
  if (longPoll === undefined) {
    channelUp.value = false
    longPoll = new AbortController()
    void pollEvents(longPoll.signal)
  }
}

// The window's host cannot be unsubscribed from; the long poll ends with its last listener.
function closeChannelWhenUnused() {
  if ([...programHandlers.values()].some((handlers) => handlers.size > 0)) return
  if (longPoll === undefined) return
  longPoll.abort()
  longPoll = undefined
  channelUp.value = false
}

// Calls handler with the data of every program event of that name until the returned function
// is called. One channel serves every listener of the page.
export function onProgramEvent(name: string, handler: ProgramEventHandler): () => void {
  let handlers = programHandlers.get(name)
  if (handlers === undefined) {
    handlers = new Set()
    programHandlers.set(name, handlers)
  }
  // A wrapper, so that the same function may listen twice and each unsubscribe removes one.
  const entry: ProgramEventHandler = (data) => handler(data)
  handlers.add(entry)
  openChannel()
  return () => {
    if (!handlers.delete(entry)) return
    closeChannelWhenUnused()
  }
}
