// The connection list of the home view: refresh, new-marks and the one-second poll.
import { onBeforeUnmount, reactive } from 'vue'
import { App } from '../bridge'
import { useHomeStore } from '../stores/home'

export const bindingPollMs = 1000
export const newMarkMs = 3500

export function useBindingList() {
  const home = useHomeStore()
  const newIds = reactive(new Set<string>())
  const markTimers = new Set<ReturnType<typeof setTimeout>>()
  let pollTimer: ReturnType<typeof setInterval> | undefined

  async function refreshBindings(): Promise<void> {
    let list
    try {
      list = (await App.ListActiveBindings()) ?? []
    } catch (err) {
      console.error('Error fetching bindings:', err)
      return
    }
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
    if (list.length > 0) {
      if (pollTimer === undefined) startPolling()
      home.setConnected(true)
    } else {
      stopPolling()
      home.setConnected(false)
    }
    if (previous.length !== list.length) {
      console.log(`Binding count changed: ${previous.length} -> ${list.length}`)
      if (added.length > 0) console.log('New bindings added:', added)
    }
  }

  function startPolling() {
    clearInterval(pollTimer)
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

  if (home.activeBindings.length > 0) startPolling()

  onBeforeUnmount(() => {
    stopPolling()
    markTimers.forEach(clearTimeout)
    markTimers.clear()
  })

  return { newIds, refreshBindings, isPolling: () => pollTimer !== undefined }
}
