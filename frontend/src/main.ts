import '@fontsource/inter/400.css'
import '@fontsource/inter/500.css'
import '@fontsource/inter/600.css'
import '@fontsource/inter/700.css'
import '@fontsource/jetbrains-mono/400.css'
import 'flag-icons/css/flag-icons.min.css'
import './style.css'

import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { captureBridgeKey, emitEvent } from './bridge'
import { createAppI18n } from './i18n'
import { installConsoleForwarding } from './lib/console-forwarding'
import { applyTheme, effectiveTheme, systemPrefersDark } from './lib/theme'
import { readStored, storageKeys } from './lib/storage'
import { createAppRouter } from './router'
import { useLanguageStore } from './stores/language'

// The key must be taken before anything can call the application.
captureBridgeKey()
// First, so that every later console message also reaches the application's log collection.
installConsoleForwarding((name, payload) => emitEvent(name, payload))

const app = createApp(App)
const pinia = createPinia()
const i18n = createAppI18n('en')
app.use(pinia)
app.use(createAppRouter())
app.use(i18n)

i18n.global.locale.value = useLanguageStore(pinia).initializeLanguage() as typeof i18n.global.locale.value

// Before the first paint, so a dark page never flashes light.
applyTheme(effectiveTheme(readStored(storageKeys.theme, 'light'), systemPrefersDark() ? 'dark' : 'light'))

app.mount('#app')
