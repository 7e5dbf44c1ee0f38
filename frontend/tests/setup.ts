// jsdom lacks ResizeObserver, which the dialog kit uses to watch its panel; nothing in these
// tests depends on sizes, so an observer that never reports is enough.
class SilentResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}

globalThis.ResizeObserver ??= SilentResizeObserver as unknown as typeof ResizeObserver
