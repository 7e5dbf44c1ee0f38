// Key submission, token parse and the connection attempt with its compatibility decision.
import { onBeforeUnmount, ref } from 'vue'
import { App, type CompatibilityResult } from '../bridge'
import { errorMessage, formatUnixSeconds } from '../lib/format'
import { useHomeStore } from '../stores/home'

// Longer entries are connection tokens (debug mode only); PINs are short.
export const maxPinLength = 64

export function useConnectionFlow(options: {
  debugMode: () => boolean
  refreshBindings: () => Promise<void>
  locale: () => string
}) {
  const home = useHomeStore()
  const dialogOpen = ref(false)
  const compatibility = ref<CompatibilityResult | null>(null)
  let pendingToken: string | null = null
  let alive = true

  // A stored setting from an earlier debug session must not ask for an unchecked certificate now.
  function insecureMode(): boolean {
    return options.debugMode() && home.insecureMode
  }

  function hasRelayAPI(): boolean {
    const relay = home.tokenDetails?.relayAPI
    return typeof relay === 'string' && relay !== ''
  }

  async function parseToken(): Promise<void> {
    const token = home.token.trim()
    if (!token) return
    home.setToken(token)
    try {
      const details = await App.ParseToken(token)
      home.setTokenDetails(details)
      const expiration = formatUnixSeconds(details?.exp, options.locale())
      if (expiration !== undefined) home.setTokenExpiration(expiration)
      const userUUID = details?.userUUID
      if (typeof userUUID === 'string' && userUUID) home.setUserId(userUUID.split('-')[0] || userUUID)
    } catch (err) {
      console.error('Error parsing token:', err)
      home.setTokenError('Invalid token format: ' + errorMessage(err))
    }
  }

  async function performConnect(token: string): Promise<void> {
    pendingToken = null
    const insecure = insecureMode()
    console.log('Performing actual connection with insecureMode:', insecure)
    try {
      await App.ConnectToRelay(token, insecure)
    } catch (err) {
      home.setConnectionError(errorMessage(err) || 'Error connecting to relay')
      console.error('Error connecting to relay:', err)
      return
    }
    home.setConnected(true)
    if (alive) await options.refreshBindings()
  }

  // Whichever way an attempt ends, even by an unforeseen throw or after the view has gone, the
  // key button leaves its busy state; only the open dialog holds the attempt.
  async function runAttempt(steps: () => Promise<void>): Promise<void> {
    try {
      await steps()
    } catch (err) {
      console.error('Connection attempt failed:', err)
      home.setConnectionError(errorMessage(err) || 'Error connecting to relay')
    } finally {
      if (!dialogOpen.value) {
        home.setTokenLoading(false)
        home.setConnectionLoading(false)
      }
    }
  }

  function openDialog(result: CompatibilityResult, token: string) {
    compatibility.value = result
    pendingToken = token
    dialogOpen.value = true
  }

  async function attemptConnection(token: string): Promise<void> {
    let result: CompatibilityResult | null = null
    try {
      result = await App.CheckVersionCompatibility(token)
    } catch (err) {
      console.error('Error checking version compatibility:', err)
    }
    if (!alive) return
    if (result && (result.protocolMismatch || result.essentialMissing || result.majorVersionMatch === false)) {
      openDialog(result, token)
      return
    }
    await performConnect(token)
  }

  // Starts the attempt and lets the key button leave its "getting token" state at once.
  async function connectWithStoredToken(): Promise<void> {
    if (!hasRelayAPI()) {
      home.setTokenError('Token does not contain relay API information')
      return
    }
    home.setConnectionLoading(true)
    const connecting = attemptConnection(home.token)
    home.setTokenLoading(false)
    await connecting
  }

  async function submitKey(): Promise<void> {
    if (home.tokenLoading || home.connectionLoading) return
    const entry = home.pin.trim()
    if (!entry) {
      home.setTokenError('homeView.pleaseEnterPin')
      return
    }
    home.setTokenLoading(true)
    home.setTokenError('')
    home.setConnectionError('')
    home.setPin('')

    await runAttempt(async () => {
      if (options.debugMode() && entry.length > maxPinLength) {
        home.setToken(entry)
      } else {
        let token: unknown
        try {
          token = await App.GetToken(entry)
        } catch (err) {
          console.error('Error getting token:', err)
          home.setTokenError(errorMessage(err) || 'Error retrieving token')
          return
        }
        if (!alive) return
        if (typeof token !== 'string' || token.trim() === '') {
          home.setTokenError('Error retrieving token')
          return
        }
        home.setToken(token)
      }
      await parseToken()
      if (alive) await connectWithStoredToken()
    })
  }

  async function debugConnect(): Promise<void> {
    const token = home.token.trim()
    if (!token) {
      home.setConnectionError('Please enter a token')
      return
    }
    home.setToken(token)
    home.setConnectionLoading(true)
    home.setConnectionError('')
    home.setTokenError('')
    await runAttempt(async () => {
      await parseToken()
      if (!alive) return
      if (!hasRelayAPI()) {
        home.setConnectionError('Token does not contain relay API information')
        return
      }
      console.log('Debug connecting to relay with insecureMode:', insecureMode())
      await attemptConnection(token)
    })
  }

  async function continueDialog(): Promise<void> {
    dialogOpen.value = false
    const token = pendingToken
    await runAttempt(async () => {
      if (token !== null) await performConnect(token)
    })
  }

  function cancelDialog() {
    dialogOpen.value = false
    pendingToken = null
    home.setConnectionLoading(false)
    home.setTokenLoading(false)
  }

  // The dialog goes with the view, and its attempt ends undecided; calls still out are let
  // finish but start nothing more.
  onBeforeUnmount(() => {
    alive = false
    if (dialogOpen.value) cancelDialog()
  })

  return { dialogOpen, compatibility, submitKey, debugConnect, continueDialog, cancelDialog }
}
