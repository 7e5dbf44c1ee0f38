import type { VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import ResponderNotice from '../src/components/ResponderNotice.vue'
import { createPlugins, installFakeHost, mountWith, removeFakeHost, settle } from './helpers'

let wrapper: VueWrapper | undefined

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
})
afterEach(() => {
  wrapper?.unmount()
  removeFakeHost()
  vi.useRealTimers()
})

const taken = { running: false, port: 3671, error: 'listen udp 0.0.0.0:3671: Address already in use' }
const notice = () => wrapper!.find('[data-testid="responder-notice"]')

describe('discovery responder notice', () => {
  it.each([
    ['en', 'Another program holds UDP port 3671', 'They can still connect by address.'],
    ['de', 'UDP-Port 3671', 'Über die Adresse können sie sich weiterhin verbinden.'],
    ['es', 'puerto UDP 3671', 'Aún pueden conectarse por dirección.'],
    ['it', 'porta UDP 3671', 'Possono comunque connettersi tramite indirizzo.'],
  ])('in %s names the port and says tools can connect by address', async (locale, port, byAddress) => {
    installFakeHost({ GetDiscoveryResponderStatus: () => taken })
    wrapper = mountWith(ResponderNotice, createPlugins(locale))
    await settle()
    expect(notice().text()).toContain(port)
    expect(notice().text()).toContain(byAddress)
    expect(notice().attributes('title')).toBe(taken.error)
  })

  it('goes once the responder runs again, and shows nothing while it runs', async () => {
    let status = taken
    installFakeHost({ GetDiscoveryResponderStatus: () => status })
    wrapper = mountWith(ResponderNotice, createPlugins())
    await settle()
    expect(notice().exists()).toBe(true)
    status = { running: true, port: 3671, error: '' }
    await vi.advanceTimersByTimeAsync(5000)
    expect(notice().exists()).toBe(false)
  })
})
