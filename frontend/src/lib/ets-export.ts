// What both readers of an ETS group-address export share: the refusal that names the line at
// fault, and the checks on each address they find.
import { etsDptName } from './dpt'
import { parseGroupAddress, type GroupAddressEntry } from './group-addresses'

// The line of the file at fault: of a CSV row or an XML element's start tag.
export interface Place {
  line: number
}

// `key` names a text under `addressImport.`; `place` fills its {where}.
export class ImportError extends Error {
  constructor(
    readonly key: string,
    readonly params: Record<string, string | number> = {},
    readonly place?: Place,
  ) {
    super(key)
  }
}

export interface FoundAddress {
  name: string
  address: string
  // One list per main or middle group, shared by its addresses.
  groups: readonly string[]
  description: string
  // The types as ETS lists them ("DPST-1-1,DPST-1-6"); the first is the one to decode with.
  dpts: string
}

// Collects the addresses in file order, refusing one that is not a group address, has a type
// ETS would not write, or was listed before.
export class AddressCollector {
  readonly entries: GroupAddressEntry[] = []
  private readonly seen = new Set<number>()
  // A project uses a few dozen types for thousands of addresses.
  private readonly dptNames = new Map<string, string | undefined>()

  add(place: Place, found: FoundAddress): void {
    const address = parseGroupAddress(found.address)
    if (address === undefined) throw new ImportError('badAddress', { address: found.address }, place)
    if (this.seen.has(address)) throw new ImportError('duplicate', { address: found.address.trim() }, place)
    const comma = found.dpts.indexOf(',')
    const first = (comma < 0 ? found.dpts : found.dpts.slice(0, comma)).trim()
    const dpt = first ? this.dptName(first) : ''
    if (dpt === undefined) throw new ImportError('badDpt', { dpt: first }, place)
    this.seen.add(address)
    this.entries.push({ address, name: found.name, groups: found.groups, description: found.description, dpt })
  }

  private dptName(ets: string): string | undefined {
    if (!this.dptNames.has(ets)) this.dptNames.set(ets, etsDptName(ets))
    return this.dptNames.get(ets)
  }
}
