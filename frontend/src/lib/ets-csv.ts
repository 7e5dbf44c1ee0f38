// The CSV group-address export of ETS: a header row, then one row per main group ("1/-/-" or
// "1/-"), middle group ("1/2/-") and group address, separated by semicolons or commas, fields
// quoted with doubled quotes inside.
import { AddressCollector, ImportError } from './ets-export'
import type { GroupAddressEntry } from './group-addresses'

const separators = [';', ',', '\t']

interface Row {
  line: number
  fields: string[]
}

// The rows of the text, each with the line it starts on; a quoted field may span lines. Rows
// with nothing in them are left out.
function rows(text: string, separator: string): Row[] {
  const found: Row[] = []
  let line = 1
  let at = 0
  const fieldEnds = () => at >= text.length || text[at] === separator || text[at] === '\r' || text[at] === '\n'
  while (at < text.length) {
    const first = line
    const fields: string[] = []
    for (;;) {
      let field = ''
      if (text[at] === '"') {
        const start = ++at
        for (;;) {
          const quote = text.indexOf('"', at)
          if (quote < 0) throw new ImportError('csvQuote', {}, { line: first })
          at = quote + 1
          if (text[at] !== '"') break
          at++
        }
        // Most fields hold no doubled quote and no line break.
        field = text.slice(start, at - 1)
        if (field.includes('""')) field = field.replaceAll('""', '"')
        if (field.includes('\n')) line += field.split('\n').length - 1
        if (!fieldEnds()) throw new ImportError('csvQuote', {}, { line: first })
      } else {
        const start = at
        while (!fieldEnds()) at++
        field = text.slice(start, at)
      }
      fields.push(field)
      if (text[at] !== separator) break
      at++
    }
    if (text[at] === '\r') at++
    if (text[at] === '\n') at++
    line++
    if (fields.some((field) => field.trim())) found.push({ line: first, fields })
  }
  return found
}

function column(header: string[], name: string): number {
  return header.findIndex((field) => field.trim().toLowerCase() === name.toLowerCase())
}

// "1/-/-" and "1/-" name a main group, "1/2/-" a middle group.
const mainRange = /^\s*(\d+)\s*\/\s*-\s*(?:\/\s*-\s*)?$/
const middleRange = /^\s*(\d+)\s*\/\s*(\d+)\s*\/\s*-\s*$/

export function parseEtsCsv(text: string): GroupAddressEntry[] {
  const firstLine = text.slice(0, text.search(/\r?\n|$/))
  const separator = separators.find((candidate) => {
    const names = firstLine.split(candidate).map((field) => field.replace(/^\s*"|"\s*$/g, ''))
    return column(names, 'Group name') >= 0 && column(names, 'Address') >= 0
  })
  if (!separator) throw new ImportError('csvHeader', {}, { line: 1 })
  const [header, ...body] = rows(text, separator)
  const at = {
    name: column(header.fields, 'Group name'),
    address: column(header.fields, 'Address'),
    description: column(header.fields, 'Description'),
    dpt: column(header.fields, 'DatapointType'),
  }
  const field = (row: Row, index: number) => (index < 0 ? '' : row.fields[index])

  const mains = new Map<number, string>()
  const middles = new Map<string, string>()
  const addresses: Row[] = []
  for (const row of body) {
    if (row.fields.length !== header.fields.length) {
      const counts = { count: row.fields.length, expected: header.fields.length }
      throw new ImportError('csvFields', counts, { line: row.line })
    }
    const address = field(row, at.address)
    const range = address.includes('-')
    const main = range ? mainRange.exec(address) : null
    const middle = range && !main ? middleRange.exec(address) : null
    if (main) mains.set(Number(main[1]), field(row, at.name))
    else if (middle) middles.set(`${Number(middle[1])}/${Number(middle[2])}`, field(row, at.name))
    else addresses.push(row)
  }

  // "1/2/3" sits in a main and a middle group, "1/515" in a main group, a free address in none.
  const known = new Map<string, readonly string[]>()
  function groupsOf(address: string): readonly string[] {
    const levels = address.split('/').map(Number)
    if (levels.length < 2) return []
    const key = levels.length === 3 ? `${levels[0]}/${levels[1]}` : `${levels[0]}`
    let names = known.get(key)
    if (!names) {
      const middle = levels.length === 3 ? middles.get(key) : undefined
      names = [mains.get(levels[0]), middle].filter((name) => name !== undefined)
      known.set(key, names)
    }
    return names
  }

  const collector = new AddressCollector()
  for (const row of addresses) {
    const address = field(row, at.address)
    collector.add(
      { line: row.line },
      {
        name: field(row, at.name),
        address,
        groups: groupsOf(address),
        description: field(row, at.description),
        dpts: field(row, at.dpt),
      },
    )
  }
  return collector.entries
}
