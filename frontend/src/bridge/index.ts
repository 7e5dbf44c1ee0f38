// The page's only way to reach the application. Inside the native window the host injects
// `window.__tovraBridge` before any script runs; otherwise the page talks HTTP to the
// browser host that served it, authenticated by the key it was opened with.
import type { AppMethods } from './types'

export type * from './types'

export interface HostBridge {
  call(method: string, args: unknown[]): Promise<unknown>
  emit(name: string, data: unknown[]): void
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
