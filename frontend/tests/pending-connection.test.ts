import type { VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { PendingConnection } from '../src/bridge'
import PendingConnectionDialog from '../src/components/PendingConnectionDialog.vue'
import { pendingConnectionsEvent, pendingPollMs } from '../src/composables/usePendingConnections'
import { createPlugins, installFakeHost, mountWith, removeFakeHost, settle, type Handler } from './helpers'

const start = new Date('2026-03-01T10:00:00Z').getTime()
const inSeconds = (s: number) => Math.floor(start / 1000) + s

function entry(id: string, source: 'link' | 'handover', expiresIn = 600): PendingConnection {
  return { id, source, project: `Project ${id}`, device: `SN-${id}`, relay: `Relay ${id}`, expiresAt: inSeconds(expiresIn) }
}

let wrapper: VueWrapper | undefined

function mountDialog(handlers: Record<string, Handler>, { events = true, locale = 'en' } = {}) {
  const host = installFakeHost(handlers, { events })
  wrapper = mountWith(PendingConnectionDialog, createPlugins(locale))
  return { host, dialog: wrapper }
}

const shown = () => wrapper?.find('[data-testid="pending-connection-dialog"]')
const text = (id: string) => wrapper?.get(`[data-testid="${id}"]`).text()

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(start)
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  removeFakeHost()
  vi.useRealTimers()
})

describe('a connection waiting for the user', () => {
  it.each([
    ['link', 'A link asks to connect to this home.'],
    ['handover', 'Another start of the application asks to connect to this home.'],
  ] as const)('from a %s shows the home from the token and where it came from', async (source, says) => {
    mountDialog({ GetPendingConnections: () => [entry('a', source)] })
    await settle()
    expect(shown()?.exists()).toBe(true)
    expect(text('pending-source')).toBe(says)
    expect([text('pending-project'), text('pending-device'), text('pending-relay')]).toEqual([
      'Project a',
      'SN-a',
      'Relay a',
    ])
  })

  it.each([
    [true, 'pending-connect'],
    [false, 'pending-cancel'],
  ])('answers %s through %s and shows the next one', async (accept, button) => {
    const { host } = mountDialog({
      GetPendingConnections: () => [entry('a', 'link'), entry('b', 'handover')],
      ConfirmPendingConnection: () => null,
    })
    await settle()
    expect(host.count('ConfirmPendingConnection')).toBe(0)
    await wrapper!.get(`[data-testid="${button}"]`).trigger('click')
    await settle()
    expect(host.calls.filter((c) => c.method === 'ConfirmPendingConnection').map((c) => c.args)).toEqual([['a', accept]])
    expect(text('pending-project')).toBe('Project b')
  })

  it('appears on the program event and closes when the list empties', async () => {
    const { host } = mountDialog({ GetPendingConnections: () => [] })
    await settle()
    expect(shown()?.exists()).toBe(false)
    host.send(pendingConnectionsEvent, [entry('a', 'handover')])
    await settle()
    expect(text('pending-project')).toBe('Project a')
    host.send(pendingConnectionsEvent, [])
    await settle()
    expect(shown()?.exists()).toBe(false)
  })

  it('closes when its token expires', async () => {
    mountDialog({ GetPendingConnections: () => [entry('a', 'link', 30)] })
    await settle()
    expect(shown()?.exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(29_000)
    expect(shown()?.exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(1_100)
    expect(shown()?.exists()).toBe(false)
  })

  it('says why an answer failed and shows what still waits', async () => {
    let list = [entry('a', 'link'), entry('b', 'link')]
    mountDialog({
      GetPendingConnections: () => list,
      ConfirmPendingConnection: () => {
        list = [entry('b', 'link')]
        throw new Error('no connection a waits for an answer')
      },
    })
    await settle()
    await wrapper!.get('[data-testid="pending-connect"]').trigger('click')
    await settle()
    expect(text('pending-project')).toBe('Project b')
    expect(text('pending-error')).toBe('Could not answer: no connection a waits for an answer')
  })

  it('asks every second while the program sends no events, and ignores a malformed list', async () => {
    let list: unknown = []
    mountDialog({ GetPendingConnections: () => list }, { events: false })
    await settle()
    list = [entry('a', 'link')]
    await vi.advanceTimersByTimeAsync(pendingPollMs)
    expect(text('pending-project')).toBe('Project a')
    list = [{ id: 7 }]
    await vi.advanceTimersByTimeAsync(pendingPollMs)
    expect(text('pending-project')).toBe('Project a')
  })

  it('speaks the page language', async () => {
    mountDialog({ GetPendingConnections: () => [entry('a', 'link')] }, { locale: 'de' })
    await settle()
    expect(text('pending-connect')).toBe('Verbinden')
    expect(text('pending-cancel')).toBe('Abbrechen')
  })
})
