import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The maker's web site: docs.<domain> and www.<domain>. The build passes it; the default is a
// reserved name that resolves nowhere.
const webDomain = process.env.TOVRA_WEB_DOMAIN || 'tovra.invalid'
if (!/^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$/i.test(webDomain)) {
  throw new Error(`TOVRA_WEB_DOMAIN: ${JSON.stringify(webDomain)} is not a domain name`)
}

export default defineConfig({
  plugins: [vue(), tailwindcss()],
  define: { __TOVRA_WEB_DOMAIN__: JSON.stringify(webDomain) },
  // Relative asset paths: the page is served from the executable, not from a fixed origin.
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 1024,
    // How long plugins took is reported on a busy machine; it is not a problem of the build.
    rolldownOptions: { checks: { pluginTimings: false } },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.ts'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    unstubGlobals: true,
    // A bound for failures only: with the native suites running beside them, mounting a view
    // has taken longer than the default 5 s.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
})
