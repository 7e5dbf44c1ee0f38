/// <reference types="node" />
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { readEtsExport } from '../src/lib/address-import'
import type { GroupAddressEntry } from '../src/lib/group-addresses'
import { parseGroupAddress } from '../src/lib/group-addresses'

// As ETS writes them: CR LF line ends, the CSV files in UTF-8, one with a byte order mark.
const fixture = (name: string) => new Uint8Array(readFileSync(join(__dirname, 'fixtures/ets', name)))
const utf8 = (text: string) => new TextEncoder().encode(text)
const decoded = (bytes: Uint8Array) => new TextDecoder().decode(bytes)

function entries(bytes: Uint8Array): GroupAddressEntry[] {
  const result = readEtsExport(bytes)
  if ('error' in result) throw new Error(`refused: ${result.error.key} ${JSON.stringify(result.error)}`)
  return result.entries
}

function refusal(bytes: Uint8Array) {
  const result = readEtsExport(bytes)
  if (!('error' in result)) throw new Error('the file was accepted')
  const { key, params, place } = result.error
  return { key, params, place }
}

// The lines of a fixture with one replaced, as a hand-edited or damaged export would be.
function withLine(name: string, line: number, text: string): Uint8Array {
  const lines = decoded(fixture(name)).split('\r\n')
  lines[line - 1] = text
  return utf8(lines.join('\r\n'))
}

const address = (text: string) => parseGroupAddress(text)!

const threeLevel = [
  { address: address('1/0/0'), name: 'Ceiling light', groups: ['Lighting', 'Kitchen'], dpt: '1.001' },
  { address: address('1/0/1'), name: 'Ceiling light status', groups: ['Lighting', 'Kitchen'], dpt: '1.001' },
  { address: address('2/0/0'), name: 'Living room temperature', groups: ['Heating', 'Living room'], dpt: '9.001' },
  { address: address('2/0/1'), name: 'Living room setpoint', groups: ['Heating', 'Living room'], dpt: '9' },
  { address: address('2/0/2'), name: 'Living room HVAC mode', groups: ['Heating', 'Living room'], dpt: '20.102' },
]

const twoLevel = [
  { address: (4 << 11) | 515, name: 'Kitchen blind up/down', groups: ['Blinds'], dpt: '1.008' },
  { address: (4 << 11) | 516, groups: ['Blinds'], dpt: '1.007' },
  { address: (4 << 11) | 2047, name: 'Kitchen blind position', groups: ['Blinds'], dpt: '5.001' },
]

describe('group addresses', () => {
  it.each([
    ['1/2/3', (1 << 11) | (2 << 8) | 3],
    ['31/7/255', 0xffff],
    ['0/0/0', 0],
    ['4/515', (4 << 11) | 515],
    ['31/2047', 0xffff],
    ['2563', 2563],
    ['65535', 65535],
    [' 1/2/3 ', (1 << 11) | (2 << 8) | 3],
    ['32/0/0', undefined],
    ['1/8/0', undefined],
    ['1/0/256', undefined],
    ['1/2048', undefined],
    ['65536', undefined],
    ['1/-/-', undefined],
    ['1.1.5', undefined],
    ['', undefined],
  ])('%j is %j on the bus', (text, value) => {
    expect(parseGroupAddress(text)).toBe(value)
  })
})

