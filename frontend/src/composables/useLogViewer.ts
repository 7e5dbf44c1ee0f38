// State and behaviour of the log viewer: console capture, the back-end fetch, filters,
// search and goto, clear, counters, pause and the debugging hooks.
import { computed, nextTick, onBeforeUnmount, onMounted, ref, shallowRef, triggerRef, watch, type Ref } from 'vue'
import { App } from '../bridge'
import { forwardedLevels, type ForwardedLevel } from '../lib/console-forwarding'
import { joinArguments } from '../lib/format'
import {
  consoleSource,
  isLongEntry,
  matchesSearch,
  mergeBackendLines,
  parseGoto,
  passesFilters,
  type LogViewerEntry,
} from '../lib/log-entries'
import { logSettingKey, readStored, storageKeys, writeStored } from '../lib/storage'
import { useSettingsStore, type LogViewerSettingName } from '../stores/settings'

export const fetchIntervalMs = 1000
export const searchDelayMs = 300
export const clearTimeoutMs = 5000
export const gotoHighlightMs = 3000
export const gotoOffsetPx = 100
export const bottomSlackPx = 5
export const maxEntries = 11_000
export const keptEntries = 10_000
export const readyDelayMs = 100

export interface DebugLogViewer {
  getCurrentPauseState(): boolean
  resetPauseState(): void
  forcePause(): void
  forceClearLogs(): void
  getLogsCount(): number
  testClearBackend(): Promise<void>
}

declare global {
  interface Window {
    debugLogViewer?: DebugLogViewer
  }
}

// Absent: running. Not a boolean: by its truth. Unreadable: forgotten and running.
export function readPauseFlag(): boolean {
  let raw: string | null
  try {
    raw = window.localStorage.getItem(storageKeys.logIsPaused)
  } catch {
    return false
  }
  if (raw === null) return false
  try {
    const value: unknown = JSON.parse(raw)
    return typeof value === 'boolean' ? value : Boolean(value)
  } catch {
    window.localStorage.removeItem(storageKeys.logIsPaused)
    return false
  }
}

function readFlag(name: LogViewerSettingName): boolean {
  const value = readStored<unknown>(logSettingKey(name), true)
  return typeof value === 'boolean' ? value : true
}

function withTimeout<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms)
    promise.then(
      (value) => {
        clearTimeout(timer)
        resolve(value)
      },
      (err: unknown) => {
        clearTimeout(timer)
        reject(err instanceof Error ? err : new Error(String(err)))
      },
    )
  })
}

