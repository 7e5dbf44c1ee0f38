// Reads a file the user chose as an ETS group-address export, in either of its formats.
import { parseEtsCsv } from './ets-csv'
import { ImportError } from './ets-export'
import { parseEtsXml } from './ets-xml'
import type { GroupAddressEntry } from './group-addresses'

export type ImportResult = { entries: GroupAddressEntry[] } | { error: ImportError }

// UTF-8 with or without its byte order mark; UTF-16 is what ETS calls "Unicode".
function fileText(bytes: Uint8Array): string {
  const [first, second] = bytes
  const encoding =
    first === 0xff && second === 0xfe ? 'utf-16le' : first === 0xfe && second === 0xff ? 'utf-16be' : 'utf-8'
  try {
    return new TextDecoder(encoding, { fatal: true }).decode(bytes)
  } catch {
    throw new ImportError('notText')
  }
}

export function readEtsExport(bytes: Uint8Array): ImportResult {
  try {
    const text = fileText(bytes)
    if (!/\S/.test(text)) throw new ImportError('noAddresses')
    const entries = /^\s*</.test(text) ? parseEtsXml(text) : parseEtsCsv(text)
    if (entries.length === 0) throw new ImportError('noAddresses')
    return { entries }
  } catch (err) {
    if (err instanceof ImportError) return { error: err }
    throw err
  }
}
