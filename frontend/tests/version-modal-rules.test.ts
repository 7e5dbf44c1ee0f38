// @vitest-environment node
import { describe, expect, it } from 'vitest'
import type { CompatibilityResult } from '../src/bridge'
import { createAppI18n } from '../src/i18n'
import {
  description,
  hasRecommendation,
  isBlocking,
  isHomeNewer,
  missingFeatureLines,
  recommendation,
  titleKey,
} from '../src/lib/version-modal'

const { t } = createAppI18n('en').global

const base: CompatibilityResult = {
  appVersion: '1.2',
  appProtocol: 1,
  homeProtocol: 1,
  appVersionMajor: 1,
  warning: '',
  recommendation: '',
}

// Records as the application builds them for these homes.
const records: Record<string, CompatibilityResult> = {
  '1.1': {
    ...base,
    homeVersion: '1.1',
    homeVersionMajor: 1,
    majorVersionMatch: true,
    newerHomeVersion: true,
    warning: 'Home version 1.1 is newer than the highest supported version 1.0. Undefined behavior may occur.',
    warningKey: 'versionMessages.warning.newerHomeVersion',
    warningParams: { homeVersion: '1.1', highestSupported: '1.0' },
    recommendation: 'Consider updating the Tovra Zudori Didaze app to the latest version for full compatibility',
    recommendationKey: 'versionMessages.recommendation.updateAppLatest',
  },
  '2.0': {
    ...base,
    homeVersion: '2.0',
    homeVersionMajor: 2,
    majorVersionMatch: false,
    newerHomeVersion: true,
    warning: 'Home version 2.0 is newer than the highest supported version 1.0. Undefined behavior may occur.',
    warningKey: 'versionMessages.warning.newerHomeVersion',
    warningParams: { homeVersion: '2.0', highestSupported: '1.0' },
    recommendation: 'Consider updating the Tovra Zudori Didaze app to the latest version for full compatibility',
    recommendationKey: 'versionMessages.recommendation.updateAppLatest',
  },
  '0.2': {
    ...base,
    homeVersion: '0.2',
    homeVersionMajor: 0,
    majorVersionMatch: false,
    essentialMissing: true,
    warning: 'Essential features are missing in home version 0.2. Connection may fail.',
    warningKey: 'versionMessages.warning.essentialMissing',
    warningParams: { homeVersion: '0.2' },
    recommendation: 'Update the home system to support essential features before connecting',
    recommendationKey: 'versionMessages.recommendation.updateHomeEssential',
    missingFeatures: ['ets_programming'],
    missingFeedback: ["ETS programming support is not available. You won't be able to program KNX devices through ETS."],
    missingFeedbackKeys: ['versionMessages.missingFeedback.etsProgramming'],
    essentialFeatures: ['ets_programming'],
  },
  protocol: {
    ...base,
    homeVersion: '1.0',
    homeVersionMajor: 1,
    homeProtocol: 2,
    majorVersionMatch: true,
    protocolMismatch: true,
    recommendation: 'Update the app to match protocol version 2',
    recommendationKey: 'versionMessages.recommendation.updateAppProtocol',
    recommendationParams: { protocolVersion: '2' },
  },
}

describe('compatibility dialog texts', () => {
  it.each([
    [
      // Same major: the dialog's own newer test says no, whatever the record's flag.
      '1.1',
      'Version Compatibility Warning',
      'Home version 1.1 is newer than the highest supported version 1.0. Undefined behavior may occur.',
      'Consider updating the Tovra Zudori Didaze app to the latest version for full compatibility',
      false,
      false,
    ],
    [
      '2.0',
      'Newer Tovra device version',
      'Home version 2.0 is newer than the highest supported version 1.0. Undefined behavior may occur.',
      'Consider updating the Tovra Zudori Didaze app to the latest version for full compatibility',
      true,
      false,
    ],
    [
      '0.2',
      'Incompatible Version',
      'Essential features are missing in home version 0.2. Connection may fail.',
      'Update your Tovra device to support essential features before connecting',
      false,
      true,
    ],
    [
      'protocol',
      'Protocol Version Mismatch',
      "The protocol versions between the app and Tovra device don't match. Connection cannot be established.",
      'Update the app to match protocol version 2',
      false,
      true,
    ],
  ])('home %s', (name, title, desc, rec, newer, blocking) => {
    const r = records[name]
    expect(t(titleKey(r))).toBe(title)
    expect(description(r, t)).toBe(desc)
    expect(hasRecommendation(r)).toBe(true)
    expect(recommendation(r, t)).toBe(rec)
    expect(isHomeNewer(r)).toBe(newer)
    expect(isBlocking(r)).toBe(blocking)
  })

  it('uses the table text of a key over the English text of the record', () => {
    const de = createAppI18n('de').global.t
    expect(recommendation(records['0.2'], de)).toBe(
      'Aktualisieren Sie Ihr Tovra-Gerät vor dem Verbinden, damit es die erforderlichen Funktionen unterstützt',
    )
  })

  it('falls back to its own texts when the record carries neither key nor warning', () => {
    expect(titleKey(null)).toBe('versionModal.versionCheck')
    expect(description(null, t)).toBe('')
    const plain = { ...base, homeVersion: '0.5', homeVersionMajor: 0, majorVersionMatch: false }
    expect(t(titleKey(plain))).toBe('Version Compatibility Warning')
    expect(description(plain, t)).toBe(t('versionModal.someFeaturesMissing'))
    expect(hasRecommendation(plain)).toBe(false)
  })

  it('takes majors from the version texts when the numbers are missing', () => {
    const r = { homeVersion: '3.1', appVersion: '1.2', newerHomeVersion: false }
    expect(isHomeNewer(r)).toBe(true)
    expect(isHomeNewer({ homeVersion: 'x.1', appVersion: '1.2', newerHomeVersion: true })).toBe(true)
  })
})

describe('missing-feature lines', () => {
  const feedback = ['first English', 'second English', 'third English']

  it('shows the English texts when the record has no keys', () => {
    expect(missingFeatureLines({ missingFeedback: feedback }, t)).toEqual(feedback)
    expect(missingFeatureLines({ missingFeedback: null, missingFeedbackKeys: null }, t)).toEqual([])
  })

  it('looks keys up, uses the English text for an empty key and appends texts beyond the keys', () => {
    const lines = missingFeatureLines(
      { missingFeedback: feedback, missingFeedbackKeys: ['versionMessages.missingFeedback.knxDiscovery', ''] },
      t,
    )
    expect(lines).toEqual([
      "KNX device discovery is not available. You won't be able to discover KNX devices automatically.",
      'second English',
      'third English',
    ])
  })
})
