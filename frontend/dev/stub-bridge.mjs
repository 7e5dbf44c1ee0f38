// A stand-in for the application's bound methods, for looking at the page without the
// program. Development only: never shipped, never used by tests.
import { randomUUID } from 'node:crypto'

const now = () => Date.now()
const iso = (ms) => new Date(ms).toISOString()
const two = (n) => String(n).padStart(2, '0')

// Local time with microseconds and offset, the way the application writes telegram times.
function localTime(ms) {
  const d = new Date(ms)
  const offset = -d.getTimezoneOffset()
  const sign = offset < 0 ? '-' : '+'
  const zone = `${sign}${two(Math.floor(Math.abs(offset) / 60))}:${two(Math.abs(offset) % 60)}`
  const micro = String(d.getMilliseconds() * 1000 + Math.floor(Math.random() * 1000)).padStart(6, '0')
  return (
    `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}` +
    `T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${micro}${zone}`
  )
}

const busTraffic = [
  { code: 'L_Data.req', direction: 'to_home', source: '1.1.251', destination: '1/2/3', service: 'GroupValueWrite', data: '01' },
  { code: 'L_Data.con', direction: 'from_home', source: '1.1.251', destination: '1/2/3', service: 'GroupValueWrite', data: '01' },
  { code: 'L_Data.ind', direction: 'from_home', source: '1.1.12', destination: '3/1/7', service: 'GroupValueResponse', data: '0c 4e' },
  { code: 'L_Data.req', direction: 'to_home', source: '1.1.251', destination: '3/1/7', service: 'GroupValueRead', data: '' },
  { code: 'L_Data.ind', direction: 'from_home', source: '1.1.5', destination: '1.1.251', service: 'T_Connect', data: '' },
  { code: 'L_Data.req', direction: 'to_home', source: '1.1.251', destination: '1.1.5', service: 'MemoryWrite', data: '03 00 60 ff ff ff 00 11 22 33 44 55 66 77 …' },
]
const channels = [
  { server: '127.0.0.1:21877', channel: 1 },
  { server: '127.0.0.1:14233', channel: 3 },
]

// About three telegrams a second per connection, with a repeat now and then and an unreadable
// frame once in a while, so that every kind of row shows.
function createBus() {
  const telegrams = []
  let seq = 0
  let last = now()
  const counts = new Map(channels.map((c) => [c.server, { to: 0, from: 0 }]))
  function produce() {
    const due = Math.floor((now() - last) / 330)
    for (let i = 0; i < due; i++) {
      seq++
      const at = last + (i + 1) * 330
      const where = channels[seq % 7 === 0 ? 1 : 0]
      const base = { seq, time: localTime(at), server: where.server, channel: where.channel, counter: seq % 256 }
      if (seq % 23 === 0) {
        telegrams.push({
          ...base,
          direction: 'from_home',
          code: 'invalid',
          source: '',
          destination: '',
          priority: '',
          repeat: false,
          hops: 0,
          service: '',
          data: '29 00',
          length: 2,
        })
      } else {
        const kind = busTraffic[seq % busTraffic.length]
        const bytes = kind.data ? kind.data.split(' ').length : 0
        telegrams.push({
          ...base,
          ...kind,
          priority: kind.service === 'T_Connect' ? 'system' : 'low',
          repeat: seq % 17 === 0,
          hops: 6,
          length: 11 + bytes,
        })
      }
      const tally = counts.get(where.server)
      if (telegrams.at(-1).direction === 'to_home') tally.to++
      else tally.from++
    }
    last += due * 330
    if (telegrams.length > 5000) telegrams.splice(0, telegrams.length - 5000)
  }
  return {
    after(afterSeq) {
      produce()
      return { telegrams: telegrams.filter((t) => t.seq > afterSeq), lastSeq: telegrams.at(-1)?.seq ?? 0 }
    },
    clear() {
      telegrams.length = 0
      for (const tally of counts.values()) Object.assign(tally, { to: 0, from: 0 })
    },
    counters() {
      produce()
      return channels.map(({ server, channel }) => {
        const { to, from } = counts.get(server)
        return {
          server,
          channel,
          tunnelling_requests_to_home: to,
          tunnelling_requests_from_home: from,
          tunnelling_acks_to_home: from,
          tunnelling_acks_from_home: to,
          tunnelling_ack_errors: 0,
          repeats: Math.floor(to / 17),
          out_of_sequence: 0,
          connection_state_requests: Math.floor(to / 20),
          connection_state_failures: 0,
          disconnects: 0,
        }
      })
    },
  }
}

