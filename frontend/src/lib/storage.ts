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

// False when the value could not be saved, above all when the storage is full (a few
// megabytes per origin in the web views and browsers).
export function writeStored(key: string, value: unknown): boolean {
  try {
    window.localStorage.setItem(key, JSON.stringify(value))
    return true
  } catch (err) {
    console.error(`Failed to save setting ${key}:`, err)
    return false
  }
}

export function removeStored(key: string): void {
  try {
    window.localStorage.removeItem(key)
  } catch (err) {
    console.error(`Failed to remove setting ${key}:`, err)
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

// The group addresses imported for one project, under the project's name.
export function addressBookKey(project: string): string {
  return `orvelle_address_book:${project}`
}

// orvelle_log_ followed by the setting name in snake case (showBackendLogs -> show_backend_logs).
export function logSettingKey(name: string): string {
  return 'orvelle_log_' + name.replace(/[A-Z]/g, (c) => '_' + c.toLowerCase())
}
