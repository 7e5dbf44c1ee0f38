import { joinArguments } from './format'

export type ForwardedLevel = 'log' | 'info' | 'warn' | 'error' | 'debug'
export const forwardedLevels: readonly ForwardedLevel[] = ['log', 'info', 'warn', 'error', 'debug']

export type Publish = (name: string, payload: { level: string; message: string }) => void

// Every console message also goes to the application as a "browser-log" event, so that a
// running log capture sees the page's messages too.
export function installConsoleForwarding(publish: Publish, target: Console = console): void {
  for (const name of forwardedLevels) {
    const original = target[name].bind(target)
    target[name] = (...args: unknown[]) => {
      try {
        publish('browser-log', { level: name === 'log' ? 'info' : name, message: joinArguments(args) })
      } catch {
        // Publishing is best effort; the message still reaches the console below.
      }
      original(...args)
    }
  }
}
