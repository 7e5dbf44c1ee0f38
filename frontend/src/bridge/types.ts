// Shapes of the values that the application's bound methods hand to the page.

export type JsonMap = Record<string, unknown>

export interface BindingEntry {
  id: string
  device_uuid?: string
  connection_type?: string
  caller_ip?: string
  role?: string
  expires_at?: string
  udp_servers?: string[]
  wss_client?: string
  is_expired?: boolean
  server_count?: number
  discovery_cache_size?: number
  is_connected?: boolean
  connection_state?: string
  disconnect_reason?: string
  // The token's lines, so that a card needs no copy of the token; empty when it names none.
  project_name?: string
  user_first_name?: string
  user_last_name?: string
  user_email?: string
  relay_name?: string
  relay_country?: string
  // True while the connection runs without checking the relay's TLS certificate (debug mode only).
  insecure_skip_verify?: boolean
  // True while the relay or a token server is reached over ws:// or http:// off this machine (debug mode only).
  unencrypted?: boolean
}

export interface RunningServer {
  serverID?: string
  localAddress?: string
  handlerKey?: string
  lastReadAt?: string
  lastWriteAt?: string
  remoteAddress?: string
  friendlyName?: string
  address?: string
  lastDiscovered?: string
}

export interface BindingDetails {
  traffic_stats?: Partial<Record<'tx' | 'rx' | 'tx_rate' | 'rx_rate', string>>
  running_udp_servers?: RunningServer[] | null
  discovery_cache_size?: number
  last_discovery_received?: string
  time_since_last_discovery?: string
  [key: string]: unknown
}

export interface LatencyEntry {
  tunnelId?: string
  role?: string
  latencyUs?: number
  lastSeen?: string
}

export interface CompatibilityResult {
  protocolMismatch?: boolean
  essentialMissing?: boolean
  newerHomeVersion?: boolean
  warning?: string
  warningKey?: string
  warningParams?: Record<string, string>
  recommendation?: string
  recommendationKey?: string
  recommendationParams?: Record<string, string>
  availableFeatures?: string[] | null
  missingFeatures?: string[] | null
  missingFeedback?: string[] | null
  missingFeedbackKeys?: string[] | null
  essentialFeatures?: string[] | null
  appVersion?: string
  homeVersion?: string
  appProtocol?: number
  homeProtocol?: number
  appVersionMajor?: number
  homeVersionMajor?: number
  majorVersionMatch?: boolean
}

export interface BackendLogEntry {
  timestamp: string
  level: string
  message: string
  source: string
}

export type TelegramDirection = 'to_home' | 'from_home'

// One cEMI frame that passed a local server's tunnel; an unreadable one has code 'invalid' and
// empty address fields.
export interface Telegram {
  seq: number
  time: string
  direction: TelegramDirection
  server: string
  channel: number
  counter: number
  code: string
  source: string
  destination: string
  priority: string
  repeat: boolean
  hops: number
  service: string
  data: string
  length: number
}

export interface TelegramBatch {
  telegrams: Telegram[] | null
  lastSeq: number
}

export interface TunnelCounters {
  server: string
  channel: number
  tunnelling_requests_to_home: number
  tunnelling_requests_from_home: number
  tunnelling_acks_to_home: number
  tunnelling_acks_from_home: number
  tunnelling_ack_errors: number
  repeats: number
  out_of_sequence: number
  connection_state_requests: number
  connection_state_failures: number
  disconnects: number
}

// Every bound method the page calls, with its arguments and result.
// A connection from a PIN link or a second copy of the program that waits for the user's answer;
// expiresAt in Unix seconds (the token's expiry).
export interface PendingConnection {
  id: string
  source: 'link' | 'handover'
  project: string
  device: string
  relay: string
  expiresAt: number
}

// Whether the discovery responder answers searches; error says why not.
export interface ResponderStatus {
  running: boolean
  port: number
  error: string
}

export interface AppMethods {
  GetToken(pin: string): Promise<string>
  ConnectToRelay(token: string, insecure: boolean): Promise<void>
  GetPendingConnections(): Promise<PendingConnection[] | null>
  ConfirmPendingConnection(id: string, accept: boolean): Promise<void>
  ParseToken(token: string): Promise<JsonMap>
  CheckVersionCompatibility(token: string): Promise<CompatibilityResult>
  GetDiscoveryResponderStatus(): Promise<ResponderStatus>
  ListActiveBindings(): Promise<BindingEntry[] | null>
  GetBindingDetails(id: string): Promise<BindingDetails>
  GetConnectionInfo(id: string): Promise<JsonMap>
  GetLatencyInfo(id: string): Promise<LatencyEntry[] | null>
  GetRunningUDPServers(id: string): Promise<RunningServer[] | null>
  GetTelegrams(id: string, afterSeq: number): Promise<TelegramBatch>
  ClearTelegrams(id: string): Promise<void>
  GetTunnelCounters(id: string): Promise<TunnelCounters[] | null>
  SendMetadata(id: string, metadata: JsonMap): Promise<void>
  DisconnectFromRelay(id: string): Promise<void>
  RemoveBinding(id: string): Promise<void>
  CleanupAllDisconnectedBindings(): Promise<JsonMap>
  GetCountryEmoji(code: string): Promise<string>
  GetCountryName(code: string): Promise<string>
  GetApplicationVersion(): Promise<string>
  GetBuildTime(): Promise<string>
  Greet(name: string): Promise<string>
  StartLogging(): Promise<void>
  StopLogging(): Promise<void>
  SaveLogsToDownloads(): Promise<void>
  IsLoggingActive(): Promise<boolean>
  GetLogFilePath(): Promise<string>
  GetLogs(): Promise<BackendLogEntry[] | null>
  ClearLogs(): Promise<void>
  IsDebugModeEnabled(): Promise<boolean>
}
