// State and behaviour of the bus monitor: the telegram and counter polls, pause, clear, what
// the imported group addresses make of each telegram, the filter, following the newest row and
// the CSV export.
import { computed, onBeforeUnmount, onMounted, ref, shallowRef, watch, type Ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { App, type Telegram, type TunnelCounters } from '../bridge'
import { errorMessage } from '../lib/format'
import type { GroupAddressEntry } from '../lib/group-addresses'
import { createPoller } from '../lib/poller'
import {
  appendTelegrams,
  csvFileName,
  matchesFilter,
  sortCounters,
  telegramMeaning,
  telegramsCsv,
  type MonitorRow,
} from '../lib/telegrams'

export const telegramPollMs = 500
export const counterPollMs = 1000
export const bottomSlackPx = 5
// The download reads the file after the click has returned.
export const revokeDelayMs = 10_000

export function useBusMonitor(
  bindingId: string,
  list: Ref<HTMLElement | null>,
  addresses: Ref<ReadonlyMap<number, GroupAddressEntry>>,
) {
  const { t, locale } = useI18n()
  const rows = shallowRef<Telegram[]>([])
  const counters = ref<TunnelCounters[]>([])
  const filter = ref('')
  const paused = ref(false)
  const clearing = ref(false)
  const following = ref(true)
  const telegramError = ref('')
  const counterError = ref('')
  const clearError = ref('')
  let lastSeq = 0
  let alive = true
  // Raised by a clear: an answer asked for before it may hold telegrams the clear removed.
  let epoch = 0

  async function fetchTelegrams() {
    const asked = epoch
    try {
      const batch = await App.GetTelegrams(bindingId, lastSeq)
      // A pause or clear that came while waiting wins; the next fetch asks from the same place.
      if (asked !== epoch || paused.value) return
      const added = batch.telegrams ?? []
      if (added.length > 0) rows.value = appendTelegrams(rows.value, added)
      lastSeq = batch.lastSeq
      telegramError.value = ''
    } catch (err) {
      telegramError.value = errorMessage(err)
    }
  }

  async function fetchCounters() {
    try {
      counters.value = sortCounters((await App.GetTunnelCounters(bindingId)) ?? [])
      counterError.value = ''
    } catch (err) {
      counterError.value = errorMessage(err)
    }
  }

  const telegramPoller = createPoller(fetchTelegrams, telegramPollMs)
  const counterPoller = createPoller(fetchCounters, counterPollMs)

  function togglePause() {
    paused.value = !paused.value
    if (paused.value) telegramPoller.stop()
    else telegramPoller.start()
  }

  async function clear() {
    if (clearing.value) return
    clearing.value = true
    telegramPoller.stop()
    epoch++
    try {
      await App.ClearTelegrams(bindingId)
      rows.value = []
      clearError.value = ''
    } catch (err) {
      clearError.value = errorMessage(err)
    } finally {
      clearing.value = false
      if (!paused.value && alive) telegramPoller.start()
    }
  }

  // Each telegram is read once per address book and language: the table grows by a few rows at
  // a time and holds thousands.
  const toRow = computed(() => {
    const made = new WeakMap<Telegram, MonitorRow>()
    const book = addresses.value
    const language = locale.value
    return (telegram: Telegram) => {
      let row = made.get(telegram)
      if (!row) {
        row = { ...telegram, meaning: telegramMeaning(telegram, book, language, t) }
        made.set(telegram, row)
      }
      return row
    }
  })
  const described = computed(() => rows.value.map(toRow.value))

  const shown = computed(() => {
    const text = filter.value
    return text.trim() ? described.value.filter((row) => matchesFilter(row, text)) : described.value
  })

  function exportCsv() {
    const blob = new Blob([telegramsCsv(shown.value)], { type: 'text/csv;charset=utf-8' })
    const url = URL.createObjectURL(blob)
    const link = document.createElement('a')
    link.href = url
    link.download = csvFileName(new Date())
    link.click()
    setTimeout(() => URL.revokeObjectURL(url), revokeDelayMs)
  }

  function onScroll() {
    const element = list.value
    if (!element) return
    following.value = element.scrollHeight - element.scrollTop - element.clientHeight <= bottomSlackPx
  }

  watch(
    shown,
    () => {
      const element = list.value
      if (following.value && element) element.scrollTop = element.scrollHeight
    },
    { flush: 'post' },
  )

  onMounted(() => {
    telegramPoller.start()
    counterPoller.start()
  })
  onBeforeUnmount(() => {
    alive = false
    telegramPoller.stop()
    counterPoller.stop()
  })

  return {
    rows,
    shown,
    counters,
    filter,
    paused,
    clearing,
    telegramError,
    counterError,
    clearError,
    togglePause,
    clear,
    exportCsv,
    onScroll,
  }
}
