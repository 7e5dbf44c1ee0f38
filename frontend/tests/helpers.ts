// Shared set-up for component tests: a scripted application host and the page's plugins.
import { mount, type ComponentMountingOptions } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import type { Component } from 'vue'
import { createAppI18n, type AppI18n } from '../src/i18n'
import HomeView from '../src/views/HomeView.vue'

export type Handler = (...args: any[]) => unknown

export interface FakeHost {
  calls: { method: string; args: unknown[] }[]
  events: { name: string; data: unknown[] }[]
  handlers: Record<string, Handler>
  count(method: string): number
}

// Replaces the native window's bridge; methods without a handler fail like unknown methods.
export function installFakeHost(handlers: Record<string, Handler> = {}): FakeHost {
  const host: FakeHost = {
    calls: [],
    events: [],
    handlers,
    count: (method) => host.calls.filter((call) => call.method === method).length,
  }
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
  }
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