export function createStubBridge({ debug = false, homeVersion = '1.0', homeProtocol = 1 } = {}) {
  const bindings = new Map()
  let logging = false
  const logs = [
    { level: 'info', message: '2025/11/18 13:20:29 app.go:41: Debug mode enabled - setting up log collection' },
    { level: 'warn', message: 'WARNING: Using insecure mode - TLS certificate validation will be skipped' },
    { level: 'error', message: 'relay said <b>bad</b> & "worse" <script>alert(1)</script>' },
    { level: 'info', message: Array.from({ length: 18 }, (_, i) => `stack line ${i + 1}`).join('\n') },
  ].map((line, i) => ({ ...line, source: 'backend', timestamp: iso(now() - (10 - i) * 1000) }))

  const claims = {
    callerIP: '127.0.0.1',
    connectionType: 'integrator',
    deviceUUID: '5b0a7f5e-1111-4d3c-9a55-0c7de2a0b001',
    exp: Math.floor(now() / 1000) + 3600,
    iat: Math.floor(now() / 1000) - 60,
    relayAPI: 'ws://127.0.0.1:9000',
    role: 'integrator',
    userUUID: '8c1e2f3a-2222-4b5c-8d6e-7f8091a2b3c4',
    projectName: 'Villa Lindenhof',
    projectUUID: 'a1b2c3d4-3333-4e5f-a6b7-c8d9e0f1a2b3',
    projectCountry: 'DE',
    deviceToProjectUUID: 'dtp-4444',
    organizationUUID: 'org-5555',
    userEmail: 'anna.integrator@example.invalid',
    userFirstName: 'Anna',
    userLastName: 'Berger',
    relayCountry: 'DE',
    relayName: 'Frankfurt 1',
    user: { FirstName: 'Anna', LastName: 'Berger', Email: 'anna.integrator@example.invalid' },
    device: { SerialNumber: 'QX-00C4-7781', ManufacturerConfigurationNumber: 'MC-12' },
  }

  function compatibility() {
    const [major] = homeVersion.split('.').map(Number)
    const base = {
      protocolMismatch: homeProtocol !== 1,
      essentialMissing: false,
      newerHomeVersion: false,
      warning: '',
      recommendation: '',
      availableFeatures: ['knx_discovery', 'latency_tracking', 'ets_programming'],
      missingFeatures: null,
      missingFeedback: null,
      essentialFeatures: null,
      appVersion: '1.2',
      homeVersion,
      appProtocol: 1,
      homeProtocol,
      appVersionMajor: 1,
      homeVersionMajor: major,
      majorVersionMatch: major === 1,
    }
    if (homeProtocol !== 1) {
      return {
        ...base,
        availableFeatures: null,
        recommendation: `Update the app to match protocol version ${homeProtocol}`,
        recommendationKey: 'versionMessages.recommendation.updateAppProtocol',
        recommendationParams: { protocolVersion: String(homeProtocol) },
      }
    }
    if (homeVersion === '0.2') {
      return {
        ...base,
        essentialMissing: true,
        warning: 'Essential features are missing in home version 0.2. Connection may fail.',
        warningKey: 'versionMessages.warning.essentialMissing',
        warningParams: { homeVersion: '0.2' },
        recommendation: 'Update the home system to support essential features before connecting',
        recommendationKey: 'versionMessages.recommendation.updateHomeEssential',
        availableFeatures: ['knx_discovery', 'latency_tracking'],
        missingFeatures: ['ets_programming'],
        missingFeedback: ["ETS programming support is not available. You won't be able to program KNX devices through ETS."],
        missingFeedbackKeys: ['versionMessages.missingFeedback.etsProgramming'],
        essentialFeatures: ['ets_programming'],
      }
    }
    if (major > 1) {
      return {
        ...base,
        newerHomeVersion: true,
        warning: `Home version ${homeVersion} is newer than the highest supported version 1.0. Undefined behavior may occur.`,
        warningKey: 'versionMessages.warning.newerHomeVersion',
        warningParams: { homeVersion, highestSupported: '1.0' },
        recommendation: 'Consider updating the Tovra Zudori Didaze app to the latest version for full compatibility',
        recommendationKey: 'versionMessages.recommendation.updateAppLatest',
      }
    }
    return base
  }

  function binding(id) {
    const found = bindings.get(id)
    if (!found) throw new Error(`binding with ID ${id}: not found`)
    return found
  }

  const methods = {
    IsDebugModeEnabled: () => debug,
    GetToken: (pin) => {
      if (String(pin).trim() === '000000') throw new Error('failed to retrieve token: invalid PIN')
      return 'stub.' + Buffer.from(String(pin)).toString('base64') + '.token'
    },
    ParseToken: () => claims,
    CheckVersionCompatibility: () => compatibility(),
    // Like the application, the stub honours insecure mode only in debug mode.
    ConnectToRelay: (_token, insecure) => {
      const id = randomUUID()
      const skipVerify = debug && insecure === true
      bindings.set(id, { id, created: now(), state: 'connected', reason: '', skipVerify, bus: createBus() })
    },
    ListActiveBindings: () =>
      [...bindings.values()].map((b) => ({
        id: b.id,
        device_uuid: claims.deviceUUID,
        connection_type: claims.connectionType,
        caller_ip: claims.callerIP,
        role: claims.role,
        expires_at: iso(claims.exp * 1000),
        udp_servers: [],
        wss_client: b.reason ? '' : randomUUID(),
        is_expired: false,
        server_count: 2,
        discovery_cache_size: 2,
        is_connected: b.state === 'connected',
        connection_state: b.state,
        disconnect_reason: b.reason,
        insecure_skip_verify: b.skipVerify,
      })),
    GetBindingDetails: (id) => {
      const b = binding(id)
      const seconds = (now() - b.created) / 1000
      return {
        id,
        traffic_stats: { tx: '12.40 KB', rx: '48.91 KB', tx_rate: '312 B/s', rx_rate: '1.02 KB/s' },
        discovery_cache_size: 2,
        last_discovery_received: iso(b.created + 500),
        time_since_last_discovery: `${seconds.toFixed(6)}s`,
        running_udp_servers: [
          {
            serverID: 'srv-b',
            localAddress: '127.0.0.1:21877',
            handlerKey: 'k2',
            remoteAddress: '192.168.1.41:3671',
            friendlyName: 'QX MDT IP Interface',
            address: '1.1.250',
            lastReadAt: iso(now() - 500),
          },
          {
            serverID: 'srv-a',
            localAddress: '127.0.0.1:14233',
            handlerKey: 'k1',
            remoteAddress: '192.168.1.40:3671',
            friendlyName: 'QX Gira IP Router',
            address: '1.1.0',
          },
        ],
      }
    },
    GetConnectionInfo: (id) => {
      binding(id)
      return { projectName: claims.projectName, relayName: claims.relayName, relayCountry: 'Germany' }
    },
    GetLatencyInfo: (id) => {
      binding(id)
      return [
        { tunnelId: 'tun-user-7f3a', role: 'user', latencyUs: 18_400, lastSeen: iso(now() - 1200) },
        { tunnelId: 'tun-home-1c9e', role: 'server', latencyUs: 27_900, lastSeen: iso(now() - 2500) },
      ]
    },
    GetTelegrams: (id, afterSeq) => binding(id).bus.after(Number(afterSeq)),
    ClearTelegrams: (id) => {
      binding(id).bus.clear()
    },
    GetTunnelCounters: (id) => binding(id).bus.counters(),
    DisconnectFromRelay: (id) => {
      const b = binding(id)
      b.state = 'disconnected'
    },
    RemoveBinding: (id) => {
      binding(id)
      bindings.delete(id)
    },
    GetApplicationVersion: () => '1.2',
    GetBuildTime: () => '2025-11-18 13:20:29 UTC+1 ; dev stub',
    IsLoggingActive: () => logging,
    StartLogging: () => {
      logging = true
    },
    StopLogging: () => {
      logging = false
    },
    SaveLogsToDownloads: () => {
      if (!logging) throw new Error('no active log file to save')
    },
    GetLogs: () => (debug ? logs : []),
    ClearLogs: () => {
      logs.length = 0
    },
    'runtime.BrowserOpenURL': () => null,
  }

  return {
    call(method, args) {
      const fn = methods[method]
      if (!fn) throw new Error(`unknown method ${method}`)
      return fn(...args)
    },
  }
}
