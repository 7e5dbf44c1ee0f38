// Connections from a PIN link or a second copy of the program that wait for the user's answer:
// the program announces each change; while that channel is down the list is asked for every
// second. An entry whose token has expired is never shown, even before the program drops it.
import { computed, onBeforeUnmount, ref, watch } from 'vue'
import { App, eventChannelUp, onProgramEvent, type PendingConnection } from '../bridge'

export const pendingConnectionsEvent = 'pending-connections'
export const pendingPollMs = 1000

function isPendingList(value: unknown): value is PendingConnection[] {
  return (
    Array.isArray(value) &&
    value.every(
      (entry) =>
        entry !== null &&
        typeof entry === 'object' &&
        typeof entry.id === 'string' &&
        (entry.source === 'link' || entry.source === 'handover') &&
        typeof entry.expiresAt === 'number',
    )
  )
}

export function usePendingConnections() {
  const list = ref<PendingConnection[]>([])
  const now = ref(Date.now())
  const answering = ref(false)
  const error = ref('')
  let pollTimer: ReturnType<typeof setInterval> | undefined
  let expiryTimer: ReturnType<typeof setTimeout> | undefined
  let alive = true

  const waiting = computed(() => list.value.filter((entry) => entry.expiresAt * 1000 > now.value))
  const current = computed<PendingConnection | undefined>(() => waiting.value[0])

  // Wakes at the next expiry so that the dialog closes with its token.
  function scheduleExpiry() {
    clearTimeout(expiryTimer)
    const next = Math.min(...waiting.value.map((entry) => entry.expiresAt * 1000))
    if (!Number.isFinite(next)) return
    expiryTimer = setTimeout(
      () => {
        now.value = Date.now()
        scheduleExpiry()
      },
      Math.max(0, next - Date.now()) + 10,
    )
  }

  function apply(data: unknown) {
    const next = data ?? []
    if (!isPendingList(next)) {
      console.error('Ignoring a malformed list of waiting connections:', data)
      return
    }
    if (current.value?.id !== next[0]?.id) error.value = ''
    list.value = next
    now.value = Date.now()
    scheduleExpiry()
  }

  async function refresh(): Promise<void> {
    try {
      const data = await App.GetPendingConnections()
      if (alive) apply(data)
    } catch (err) {
      console.error('Error fetching waiting connections:', err)
    }
  }

  async function answer(accept: boolean): Promise<void> {
    const entry = current.value
    if (entry === undefined || answering.value) return
    answering.value = true
    error.value = ''
    try {
      await App.ConfirmPendingConnection(entry.id, accept)
      list.value = list.value.filter((other) => other.id !== entry.id)
    } catch (err) {
      const message = err instanceof Error ? err.message : String(err)
      // Answered elsewhere or expired: the program's list says what still waits.
      await refresh()
      error.value = message
    } finally {
      answering.value = false
    }
  }

  function updatePolling(up: boolean) {
    if (!up && pollTimer === undefined) pollTimer = setInterval(() => void refresh(), pendingPollMs)
    if (up && pollTimer !== undefined) {
      clearInterval(pollTimer)
      pollTimer = undefined
    }
  }

  const unsubscribe = onProgramEvent(pendingConnectionsEvent, apply)
  watch(eventChannelUp, (up) => {
    updatePolling(up)
    if (up) void refresh()
  })
  updatePolling(eventChannelUp.value)
  void refresh()

  onBeforeUnmount(() => {
    alive = false
    unsubscribe()
    updatePolling(true)
    clearTimeout(expiryTimer)
  })

  return { current, answering, error, answer, refresh }
}
