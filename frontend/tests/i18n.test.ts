// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { createAppI18n, flagForLocale, messages } from '../src/i18n'

type Tree = { [key: string]: string | Tree }

function flatten(tree: Tree, prefix = ''): Record<string, string> {
  const out: Record<string, string> = {}
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name
    if (typeof value === 'string') out[key] = value
    else Object.assign(out, flatten(value, key))
  }
  return out
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
}

const tables = Object.fromEntries(Object.entries(messages).map(([code, table]) => [code, flatten(table as Tree)]))
const englishKeys = Object.keys(tables.en).sort()

// Keys whose translation may read exactly like the English text (names, loan words).
const sameAsEnglish: Record<string, string[]> = {
  de: [
    'connections.title',
    'themes.system',
    'settings.version',
    'bindingItem.relay',
    'latencyVisualization.relay',
    'dpt.alarm',
    'dpt.standby',
    'dpt.start',
  ],
  es: ['connections.title', 'bindingItem.relay'],
  it: [
    'connections.title',
    'settings.debug',
    'bindingItem.relay',
    'latencyVisualization.relay',
    'dpt.comfort',
  ],
}

describe('message tables', () => {
  it('English holds the 296 keys of the interface', () => {
    expect(englishKeys).toHaveLength(296)
  })

  it.each(['de', 'es', 'it'])('%s has the same keys and placeholders as English', (code) => {
    const table = tables[code]
    expect(Object.keys(table).sort()).toEqual(englishKeys)
    for (const key of englishKeys) {
      expect(placeholders(table[key]), key).toEqual(placeholders(tables.en[key]))
    }
  })

  it.each(['de', 'es', 'it'])('%s is translated and keeps the product name', (code) => {
    const table = tables[code]
    const untranslated = englishKeys.filter((key) => table[key] === tables.en[key])
    expect(untranslated.sort()).toEqual([...sameAsEnglish[code]].sort())
    for (const key of englishKeys) {
      if (tables.en[key].includes('Tovra')) expect(table[key], key).toContain('Tovra')
    }
  })

  it.each(Object.keys(messages))('every %s text renders as written, placeholders filled', (code) => {
    const i18n = createAppI18n(code)
    for (const key of englishKeys) {
      const text = tables[code][key]
      const params = Object.fromEntries(placeholders(text).map((name) => [name, `<${name}>`]))
      const expected = text.replace(/\{(\w+)\}/g, (_m, name: string) => `<${name}>`)
      expect(i18n.global.t(key, params), `${code} ${key}`).toBe(expected)
    }
  })
})

describe('lookup', () => {
  it('fills named placeholders', () => {
    const { t } = createAppI18n('en').global
    expect(t('global.secondsAgo', { value: 5 })).toBe('5 sec ago')
    expect(t('versionMessages.warning.homeMajorNewer', { homeMajor: '2', appMajor: '1' })).toBe(
      'Home major version 2 is newer than app major version 1. Undefined behavior may occur.',
    )
  })

  it('falls back to English, then to the key itself', () => {
    const i18n = createAppI18n('de')
    i18n.global.mergeLocaleMessage('en', { onlyEnglish: 'English only' })
    expect(i18n.global.t('connections.connect')).toBe('Verbinden')
    expect(i18n.global.t('onlyEnglish')).toBe('English only')
    expect(i18n.global.t('close')).toBe('close')
    expect(i18n.global.t('no.such.key')).toBe('no.such.key')
  })

  it('an unknown stored code shows English texts and the British flag', () => {
    const i18n = createAppI18n('fr')
    expect(i18n.global.t('connections.connect')).toBe('Connect')
    expect(flagForLocale('fr')).toBe('gb')
    expect(flagForLocale('de')).toBe('de')
  })
})
