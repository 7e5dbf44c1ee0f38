// Value rules of a connection card: which source wins for each line, the status badge, the
// certificate warning, the discovery age and the order of the discovered interfaces.
import type { BindingEntry, JsonMap, RunningServer } from '../bridge'
import { asRecord, firstPresent, formatUnixSeconds } from './format'

type Details = JsonMap | null | undefined

export const activeStates: readonly string[] = ['connecting', 'reconnecting', 'connected']

export function isActiveConnection(binding: BindingEntry): boolean {
  return activeStates.includes(binding.connection_state ?? '')
}

function expiresAtSeconds(binding: BindingEntry): number | undefined {
  const ms = binding.expires_at ? Date.parse(binding.expires_at) : Number.NaN
  return Number.isNaN(ms) ? undefined : ms / 1000
}

// The token details the page read belong to the one binding made from that token; a reloaded page
// or re-opened window has none, and other bindings have their own. Fields named by both decide.
function detailsBelongTo(binding: BindingEntry, token: JsonMap): boolean {
  const device = token.deviceUUID
  if (binding.device_uuid && typeof device === 'string' && device && device !== binding.device_uuid) return false
  const expires = expiresAtSeconds(binding)
  return expires === undefined || typeof token.exp !== 'number' || expires === token.exp
}

// What the card shows of a token, in the shape of the page's token details: those details when
// they belong to the binding, otherwise the token lines the binding list carries.
export function cardToken(binding: BindingEntry, token: Details): JsonMap {
  if (token && detailsBelongTo(binding, token)) return token
  return {
    projectName: binding.project_name,
    user: { FirstName: binding.user_first_name, LastName: binding.user_last_name, Email: binding.user_email },
    relayName: binding.relay_name,
    relayCountry: binding.relay_country,
    exp: expiresAtSeconds(binding),
    deviceUUID: binding.device_uuid,
    callerIP: binding.caller_ip,
  }
}

export function projectName(token: Details, info: Details): string {
  return (
    firstPresent(token?.projectName, asRecord(token?.project)?.name, info?.projectName) ?? 'No project name'
  )
}

export function userLine(token: Details): string {
  const user = asRecord(token?.user)
  if (!user) return 'No user information'
  const first = firstPresent(user.FirstName)
  const last = firstPresent(user.LastName)
  const email = firstPresent(user.Email)
  if (first !== undefined && last !== undefined) {
    return email === undefined ? `${first} ${last}` : `${first} ${last} (${email})`
  }
  return email ?? 'No user information'
}

// A binding list without the key comes from a host that never skips the check.
export function insecureSkipVerify(binding: BindingEntry): boolean {
  return binding.insecure_skip_verify === true
}

export function unencrypted(binding: BindingEntry): boolean {
  return binding.unencrypted === true
}

export type BadgeTone = 'ok' | 'pending' | 'failed'

export interface StatusBadge {
  key: string
  tone: BadgeTone
}

export function statusBadge(binding: BindingEntry): StatusBadge {
  if (binding.is_expired) return { key: 'bindingItem.expired', tone: 'failed' }
  switch (binding.connection_state) {
    case 'connecting':
      return { key: 'bindingItem.connecting', tone: 'pending' }
    case 'reconnecting':
      return { key: 'bindingItem.reconnecting', tone: 'pending' }
    case 'connected':
      return { key: 'bindingItem.connected', tone: 'ok' }
    case 'disconnected':
      if (binding.disconnect_reason === 'peer') return { key: 'bindingItem.closedByPeer', tone: 'failed' }
      return { key: 'bindingItem.disconnected', tone: 'failed' }
    default:
      return { key: 'bindingItem.disconnected', tone: 'failed' }
  }
}

// `na` is the "not available" text of the current language.
export function timeOrNA(seconds: unknown, na: string, locale?: string): string {
  return formatUnixSeconds(seconds, locale) ?? na
}

export function relayName(token: Details, info: Details, na: string): string {
  return firstPresent(info?.relayName, token?.relayName) ?? na
}

// flag-icons code of the relay country, when the token names one as two letters.
export function relayFlag(token: Details): string | undefined {
  const code = token?.relayCountry
  return typeof code === 'string' && /^[A-Za-z]{2}$/.test(code) ? code.toLowerCase() : undefined
}

export function cachedDeviceCount(binding: BindingEntry, details: Details): number | undefined {
  const size = details?.discovery_cache_size
  if (binding.connection_state !== 'disconnected' || typeof size !== 'number' || size <= 0) return undefined
  return size
}

export interface AdvancedValues {
  issuedAt: string
  requestorIP: string
  serialNumber: string
  manufacturerConfiguration: string
  userUUID: string
  deviceUUID: string
  projectUUID: string
  deviceToProjectUUID: string
}

export function advancedValues(token: Details, na: string, locale?: string): AdvancedValues {
  const device = asRecord(token?.device)
  const user = asRecord(token?.user)
  const project = asRecord(token?.project)
  return {
    issuedAt: timeOrNA(token?.iat, na, locale),
    requestorIP: firstPresent(token?.callerIP) ?? na,
    serialNumber: firstPresent(device?.SerialNumber) ?? na,
    manufacturerConfiguration: firstPresent(device?.ManufacturerConfigurationNumber) ?? na,
    userUUID: firstPresent(token?.userUUID, user?.UserUUID) ?? na,
    deviceUUID: firstPresent(token?.deviceUUID) ?? na,
    projectUUID: firstPresent(token?.projectUUID, project?.uuid) ?? 'No project UUID available',
    deviceToProjectUUID:
      firstPresent(token?.DeviceToProjectUUID, token?.deviceToProjectUUID) ?? 'No device-to-project UUID available',
  }
}

// "12.345678s" -> "12s", "1m3.2s" -> "1m3.2s": only the leading number is rounded.
export function discoveryAge(duration: string | undefined): string {
  if (!duration) return ''
  const match = /^[\d.]+/.exec(duration)
  if (!match) return duration
  const value = Number.parseFloat(match[0])
  const rounded = Number.isNaN(value) ? match[0] : String(Math.round(value))
  return rounded + duration.slice(match[0].length)
}

export function localPort(address: string | undefined): number {
  if (!address) return 0
  const port = Number(address.slice(address.lastIndexOf(':') + 1))
  return Number.isInteger(port) && address.includes(':') ? port : 0
}

const nameCollator = new Intl.Collator()

// Named rows first, by name then numeric port; unnamed rows after, by address text.
export function compareServers(a: RunningServer, b: RunningServer): number {
  const aName = a.friendlyName ?? ''
  const bName = b.friendlyName ?? ''
  if (aName && !bName) return -1
  if (!aName && bName) return 1
  if (aName && bName) {
    return nameCollator.compare(aName, bName) || localPort(a.localAddress) - localPort(b.localAddress)
  }
  const aAddress = a.localAddress ?? ''
  const bAddress = b.localAddress ?? ''
  return aAddress < bAddress ? -1 : aAddress > bAddress ? 1 : 0
}

export function sortServers(servers: readonly RunningServer[]): RunningServer[] {
  return [...servers].sort(compareServers)
}

export const activeServerWindowMs = 2000

function isRecent(time: string | undefined, now: number): boolean {
  if (!time) return false
  const at = Date.parse(time)
  return !Number.isNaN(at) && now - at < activeServerWindowMs
}

export function isServerActive(server: RunningServer, now: number): boolean {
  return isRecent(server.lastReadAt, now) || isRecent(server.lastWriteAt, now)
}
