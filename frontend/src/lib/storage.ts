// Settings live in local storage as JSON; a value that cannot be read counts as absent.

export function readStored<T>(key: string, fallback: T): T {
  try {
    const raw = window.localStorage.getItem(key)
    if (raw === null) return fallback
    return JSON.parse(raw) as T
  } catch {
    return fallback
  }
}

export function readStoredBoolean(key: string, fallback: boolean): boolean {
  const value = readStored<unknown>(key, fallback)
  return typeof value === 'boolean' ? value : fallback
}

export function writeStored(key: string, value: unknown): void {
  try {
    window.localStorage.setItem(key, JSON.stringify(value))
  } catch (err) {
    console.error(`Failed to save setting ${key}:`, err)
  }
}

export const storageKeys = {
  language: 'language',
  settingsLanguage: 'orvelle_language',
  theme: 'orvelle_theme',
  insecureMode: 'orvelle_insecure_mode',
  logCounter: 'orvelle_log_counter',
  logIsPaused: 'orvelle_log_is_paused',
} as const

// orvelle_log_ followed by the setting name in snake case (showBackendLogs -> show_backend_logs).
export function logSettingKey(name: string): string {
  return 'orvelle_log_' + name.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase())
}
