// The connection list of the home view: refresh, the program's change events, new-marks and the
// one-second poll that stands in for the events while their channel is down.
import { onBeforeUnmount, reactive, watch } from 'vue'
import { App, eventChannelUp, onProgramEvent, type BindingEntry } from '../bridge'
import { useHomeStore } from '../stores/home'

export const bindingPollMs = 1000
export const newMarkMs = 3500
export const bindingsChangedEvent = 'bindings-changed'

function isBindingList(value: unknown): value is BindingEntry[] {
  return (
    Array.isArray(value) &&
    value.every((entry) => entry !== null && typeof entry === 'object' && typeof entry.id === 'string')
  )
}

export function useBindingList() {
  const home = useHomeStore()
  const newIds = reactive(new Set<string>())
  const markTimers = new Set<ReturnType<typeof setTimeout>>()
  let pollTimer: ReturnType<typeof setInterval> | undefined
  let alive = true
  // Each list is numbered when it is asked for or arrives: an answer overtaken by a newer list
  // (an event, a later call) must not put the older state back.
  let issued = 0
  let applied = 0

  // A list that comes after the view has gone changes nothing: the next view asks again.
  function applyBindings(list: BindingEntry[], number: number) {
    if (!alive || number < applied) return
    applied = number
    const previous = home.activeBindings
    const known = new Set(previous.map((binding) => binding.id))
    const added = [...new Set(list.map((binding) => binding.id))].filter((id) => !known.has(id))
    for (const id of added) {
      newIds.add(id)
      const timer = setTimeout(() => {
        newIds.delete(id)
        markTimers.delete(timer)
      }, newMarkMs)
      markTimers.add(timer)
    }
    home.setActiveBindings(list)
    home.setConnected(list.length > 0)
    updatePolling()
    if (previous.length !== list.length) {
      console.log(`Binding count changed: ${previous.length} -> ${list.length}`)
      if (added.length > 0) console.log('New bindings added:', added)
    }
  }

  async function refreshBindings(): Promise<void> {
    const number = ++issued
    let list
    try {
      list = (await App.ListActiveBindings()) ?? []
    } catch (err) {
      console.error('Error fetching bindings:', err)
      return
    }
    applyBindings(list, number)
  }

  function updatePolling() {
    if (!eventChannelUp.value && home.activeBindings.length > 0) startPolling()
    else stopPolling()
  }

  function startPolling() {
    if (pollTimer !== undefined) return
    pollTimer = setInterval(() => {
      console.log('Polling for binding updates...')
      refreshBindings().catch((err: unknown) => console.error('Error during polling refresh:', err))
    }, bindingPollMs)
    console.log(`Started binding polling every ${bindingPollMs}ms`)
  }

  function stopPolling() {
    if (pollTimer === undefined) return
    clearInterval(pollTimer)
    pollTimer = undefined
    console.log('Stopped binding polling')
  }

  const unsubscribe = onProgramEvent(bindingsChangedEvent, (data) => {
    const list = data ?? []
    if (!isBindingList(list)) {
      console.error('Ignoring a malformed binding list event:', data)
      return
    }
    applyBindings(list, ++issued)
  })
  // Changes made while the channel was down (or before it first answered) sent no event.
  watch(eventChannelUp, (up) => {
    updatePolling()
    if (up) void refreshBindings()
  })
  updatePolling()

  onBeforeUnmount(() => {
    alive = false
    unsubscribe()
    stopPolling()
    markTimers.forEach(clearTimeout)
    markTimers.clear()
  })

  return { newIds, refreshBindings, isPolling: () => pollTimer !== undefined }
}
