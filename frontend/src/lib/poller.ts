// A repeated call that never overlaps itself: the next run is timed from the end of the last,
// so a slow answer delays the following call instead of stacking a second one behind it.
export interface Poller {
  start(): void
  stop(): void
}

// `task` handles its own errors; a run that starts while one is in flight is skipped, and the
// one in flight times the next.
export function createPoller(task: () => Promise<void>, intervalMs: number): Poller {
  let wanted = false
  let inFlight = false
  let timer: ReturnType<typeof setTimeout> | undefined

  function schedule() {
    if (wanted && !inFlight && timer === undefined) timer = setTimeout(() => void run(), intervalMs)
  }

  async function run() {
    timer = undefined
    if (!wanted || inFlight) return
    inFlight = true
    try {
      await task()
    } finally {
      inFlight = false
      schedule()
    }
  }

  return {
    start() {
      if (wanted) return
      wanted = true
      void run()
    },
    stop() {
      wanted = false
      clearTimeout(timer)
      timer = undefined
    },
  }
}
