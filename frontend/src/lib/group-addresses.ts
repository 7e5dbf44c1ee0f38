// The group addresses of a project as ETS exports them: the address in any of ETS's three
// styles, its name, the main and middle group it sits in, and the datapoint type to decode with.

export interface GroupAddressEntry {
  // The 16-bit address on the bus.
  address: number
  name: string
  // The names of its main and middle group (fewer in a two-level or free project).
  groups: readonly string[]
  description: string
  // "9.001", a main type alone ("9"), or "" for none.
  dpt: string
}

export interface AddressBook {
  fileName: string
  // RFC 3339, when the file was imported.
  importedAt: string
  entries: readonly GroupAddressEntry[]
}

// "1/2/3" (main/middle/sub), "1/515" (main/sub) or "2563" (free); undefined when it is none.
export function parseGroupAddress(text: string): number | undefined {
  const match = /^\s*(\d{1,5})(?:\/(\d{1,4})(?:\/(\d{1,3}))?)?\s*$/.exec(text)
  if (!match) return undefined
  const main = Number(match[1])
  if (match[2] === undefined) return main <= 0xffff ? main : undefined
  const second = Number(match[2])
  if (match[3] === undefined) return main <= 31 && second <= 0x7ff ? (main << 11) | second : undefined
  const sub = Number(match[3])
  return main <= 31 && second <= 7 && sub <= 255 ? (main << 11) | (second << 8) | sub : undefined
}

// One address in the way the interface's storage keeps it: the group names go into one list
// per book, shared by their addresses, so that 10,000 addresses stay well inside the storage.
type StoredEntry = [address: number, name: string, groups: number, dpt: string, description: string]

export interface StoredBook {
  fileName: string
  importedAt: string
  groups: string[][]
  entries: StoredEntry[]
}

// The readers share one list of names per group range among its addresses.
export function storedBook(book: AddressBook): StoredBook {
  const groups: string[][] = []
  const index = new Map<readonly string[], number>()
  const entries = book.entries.map((entry): StoredEntry => {
    let at = index.get(entry.groups)
    if (at === undefined) {
      at = groups.push([...entry.groups]) - 1
      index.set(entry.groups, at)
    }
    return [entry.address, entry.name, at, entry.dpt, entry.description]
  })
  return { fileName: book.fileName, importedAt: book.importedAt, groups, entries }
}

// undefined when what was stored is not a book (written by another version, or damaged).
export function bookFromStored(stored: unknown): AddressBook | undefined {
  const book = stored as Partial<StoredBook> | null
  if (!book || typeof book.fileName !== 'string' || typeof book.importedAt !== 'string') return undefined
  if (!Array.isArray(book.groups) || !Array.isArray(book.entries)) return undefined
  const groups = book.groups
  const entries: GroupAddressEntry[] = []
  for (const row of book.entries) {
    if (!Array.isArray(row)) return undefined
    const [address, name, group, dpt, description] = row
    if (typeof address !== 'number' || typeof name !== 'string' || typeof dpt !== 'string') return undefined
    if (typeof description !== 'string' || !Array.isArray(groups[group])) return undefined
    entries.push({ address, name, groups: groups[group], dpt, description })
  }
  return { fileName: book.fileName, importedAt: book.importedAt, entries }
}
