import { defineStore } from 'pinia'
import { computed, reactive, ref } from 'vue'
import { logSettingKey, readStored, readStoredBoolean, storageKeys, writeStored } from '../lib/storage'
import { effectiveTheme, systemPrefersDark, watchSystemTheme, type EffectiveTheme } from '../lib/theme'

export interface LogViewerSettings {
  showConsole: boolean
  showBackendLogs: boolean
  showInfo: boolean
  showWarnings: boolean
  showErrors: boolean
  autoScroll: boolean
  isPaused: boolean
}

export type LogViewerSettingName = keyof LogViewerSettings

export const logViewerDefaults: Readonly<LogViewerSettings> = {
  showConsole: true,
  showBackendLogs: true,
  showInfo: true,
  showWarnings: true,
  showErrors: true,
  autoScroll: true,
  isPaused: false,
}

const defaults = { language: 'en', theme: 'light', insecureMode: false }

function loadLogViewerSettings(): LogViewerSettings {
  const loaded = { ...logViewerDefaults }
  for (const name of Object.keys(loaded) as LogViewerSettingName[]) {
    loaded[name] = readStoredBoolean(logSettingKey(name), logViewerDefaults[name])
  }
  return loaded
}

export const useSettingsStore = defineStore('settings', () => {
  const language = ref(readStored<string>(storageKeys.settingsLanguage, defaults.language))
  const theme = ref(readStored<string>(storageKeys.theme, defaults.theme))
  const insecureMode = ref(readStoredBoolean(storageKeys.insecureMode, defaults.insecureMode))
  const logViewerSettings = reactive(loadLogViewerSettings())

  // Follows the system colour-scheme preference for the page's whole lifetime.
  const systemTheme = ref<EffectiveTheme>(systemPrefersDark() ? 'dark' : 'light')
  watchSystemTheme((value) => (systemTheme.value = value))
  const currentTheme = computed(() => effectiveTheme(theme.value, systemTheme.value))

  function setLanguage(value: string) {
    language.value = value
    writeStored(storageKeys.settingsLanguage, value)
  }
  function setTheme(value: string) {
    theme.value = value
    writeStored(storageKeys.theme, value)
  }
  function setInsecureMode(value: boolean) {
    insecureMode.value = value
    writeStored(storageKeys.insecureMode, value)
  }
  function updateLogViewerSetting(name: LogViewerSettingName, value: boolean) {
    logViewerSettings[name] = value
    writeStored(logSettingKey(name), value)
  }
  function resetToDefaults() {
    setLanguage(defaults.language)
    setTheme(defaults.theme)
    setInsecureMode(defaults.insecureMode)
    for (const name of Object.keys(logViewerDefaults) as LogViewerSettingName[]) {
      updateLogViewerSetting(name, logViewerDefaults[name])
    }
  }

  return {
    language,
    theme,
    insecureMode,
    logViewerSettings,
    systemTheme,
    currentTheme,
    setLanguage,
    setTheme,
    setInsecureMode,
    updateLogViewerSetting,
    resetToDefaults,
  }
})