export function useLogViewer(list: Ref<HTMLElement | null>, searchField: Ref<HTMLInputElement | null>) {
  const settings = useSettingsStore()
  const entries = shallowRef<LogViewerEntry[]>([])
  let nextId = 0
  const counter = ref(readStored<number>(storageKeys.logCounter, 1))
  if (!Number.isInteger(counter.value) || counter.value < 1) counter.value = 1

  const showConsole = ref(readFlag('showConsole'))
  const showBackendLogs = ref(readFlag('showBackendLogs'))
  const showInfo = ref(readFlag('showInfo'))
  const showWarnings = ref(readFlag('showWarnings'))
  const showErrors = ref(readFlag('showErrors'))
  const autoScroll = ref(readFlag('autoScroll'))
  const isPaused = ref(readPauseFlag())
  const flags = { showConsole, showBackendLogs, showInfo, showWarnings, showErrors, autoScroll }
  for (const [name, flag] of Object.entries(flags)) {
    watch(flag, (value) => settings.updateLogViewerSetting(name as LogViewerSettingName, value))
  }

  const searchInput = ref('')
  const searchText = ref('')
  const clearing = ref(false)
  const highlighted = ref<number | null>(null)
  let searchTimer: ReturnType<typeof setTimeout> | undefined
  let highlightTimer: ReturnType<typeof setTimeout> | undefined
  let fetchTimer: ReturnType<typeof setInterval> | undefined
  let readyTimer: ReturnType<typeof setTimeout> | undefined
  let alive = true

  function storeCounter() {
    writeStored(storageKeys.logCounter, counter.value)
  }

  function setPaused(value: boolean) {
    isPaused.value = value
    writeStored(storageKeys.logIsPaused, value)
  }

  function scrollToBottom() {
    void nextTick(() => {
      const element = list.value
      if (element) element.scrollTop = element.scrollHeight
    })
  }

  function append(level: string, message: string, data?: unknown[]) {
    const entry: LogViewerEntry = {
      id: nextId++,
      counter: counter.value++,
      timestamp: new Date(),
      level,
      source: consoleSource,
      message,
      data,
      collapsed: isLongEntry(message, data),
    }
    storeCounter()
    let next = [...entries.value, entry]
    if (next.length > maxEntries) next = next.slice(-keptEntries)
    entries.value = next
    if (autoScroll.value) scrollToBottom()
  }

  function addConsoleEntry(level: string, message: string, data?: unknown[]) {
    if (isPaused.value) return
    append(level, message, data)
  }

  // Console capture: the functions in place (the forwarding ones) keep working behind it.
  const kept = new Map<ForwardedLevel, (...args: unknown[]) => void>()
  function installCapture() {
    for (const name of forwardedLevels) {
      const previous = console[name]
      kept.set(name, previous)
      const level = name === 'log' ? 'info' : name
      console[name] = (...args: unknown[]) => {
        addConsoleEntry(level, joinArguments(args), args.length > 1 ? args : undefined)
        previous.apply(console, args)
      }
    }
  }
  function removeCapture() {
    for (const [name, previous] of kept) console[name] = previous
    kept.clear()
  }

  async function fetchBackend() {
    if (isPaused.value) return
    let lines
    try {
      lines = (await App.GetLogs()) ?? []
    } catch (err) {
      console.error('Failed to fetch backend logs:', err)
      return
    }
    // A clear or pause that started while waiting wins over this answer.
    if (!alive || isPaused.value) return
    const merged = mergeBackendLines(entries.value, lines, counter.value, nextId)
    nextId = merged.nextId
    counter.value = merged.nextCounter
    if (merged.added > 0) storeCounter()
    entries.value = merged.entries
    if (autoScroll.value) scrollToBottom()
  }

  const gotoNumber = computed(() => parseGoto(searchText.value))
  const shown = computed(() => {
    const filters = {
      showConsole: showConsole.value,
      showBackendLogs: showBackendLogs.value,
      showInfo: showInfo.value,
      showWarnings: showWarnings.value,
      showErrors: showErrors.value,
    }
    const visible = entries.value.filter((entry) => passesFilters(entry, filters))
    if (gotoNumber.value !== undefined) return visible
    return visible.filter((entry) => matchesSearch(entry, searchText.value))
  })

  const status = computed(() => {
    if (!searchInput.value) return ''
    const target = parseGoto(searchInput.value)
    if (target !== undefined) {
      return shown.value.some((entry) => entry.counter === target)
        ? `Navigated to log #${target} - showing all logs for context`
        : `Log #${target} not found`
    }
    if (searchInput.value !== searchText.value) return 'Searching...'
    const count = shown.value.length
    return `${count} result${count === 1 ? '' : 's'}`
  })

  function navigateTo(target: number) {
    autoScroll.value = false
    void nextTick(() => {
      const element = list.value
      const row = element?.querySelector<HTMLElement>(`[data-counter="${target}"]`)
      if (!element || !row) return
      highlighted.value = target
      clearTimeout(highlightTimer)
      highlightTimer = setTimeout(() => (highlighted.value = null), gotoHighlightMs)
      const top = row.getBoundingClientRect().top - element.getBoundingClientRect().top + element.scrollTop
      element.scrollTo({ top: Math.max(0, top - gotoOffsetPx), behavior: 'smooth' })
    })
  }

  function applySearch(text: string) {
    searchText.value = text
    const target = parseGoto(text)
    if (target !== undefined) {
      navigateTo(target)
      return
    }
    autoScroll.value = text === ''
    if (text === '') scrollToBottom()
  }

  function onSearchInput(text: string) {
    searchInput.value = text
    clearTimeout(searchTimer)
    if (text === '' || parseGoto(text) !== undefined) {
      applySearch(text)
      return
    }
    searchTimer = setTimeout(() => applySearch(text), searchDelayMs)
  }

  function clearSearch() {
    clearTimeout(searchTimer)
    searchInput.value = ''
    applySearch('')
  }

  function onScroll() {
    const element = list.value
    if (!element) return
    autoScroll.value = element.scrollHeight - element.scrollTop - element.clientHeight <= bottomSlackPx
  }

  async function clearLogs() {
    if (clearing.value) {
      console.log('Clear already in progress, ignoring click')
      return
    }
    clearing.value = true
    const wasPaused = isPaused.value
    isPaused.value = true
    entries.value = []
    try {
      await withTimeout(App.ClearLogs(), clearTimeoutMs, 'Clear operation timed out')
      counter.value = 1
      storeCounter()
      append('info', '🧹 All logs cleared')
      isPaused.value = wasPaused
    } catch (err) {
      console.error('Failed to clear logs:', err)
      entries.value = []
      append('error', '❌ Failed to clear backend logs, cleared frontend logs only')
      setPaused(false)
    } finally {
      clearing.value = false
    }
  }

  function resetCounter() {
    const question =
      'Are you sure you want to reset the log counter to 1? This will reassign counter numbers to all existing logs.'
    if (!window.confirm(question)) return
    entries.value = entries.value.map((entry, index) => ({ ...entry, counter: index + 1 }))
    counter.value = entries.value.length + 1
    storeCounter()
  }

  function toggleEntry(entry: LogViewerEntry) {
    entry.collapsed = !entry.collapsed
    triggerRef(entries)
  }

  function toggleLongEntries() {
    const long = entries.value.filter((entry) => isLongEntry(entry.message, entry.data))
    const expand = long.length > 0 && long.every((entry) => entry.collapsed)
    for (const entry of long) entry.collapsed = !expand
    triggerRef(entries)
  }

  function togglePause() {
    setPaused(!isPaused.value)
    console.log('Log updates ' + (isPaused.value ? 'PAUSED' : 'RESUMED'))
  }

  function onKeydown(event: KeyboardEvent) {
    if (!event.ctrlKey) return
    const key = event.key.toLowerCase()
    if (event.shiftKey && key === 'c') {
      event.preventDefault()
      void clearLogs()
    } else if (!event.shiftKey && key === 'g') {
      event.preventDefault()
      onSearchInput('goto>')
      void nextTick(() => {
        const field = searchField.value
        if (!field) return
        field.focus()
        field.setSelectionRange(field.value.length, field.value.length)
      })
    }
  }

  const hooks: DebugLogViewer = {
    getCurrentPauseState: () => isPaused.value,
    resetPauseState: () => {
      isPaused.value = false
      window.localStorage.removeItem(storageKeys.logIsPaused)
    },
    forcePause: () => setPaused(true),
    forceClearLogs: () => {
      entries.value = []
      counter.value = 1
      storeCounter()
    },
    getLogsCount: () => entries.value.length,
    testClearBackend: async () => {
      try {
        await App.ClearLogs()
        console.log('Backend logs cleared')
      } catch (err) {
        console.error('Backend clear failed:', err)
      }
    },
  }

  onMounted(() => {
    window.debugLogViewer = hooks
    document.addEventListener('keydown', onKeydown)
    App.IsDebugModeEnabled()
      .then((enabled) => {
        if (!alive) return
        if (enabled === true) installCapture()
        else console.log('Debug mode disabled - skipping console logging interception for better performance')
      })
      .catch((err: unknown) => console.warn('Could not check debug mode, skipping console interception:', err))
    void fetchBackend()
    fetchTimer = setInterval(() => void fetchBackend(), fetchIntervalMs)
    readyTimer = setTimeout(
      () => append('info', '🔧 LogViewer initialized and ready - Status: ' + (isPaused.value ? 'PAUSED' : 'RUNNING')),
      readyDelayMs,
    )
  })

  onBeforeUnmount(() => {
    alive = false
    removeCapture()
    clearInterval(fetchTimer)
    clearTimeout(searchTimer)
    clearTimeout(highlightTimer)
    clearTimeout(readyTimer)
    document.removeEventListener('keydown', onKeydown)
    if (window.debugLogViewer === hooks) delete window.debugLogViewer
  })

  return {
    entries,
    shown,
    counter,
    flags,
    isPaused,
    searchInput,
    searchText,
    gotoNumber,
    status,
    clearing,
    highlighted,
    onSearchInput,
    clearSearch,
    onScroll,
    clearLogs,
    resetCounter,
    toggleEntry,
    toggleLongEntries,
    togglePause,
    forceUnpause: () => setPaused(false),
  }
}