describe('the XML export', () => {
  it('reads three-level addresses with their main and middle groups, first type and description', () => {
    const found = entries(fixture('three-level.xml'))
    expect(found).toHaveLength(9)
    expect(found).toEqual(expect.arrayContaining(threeLevel.map((entry) => expect.objectContaining(entry))))
    expect(found.find((entry) => entry.name === 'Scenes')).toEqual({
      address: address('1/1/0'),
      name: 'Scenes',
      groups: ['Lighting', 'Living & dining'],
      description: 'Evening & night',
      dpt: '17.001',
    })
    expect(found.find((entry) => entry.address === address('2/0/0'))?.description).toBe('Sensor "north wall"')
    expect(found.find((entry) => entry.address === address('15/7/255'))).toMatchObject({ name: 'Spare', dpt: '' })
  })

  it('reads two-level and free addresses', () => {
    expect(entries(fixture('two-level.xml'))).toEqual(twoLevel.map((entry) => expect.objectContaining(entry)))
    const free = `<?xml version="1.0" encoding="utf-8"?>
<GroupAddress-Export xmlns="http://knx.org/xml/ga-export/01">
  <GroupAddress Name="Door bell" Address="2563" DPTs="DPST-1-17" />
</GroupAddress-Export>`
    expect(entries(utf8(free))).toEqual([{ address: 2563, name: 'Door bell', groups: [], description: '', dpt: '1.017' }])
  })

  it('reads the export in UTF-16, as ETS writes "Unicode"', () => {
    const text = decoded(fixture('two-level.xml'))
    const utf16 = new Uint8Array(2 + text.length * 2)
    utf16.set([0xff, 0xfe])
    for (let i = 0; i < text.length; i++) utf16.set([text.charCodeAt(i) & 0xff, text.charCodeAt(i) >> 8], 2 + 2 * i)
    expect(entries(utf16)).toEqual(entries(fixture('two-level.xml')))
  })

  it('reads character references, comments and declarations as XML has them', () => {
    const text = `<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE GroupAddress-Export>
<!-- <GroupAddress Name="commented out" Address="1/1/1" /> -->
<ga:GroupAddress-Export xmlns:ga="http://knx.org/xml/ga-export/01">
  <ga:GroupRange Name='Caf&#xE9; &amp; bar'>
    <ga:GroupAddress Name="A&#x42;&#67; d&apos;&lt;x&gt;" Address="1/2/3" Description="two
lines" />
  </ga:GroupRange>
</ga:GroupAddress-Export>`
    expect(entries(utf8(text))).toEqual([
      { address: address('1/2/3'), name: "ABC d'<x>", groups: ['Café & bar'], description: 'two lines', dpt: '' },
    ])
  })

  // Each a line of the three-level file replaced; the refusal names that line.
  it.each([
    [5, '      <GroupAddress Name="Ceiling light" Address="1/0/0" DPTs="DPST-1-1"', 'xmlTag', {}],
    [5, '      <GroupAddress Name="Ceiling light" Address=1/0/0 />', 'xmlTag', {}],
    [5, '      <GroupAddress Name="Ceiling light" Name="Light" Address="1/0/0" />', 'xmlTag', {}],
    [5, '      <GroupAddress Name="Ceiling light" DPTs="DPST-1-1" />', 'missingAttribute', { element: 'GroupAddress', attribute: 'Address' }],
    [5, '      <GroupAddress Name="Ceiling light" Address="1/8/0" DPTs="DPST-1-1" />', 'badAddress', { address: '1/8/0' }],
    [5, '      <GroupAddress Name="Ceiling light" Address="1/0/0" DPTs="9.001" />', 'badDpt', { dpt: '9.001' }],
    [6, '      <GroupAddress Name="Ceiling light status" Address="1/0/0" DPTs="DPST-1-1" />', 'duplicate', { address: '1/0/0' }],
    [5, '      <GroupAddress Name="Fish & chips" Address="1/0/0" />', 'xmlEntity', { entity: '&' }],
    [5, '      <GroupAddress Name="&nbsp;" Address="1/0/0" />', 'xmlEntity', { entity: '&nbsp;' }],
    [5, '      <GroupAddress Name="Ceiling light" Address="1/0/0"></GroupRange>', 'xmlEnd', { name: 'GroupRange', open: 'GroupAddress' }],
    [2, '<GroupAddress-Export xmlns="http://knx.org/xml/ga-export/01">', 'xmlUnclosed', { name: 'GroupAddress-Export' }],
  ])('line %i broken as %j is refused: %s', (line, text, key, params) => {
    const broken = withLine('three-level.xml', line, text)
    // An element never closed is named at its start: here the root, whose end tag is cut off.
    const expected = key === 'xmlUnclosed' ? utf8(decoded(broken).replace(/<\/GroupAddress-Export>\s*$/, '')) : broken
    expect(refusal(expected)).toEqual({ key, params, place: { line } })
  })

  it('refuses XML of another kind and a file without addresses', () => {
    expect(refusal(utf8('<?xml version="1.0"?>\n<KNX xmlns="http://knx.org/xml/project/20"/>'))).toEqual({
      key: 'xmlRoot',
      params: { element: 'KNX' },
      place: { line: 2 },
    })
    expect(refusal(utf8('<GroupAddress-Export xmlns="http://knx.org/xml/ga-export/01"/>')).key).toBe('noAddresses')
    expect(refusal(utf8('<?xml version="1.0"?>')).key).toBe('noAddresses')
    expect(refusal(utf8('<GroupAddress-Export></GroupAddress-Export><GroupAddress Address="1/2/3"/>')).key).toBe('xmlTag')
    expect(refusal(new Uint8Array()).key).toBe('noAddresses')
    expect(refusal(new Uint8Array([0x3c, 0xff, 0xfe, 0x80])).key).toBe('notText')
  })
})

