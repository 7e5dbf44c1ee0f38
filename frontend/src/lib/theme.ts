export type ThemeChoice = 'light' | 'dark' | 'system'
export type EffectiveTheme = 'light' | 'dark'

export const themeChoices: readonly ThemeChoice[] = ['light', 'dark', 'system']

export function effectiveTheme(stored: string, systemTheme: EffectiveTheme): EffectiveTheme {
  if (stored === 'system') return systemTheme
  return stored === 'dark' ? 'dark' : 'light'
}

export function applyTheme(theme: EffectiveTheme, root: HTMLElement = document.documentElement): void {
  root.classList.toggle('dark', theme === 'dark')
  root.setAttribute('data-theme', theme)
}

const darkQuery = '(prefers-color-scheme: dark)'

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(darkQuery).matches
}

// Calls back whenever the system colour-scheme preference changes; returns the unsubscribe.
export function watchSystemTheme(onChange: (theme: EffectiveTheme) => void): () => void {
  if (typeof window.matchMedia !== 'function') return () => undefined
  const query = window.matchMedia(darkQuery)
  const listener = (event: MediaQueryListEvent) => onChange(event.matches ? 'dark' : 'light')
  query.addEventListener('change', listener)
  return () => query.removeEventListener('change', listener)
}
