import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import type { BindingEntry, JsonMap } from '../bridge'
import { readStoredBoolean, storageKeys, writeStored } from '../lib/storage'

// One instance for the page's lifetime, so the connection state survives a visit to the settings.
export const useHomeStore = defineStore('home', () => {
  const pin = ref('')
  const token = ref('')
  const tokenLoading = ref(false)
  const tokenError = ref('')
  const insecureMode = ref(readStoredBoolean(storageKeys.insecureMode, false))
  const connectionLoading = ref(false)
  const connectionError = ref('')
  const connected = ref(false)
  const activeBindings = ref<BindingEntry[]>([])
  const tokenDetails = ref<JsonMap | null>(null)
  const tokenExpiration = ref('')
  const userId = ref('')
  const debugSectionExpanded = ref(false)

  watch(insecureMode, (value) => writeStored(storageKeys.insecureMode, value), { flush: 'sync' })

  function resetState() {
    pin.value = ''
    token.value = ''
    tokenLoading.value = false
    tokenError.value = ''
    connectionLoading.value = false
    connectionError.value = ''
    connected.value = false
    activeBindings.value = []
    tokenDetails.value = null
    tokenExpiration.value = ''
    userId.value = ''
    debugSectionExpanded.value = false
  }

  return {
    pin,
    token,
    tokenLoading,
    tokenError,
    insecureMode,
    connectionLoading,
    connectionError,
    connected,
    activeBindings,
    tokenDetails,
    tokenExpiration,
    userId,
    debugSectionExpanded,
    setPin: (value: string) => (pin.value = value),
    setToken: (value: string) => (token.value = value),
    setTokenLoading: (value: boolean) => (tokenLoading.value = value),
    setTokenError: (value: string) => (tokenError.value = value),
    setInsecureMode: (value: boolean) => (insecureMode.value = value),
    setConnectionLoading: (value: boolean) => (connectionLoading.value = value),
    setConnectionError: (value: string) => (connectionError.value = value),
    setConnected: (value: boolean) => (connected.value = value),
    setActiveBindings: (value: BindingEntry[]) => (activeBindings.value = value),
    setTokenDetails: (value: JsonMap | null) => (tokenDetails.value = value),
    setTokenExpiration: (value: string) => (tokenExpiration.value = value),
    setUserId: (value: string) => (userId.value = value),
    setDebugSectionExpanded: (value: boolean) => (debugSectionExpanded.value = value),
    resetState,
  }
})
