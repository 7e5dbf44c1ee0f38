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
