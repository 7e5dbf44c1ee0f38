import { createI18n } from 'vue-i18n'
import en from './locales/en'
import de from './locales/de'
import es from './locales/es'
import it from './locales/it'

export const messages = { en, de, es, it }

export type LanguageCode = keyof typeof messages

export interface LanguageOption {
  code: LanguageCode
  label: string
  flag: string
}

// Menu order and labels are fixed English; the flag is an ISO 3166-1 code for flag-icons.
export const languageOptions: readonly LanguageOption[] = [
  { code: 'en', label: 'English', flag: 'gb' },
  { code: 'de', label: 'German', flag: 'de' },
  { code: 'it', label: 'Italian', flag: 'it' },
  { code: 'es', label: 'Spanish', flag: 'es' },
]

export function flagForLocale(locale: string): string {
  return languageOptions.find((option) => option.code === locale)?.flag ?? 'gb'
}

// Lookup falls back from the current table to English and then to the key itself.
export function createAppI18n(locale = 'en') {
  return createI18n({
    legacy: false,
    locale,
    fallbackLocale: 'en',
    messages,
    missingWarn: false,
    fallbackWarn: false,
  })
}

export type AppI18n = ReturnType<typeof createAppI18n>
