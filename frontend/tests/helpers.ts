// Shared set-up for component tests: a scripted application host and the page's plugins.
import { mount, type ComponentMountingOptions } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import type { Component } from 'vue'
import { vi } from 'vitest'
import type { HostEventHandler } from '../src/bridge'
import { createAppI18n, type AppI18n } from '../src/i18n'
import HomeView from '../src/views/HomeView.vue'

export type Handler = (...args: any[]) => unknown

// The application's side: bound-method calls and page events it saw, and its method handlers.
export interface ScriptedHost {
  calls: { method: string; args: unknown[] }[]
  events: { name: string; data: unknown[] }[]
  handlers: Record<string, Handler>
  count(method: string): number
}

function scriptedHost(handlers: Record<string, Handler>): ScriptedHost {
  const host: ScriptedHost = {
    calls: [],
    events: [],
    handlers,
    count: (method) => host.calls.filter((call) => call.method === method).length,
  }
  return host
}

export interface FakeHost extends ScriptedHost {
  // Delivers a program event to the page as the window's host does.
  send(name: string, data: unknown): void
}

// Replaces the native window's bridge; methods without a handler fail like unknown methods.
// Without `events` it is an older host that delivers no program events.
export function installFakeHost(handlers: Record<string, Handler> = {}, { events = false } = {}): FakeHost {
  const subscribers: HostEventHandler[] = []
  const host: FakeHost = Object.assign(scriptedHost(handlers), {
    send: (name: string, data: unknown) => subscribers.forEach((subscriber) => subscriber(name, data)),
  })
  window.__tovraBridge = {
    async call(method, args) {
      host.calls.push({ method, args })
      const handler = host.handlers[method]
      if (!handler) throw new Error(`no handler for ${method}`)
      return handler(...args)
    },
    emit(name, data) {
      host.events.push({ name, data })
    },
    ...(events ? { subscribe: (handler: HostEventHandler) => void subscribers.push(handler) } : {}),
  }
  return host
}

// One request of the page's event long poll, answered when the test says so.
export interface EventPoll {
  after: string | null
  key: string | undefined
  state: 'open' | 'answered' | 'aborted'
  answer(events: { seq: number; name: string; data: unknown }[], last: number): void
  respond(status: number, body: unknown): void
  // The connection breaks.
  drop(): void
}

export interface BrowserHost extends ScriptedHost {
  polls: EventPoll[]
  // The polls still waiting for an answer.
  open(): EventPoll[]
}

function reply(status: number, body: unknown): Response {
  return { status, statusText: '', json: async () => body } as Response
}

// The browser host over a stubbed fetch: bound methods answer at once from the handlers, event
// polls wait for the test.
export function installBrowserHost(handlers: Record<string, Handler> = {}): BrowserHost {
  const host: BrowserHost = Object.assign(scriptedHost(handlers), {
    polls: [] as EventPoll[],
    open: () => host.polls.filter((poll) => poll.state === 'open'),
  })
  delete window.__tovraBridge
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    const address = new URL(url, 'http://127.0.0.1')
    const headers = (init.headers ?? {}) as Record<string, string>
    if (address.pathname === '/bridge/events') {
      return new Promise<Response>((resolve, reject) => {
        const settle = (state: EventPoll['state'], outcome: () => void) => {
          if (poll.state !== 'open') throw new Error('this poll has ended')
          poll.state = state
          outcome()
        }
        const poll: EventPoll = {
          after: address.searchParams.get('after'),
          key: headers['X-Bridge-Key'],
          state: 'open',
          answer: (events, last) => poll.respond(200, { events, last }),
          respond: (status, body) => settle('answered', () => resolve(reply(status, body))),
          drop: () => settle('answered', () => reject(new TypeError('Failed to fetch'))),
        }
        init.signal?.addEventListener('abort', () => {
          if (poll.state === 'open') {
            settle('aborted', () => reject(new DOMException('The operation was aborted.', 'AbortError')))
          }
        })
        host.polls.push(poll)
      })
    }
    if (address.pathname === '/bridge/event') {
      const { name, data } = JSON.parse(String(init.body))
      host.events.push({ name, data })
      return reply(204, null)
    }
    const { method, args } = JSON.parse(String(init.body))
    host.calls.push({ method, args })
    const handler = host.handlers[method]
    try {
      if (!handler) throw new Error(`no handler for ${method}`)
      return reply(200, { result: (await handler(...args)) ?? null })
    } catch (err) {
      return reply(200, { error: (err as Error).message })
    }
  })
  return host
}

export function removeFakeHost() {
  delete window.__tovraBridge
}

export interface Mounted {
  pinia: Pinia
  i18n: AppI18n
  router: Router
}

export function createPlugins(locale = 'en'): Mounted {
  const pinia = createPinia()
  setActivePinia(pinia)
  const i18n = createAppI18n(locale)
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', name: 'home', component: HomeView },
      { path: '/settings', name: 'settings', component: () => import('../src/views/SettingsView.vue') },
      { path: '/monitor/:id', name: 'monitor', component: () => import('../src/views/BusMonitorView.vue'), props: true },
    ],
  })
  return { pinia, i18n, router }
}

export function mountWith<T extends Component>(
  component: T,
  plugins: Mounted,
  options: ComponentMountingOptions<T> = {} as ComponentMountingOptions<T>,
) {
  return mount(component, {
    ...options,
    attachTo: document.body,
    global: { plugins: [plugins.pinia, plugins.i18n, plugins.router] },
  } as ComponentMountingOptions<T>)
}

// Lets every pending promise callback run (several rounds, for chains of awaits).
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) await Promise.resolve()
}
