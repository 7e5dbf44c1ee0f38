import { defineStore } from 'pinia'
import { storageKeys } from '../lib/storage'

// The interface language is stored as a plain code under `language`.
function storedLanguage(): string {
  try {
    return window.localStorage.getItem(storageKeys.language) || 'en'
  } catch {
    return 'en'
  }
}

export const useLanguageStore = defineStore('language', {
  state: () => ({ currentLanguage: storedLanguage() }),
  actions: {
    setLanguage(code: string) {
      this.currentLanguage = code
      try {
        window.localStorage.setItem(storageKeys.language, code)
      } catch (err) {
        console.error(`Failed to save setting ${storageKeys.language}:`, err)
      }
    },
    initializeLanguage(): string {
      this.currentLanguage = storedLanguage()
      return this.currentLanguage
    },
  },
})