describe('the CSV export', () => {
  it('reads semicolons, a byte order mark, quoting and main and middle group rows', () => {
    const found = entries(fixture('three-level.csv'))
    expect(found).toHaveLength(5)
    expect(found).toEqual(threeLevel.map((entry) => expect.objectContaining(entry)))
    expect(found[0].description).toBe('Pendant; over the table')
    expect(found[2].description).toBe('Sensor "north wall"\r\nsecond line')
  })

  it('reads commas, no byte order mark and two-level addresses', () => {
    const found = entries(fixture('two-level.csv'))
    expect(found).toEqual(twoLevel.map((entry) => expect.objectContaining(entry)))
    expect(found[1]).toMatchObject({ name: 'Kitchen blind step, stop', description: 'Küche, Fenster "Süd"' })
  })

  it('reads unquoted fields and fewer columns, as a hand-made or older export has them', () => {
    const text = 'Address;Group name;DatapointType\n1/-/-;Lighting;\n1/0/-;Kitchen;\n1/0/0;Ceiling light;DPST-1-1\n\n'
    expect(entries(utf8(text))).toEqual([
      { address: address('1/0/0'), name: 'Ceiling light', groups: ['Lighting', 'Kitchen'], description: '', dpt: '1.001' },
    ])
  })

  // Line 9 of the three-level file follows a description that spans two lines.
  it.each([
    ['three-level.csv', 4, '"Ceiling light";"1/0/0";"";"";"";"DPST-1-1"', { key: 'csvFields', line: 4 }],
    ['three-level.csv', 4, '"Ceiling light;"1/0/0";"";"";"";"DPST-1-1";"Auto"', { key: 'csvQuote', line: 4 }],
    ['three-level.csv', 10, '"Living room setpoint";"2/0/1";"";"";"";"DPT-9', { key: 'csvQuote', line: 10 }],
    ['three-level.csv', 10, '"Living room setpoint";"2/8/1";"";"";"";"DPT-9";"Auto"', { key: 'badAddress', line: 10 }],
    ['three-level.csv', 11, '"Living room HVAC mode";"2/0/2";"";"";"";"HVAC";"Auto"', { key: 'badDpt', line: 11 }],
    ['two-level.csv', 4, '"Kitchen blind step, stop","4/515","","","","DPST-1-7","Auto"', { key: 'duplicate', line: 4 }],
    ['two-level.csv', 1, '"Name","Address","Description"', { key: 'csvHeader', line: 1 }],
  ])('%s with line %i broken as %j is refused at its line', (name, line, text, expected) => {
    const { key, place } = refusal(withLine(name, line, text))
    expect({ key, line: place?.line }).toEqual(expected)
  })
})

describe('10,000 group addresses', () => {
  const count = 10_000
  const name = (i: number) => `Floor ${i >> 11} room ${(i >> 8) & 7} channel ${i & 0xff} "switch"`
  const text = (i: number) => `${i >> 11}/${(i >> 8) & 7}/${i & 0xff}`

  it.each([
    [
      'XML',
      () =>
        '<?xml version="1.0" encoding="utf-8" standalone="yes"?>\r\n<GroupAddress-Export xmlns="http://knx.org/xml/ga-export/01">\r\n' +
        Array.from(
          { length: count },
          (_, i) => `<GroupAddress Name="${name(i).replaceAll('"', '&quot;')}" Address="${text(i)}" DPTs="DPST-1-1" />\r\n`,
        ).join('') +
        '</GroupAddress-Export>\r\n',
    ],
    [
      'CSV',
      () =>
        '"Group name";"Address";"Central";"Unfiltered";"Description";"DatapointType";"Security"\r\n' +
        Array.from(
          { length: count },
          (_, i) => `"${name(i).replaceAll('"', '""')}";"${text(i)}";"";"";"";"DPST-9-1";"Auto"\r\n`,
        ).join(''),
    ],
  ])('are all read from the %s export', (_format, make) => {
    const found = entries(utf8(make()))
    expect(found).toHaveLength(count)
    expect(found[count - 1]).toMatchObject({ address: count - 1, name: name(count - 1) })
  })
})
