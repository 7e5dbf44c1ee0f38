// The XML group-address export of ETS: GroupAddress elements inside GroupRange elements, whose
// names are the main and middle groups. The export is elements and attributes only, so a small
// reader of that much XML does: it takes a tenth of the time a DOM takes to build, and knows the
// line of every element.
import { AddressCollector, ImportError } from './ets-export'
import type { GroupAddressEntry } from './group-addresses'

const rootName = 'GroupAddress-Export'

// A start tag: its name, its attributes and whether it closes itself.
const startTag = /<([^\s/>!?]+)((?:\s+[^\s=/>]+\s*=\s*(?:"[^"<]*"|'[^'<]*'))*)\s*(\/?)>/y
const attribute = /([^\s=/>]+)\s*=\s*(?:"([^"<]*)"|'([^'<]*)')/g
const endTag = /<\/([^\s>]+)\s*>/y
const reference = /&(?:#x([0-9a-fA-F]+);|#([0-9]+);|(amp|lt|gt|quot|apos);)?/g
const named: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" }

// Without its namespace prefix.
function localName(name: string): string {
  return name.slice(name.lastIndexOf(':') + 1)
}

// A literal line break or tab in a value reads as a space; references are then replaced.
function attributeValue(raw: string, line: number): string {
  const spaced = /[\t\r\n]/.test(raw) ? raw.replace(/\r\n|[\t\r\n]/g, ' ') : raw
  if (!spaced.includes('&')) return spaced
  return spaced.replace(reference, (_match, hex: string, decimal: string, name: string, offset: number) => {
    if (name) return named[name]
    const code = hex ? parseInt(hex, 16) : decimal ? Number(decimal) : NaN
    if (code <= 0x10ffff) return String.fromCodePoint(code)
    const shown = /^&[^;\s]{0,16};?/.exec(spaced.slice(offset))?.[0] ?? '&'
    throw new ImportError('xmlEntity', { entity: shown }, { line })
  })
}

function attributes(text: string, line: number): Map<string, string> {
  const found = new Map<string, string>()
  for (const match of text.matchAll(attribute)) {
    if (found.has(match[1])) throw new ImportError('xmlTag', {}, { line })
    found.set(match[1], attributeValue(match[2] ?? match[3], line))
  }
  return found
}

interface Open {
  name: string
  line: number
  // The names of the GroupRange elements around, outermost first; one list per range.
  groups: readonly string[]
}

export function parseEtsXml(text: string): GroupAddressEntry[] {
  const collector = new AddressCollector()
  const open: Open[] = []
  let rootSeen = false
  let at = 0
  let line = 1
  // Counts the line breaks up to a position; positions only grow.
  const lineAt = (position: number) => {
    for (let next = text.indexOf('\n', at); next >= 0 && next < position; next = text.indexOf('\n', next + 1)) line++
    at = position
    return line
  }
  // Skips what ends with `end`, refusing it unclosed.
  const skip = (from: number, end: string) => {
    const stop = text.indexOf(end, from)
    if (stop < 0) throw new ImportError('xmlTag', {}, { line: lineAt(from) })
    return stop + end.length
  }

  for (let next = text.indexOf('<'); next >= 0; next = text.indexOf('<', next)) {
    const place = { line: lineAt(next) }
    if (text.startsWith('<?', next)) next = skip(next, '?>')
    else if (text.startsWith('<!--', next)) next = skip(next, '-->')
    else if (text.startsWith('<![CDATA[', next)) next = skip(next, ']]>')
    else if (text.startsWith('<!', next)) next = skip(next, '>')
    else if (text.startsWith('</', next)) {
      endTag.lastIndex = next
      const match = endTag.exec(text)
      const top = open.pop()
      if (!match || !top) throw new ImportError('xmlTag', {}, place)
      if (match[1] !== top.name) throw new ImportError('xmlEnd', { name: match[1], open: top.name }, place)
      next = endTag.lastIndex
    } else {
      startTag.lastIndex = next
      const match = startTag.exec(text)
      if (!match || (rootSeen && open.length === 0)) throw new ImportError('xmlTag', {}, place)
      next = startTag.lastIndex
      const name = localName(match[1])
      if (!rootSeen && name !== rootName) throw new ImportError('xmlRoot', { element: match[1] }, place)
      rootSeen = true
      const values = attributes(match[2], place.line)
      const around = open.at(-1)?.groups ?? []
      if (name === 'GroupAddress') {
        const address = values.get('Address')
        if (address === undefined) {
          throw new ImportError('missingAttribute', { element: name, attribute: 'Address' }, place)
        }
        collector.add(place, {
          name: values.get('Name') ?? '',
          address,
          groups: around,
          description: values.get('Description') ?? '',
          dpts: values.get('DPTs') ?? '',
        })
      }
      const groups = name === 'GroupRange' ? [...around, values.get('Name') ?? ''] : around
      if (!match[3]) open.push({ name: match[1], line: place.line, groups })
    }
  }
  const unclosed = open.pop()
  if (unclosed) throw new ImportError('xmlUnclosed', { name: unclosed.name }, { line: unclosed.line })
  return collector.entries
}
