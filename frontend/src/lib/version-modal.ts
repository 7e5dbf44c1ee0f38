// Texts of the compatibility dialog, driven by the keys the compatibility record carries.
import type { CompatibilityResult } from '../bridge'
import type { Translate } from './latency'

function majorOf(major: unknown, version: unknown): number | undefined {
  if (typeof major === 'number' && Number.isFinite(major)) return major
  if (typeof version !== 'string') return undefined
  const head = version.split('.')[0]
  return /^-?\d+$/.test(head) ? Number(head) : undefined
}

export function appMajor(r: CompatibilityResult): number | undefined {
  return majorOf(r.appVersionMajor, r.appVersion)
}

export function homeMajor(r: CompatibilityResult): number | undefined {
  return majorOf(r.homeVersionMajor, r.homeVersion)
}

export function isBlocking(r: CompatibilityResult | null | undefined): boolean {
  return Boolean(r && (r.protocolMismatch || r.essentialMissing))
}

export function isHomeNewer(r: CompatibilityResult): boolean {
  const app = appMajor(r)
  const home = homeMajor(r)
  if (app !== undefined && home !== undefined) return home > app
  return Boolean(r.newerHomeVersion)
}

export function titleKey(r: CompatibilityResult | null | undefined): string {
  if (!r) return 'versionModal.versionCheck'
  if (r.protocolMismatch) return 'versionModal.protocolMismatch'
  if (r.essentialMissing) return 'versionModal.incompatibleVersion'
  if (isHomeNewer(r)) return 'versionModal.newerHomeVersion'
  return 'versionModal.versionWarning'
}

export function description(r: CompatibilityResult | null | undefined, t: Translate): string {
  if (!r) return ''
  if (r.warningKey) return t(r.warningKey, r.warningParams ?? {})
  if (r.warning) return r.warning
  if (r.protocolMismatch) return t('versionModal.protocolMismatchDesc')
  if (r.essentialMissing) return t('versionModal.essentialMissingDesc')
  if (isHomeNewer(r)) return t('versionModal.newerHomeVersionDesc')
  return t('versionModal.someFeaturesMissing')
}

export function hasRecommendation(r: CompatibilityResult | null | undefined): boolean {
  return Boolean(r && (r.recommendationKey || r.recommendation))
}

export function recommendation(r: CompatibilityResult | null | undefined, t: Translate): string {
  if (!r) return ''
  if (r.recommendationKey) return t(r.recommendationKey, r.recommendationParams ?? {})
  return r.recommendation ?? ''
}

export function missingFeatureLines(r: CompatibilityResult | null | undefined, t: Translate): string[] {
  const feedback = r?.missingFeedback ?? []
  const keys = r?.missingFeedbackKeys ?? []
  if (keys.length === 0) return [...feedback]
  const lines: string[] = []
  keys.forEach((key, i) => {
    if (key) lines.push(t(key))
    else if (i < feedback.length) lines.push(feedback[i])
  })
  return lines.concat(feedback.slice(keys.length))
}
