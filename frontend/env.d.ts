/// <reference types="vite/client" />

// The maker's web domain, fixed at build time from TOVRA_WEB_DOMAIN (vite.config.ts).
declare const __TOVRA_WEB_DOMAIN__: string

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
