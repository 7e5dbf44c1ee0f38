// The group addresses of the project a connection belongs to: importing an ETS export as a new
// book, removing it, and the message of a refused import.
import { computed, ref, shallowRef, watch, type Ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { readEtsExport } from '../lib/address-import'
import { ImportError } from '../lib/ets-export'
import { errorMessage } from '../lib/format'
import type { GroupAddressEntry } from '../lib/group-addresses'
import { useAddressBookStore } from '../stores/addressBook'

function fileBytes(file: Blob): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer))
    reader.onerror = () => reject(reader.error ?? new Error('the file could not be read'))
    reader.readAsArrayBuffer(file)
  })
}

// project: the project's name from the connection's claims; undefined until it is known.
export function useAddressBook(project: Ref<string | undefined>) {
  const { t } = useI18n()
  const store = useAddressBookStore()
  const importing = ref(false)
  const importError = shallowRef<ImportError | null>(null)

  watch(
    project,
    (name) => {
      if (name !== undefined) store.load(name)
    },
    { immediate: true },
  )

  const book = computed(() => (project.value === undefined ? null : store.bookOf(project.value)))
  const addresses = computed<ReadonlyMap<number, GroupAddressEntry>>(
    () => new Map(book.value?.entries.map((entry) => [entry.address, entry])),
  )

  // A refused file leaves the book as it was.
  async function importFile(file: File) {
    const name = project.value
    if (name === undefined || importing.value) return
    importing.value = true
    try {
      const result = readEtsExport(await fileBytes(file))
      if ('error' in result) {
        importError.value = result.error
      } else {
        const saved = store.replace(name, {
          fileName: file.name,
          importedAt: new Date().toISOString(),
          entries: result.entries,
        })
        importError.value = saved ? null : new ImportError('saveFailed')
      }
    } catch (err) {
      importError.value = new ImportError('unreadable', { error: errorMessage(err) })
    } finally {
      importing.value = false
    }
  }

  function remove() {
    if (project.value === undefined) return
    store.remove(project.value)
    importError.value = null
  }

  const importErrorText = computed(() => {
    const error = importError.value
    if (!error) return ''
    const where = error.place ? t('addressImport.line', { line: error.place.line }) : ''
    return t(`addressImport.${error.key}`, { ...error.params, where })
  })

  return { book, addresses, importing, importErrorText, importFile, remove }
}
