// KNX datapoint types: how the bytes of a group value read for each type, by one table of main
// types and one of subtypes. Language-free: a value comes back in parts that dpt-text.ts words
// and formats for the interface's language.

export type ValuePart =
  | { number: number; unit?: string; fraction?: number; significant?: number }
  // A key under `dpt.`; numeric parameters are formatted for the language.
  | { word: string; params?: Record<string, number> }
  | { text: string }
  // 1 = Monday … 7 = Sunday.
  | { weekday: number }
  | { date: { year?: number; month: number; day: number } }
  | { time: { hour: number; minute: number; second: number } }

// `misfit`: the payload's length does not fit the type named.
export type GroupValue = { parts: ValuePart[] } | { misfit: string }

interface Subtype {
  // The words for 0 and 1 of a boolean.
  words?: readonly [string, string]
  unit?: string
  scale?: number
  fraction?: number
  // The words of an enumeration, by value.
  names?: readonly string[]
}

interface MainType {
  // Bytes of the value; values of up to six bits travel in one.
  size: number
  // undefined: the bytes mean nothing without a subtype the table knows.
  read(bytes: Uint8Array, subtype: Subtype | undefined, sub: number | undefined): ValuePart[] | undefined
}

const onOff = ['off', 'on'] as const
const boolWords: Record<number, readonly [string, string]> = {
  1: onOff,
  2: ['false', 'true'],
  3: ['disable', 'enable'],
  4: ['noRamp', 'ramp'],
  5: ['noAlarm', 'alarm'],
  6: ['low', 'high'],
  7: ['decrease', 'increase'],
  8: ['up', 'down'],
  9: ['open', 'close'],
  10: ['stop', 'start'],
  11: ['inactive', 'active'],
  12: ['notInverted', 'inverted'],
  13: ['startStop', 'cyclically'],
  14: ['fixed', 'calculated'],
  15: ['noAction', 'reset'],
  16: ['noAction', 'acknowledge'],
  17: ['trigger', 'trigger'],
  18: ['notOccupied', 'occupied'],
  19: ['closed', 'opened'],
  21: ['or', 'and'],
  22: ['sceneA', 'sceneB'],
  23: ['upDownOnly', 'upDownStepStop'],
  24: ['day', 'night'],
  100: ['cooling', 'heating'],
}

const units = (main: number, table: Record<number, string | Subtype>): [string, Subtype][] =>
  Object.entries(table).map(([sub, value]) => [
    subtypeName(main, Number(sub)),
    typeof value === 'string' ? { unit: value } : value,
  ])

// The units of 14.000 to 14.080, in order.
const float32Units = [
  'm/s²', 'rad/s²', 'J/mol', '1/s', 'mol', '', 'rad', '°', 'J·s', 'rad/s', 'm²', 'F', 'C/m²', 'C/m³', 'm²/N',
  'S', 'S/m', 'kg/m³', 'C', 'A', 'A/m²', 'C·m', 'C/m²', 'V/m', 'C', 'C/m²', 'C/m²', 'V', 'V', 'A·m²', 'V', 'J',
  'N', 'Hz', 'rad/s', 'J/K', 'W', 'J', 'Ω', 'm', 'J', 'cd/m²', 'lm', 'cd', 'A/m', 'Wb', 'T', 'A·m²', 'T', 'A/m',
  'A', 'kg', 'kg/s', 'N/s', 'rad', '°', 'W', '', 'Pa', 'Ω', 'Ω', 'Ω·m', 'H', 'sr', 'W/m²', 'm/s', 'Pa', 'N/m',
  '°C', 'K', 'K', 'J/K', 'W/(m·K)', 'V/K', 's', 'N·m', 'm³', 'm³/s', 'N', 'J', 'VA',
]

const subtypes = new Map<string, Subtype>([
  ...Object.entries(boolWords).map(([sub, words]): [string, Subtype] => [subtypeName(1, Number(sub)), { words }]),
  // A 2.x control value words its value as the 1.x of the same number.
  ...Object.entries(boolWords)
    .filter(([sub]) => Number(sub) <= 12)
    .map(([sub, words]): [string, Subtype] => [subtypeName(2, Number(sub)), { words }]),
  ...units(5, {
    1: { unit: '%', scale: 100 / 255, fraction: 1 },
    3: { unit: '°', scale: 360 / 255, fraction: 1 },
    4: '%',
  }),
  ...units(6, { 1: '%' }),
  ...units(7, {
    2: 'ms',
    3: { unit: 'ms', scale: 10 },
    4: { unit: 'ms', scale: 100 },
    5: 's',
    6: 'min',
    7: 'h',
    11: 'mm',
    12: 'mA',
    13: 'lx',
    600: 'K',
  }),
  ...units(8, {
    2: 'ms',
    3: { unit: 'ms', scale: 10 },
    4: { unit: 'ms', scale: 100 },
    5: 's',
    6: 'min',
    7: 'h',
    10: { unit: '%', scale: 0.01, fraction: 2 },
    11: '°',
    12: 'm',
  }),
  ...units(9, {
    1: '°C',
    2: 'K',
    3: 'K/h',
    4: 'lx',
    5: 'm/s',
    6: 'Pa',
    7: '%',
    8: 'ppm',
    9: 'm³/h',
    10: 's',
    11: 'ms',
    20: 'mV',
    21: 'mA',
    22: 'W/m²',
    23: 'K/%',
    24: 'kW',
    25: 'l/h',
    26: 'l/m²',
    27: '°F',
    28: 'km/h',
    29: 'g/m³',
    30: 'µg/m³',
  }),
  ...units(12, { 100: 's', 101: 'min', 102: 'h', 1200: 'l', 1201: 'm³' }),
  ...units(13, {
    2: { unit: 'm³/h', scale: 0.0001, fraction: 4 },
    10: 'Wh',
    11: 'VAh',
    12: 'VARh',
    13: 'kWh',
    14: 'kVAh',
    15: 'kVARh',
    16: 'MWh',
    100: 's',
    1200: 'l',
    1201: 'm³',
  }),
  // 14.005 (amplitude) and 14.057 (power factor) have no unit.
  ...float32Units.flatMap((unit, sub): [string, Subtype][] => (unit ? [[subtypeName(14, sub), { unit }]] : [])),
  ['20.102', { names: ['auto', 'comfort', 'standby', 'economy', 'buildingProtection'] }],
])

function subtypeName(main: number, sub: number): string {
  return `${main}.${String(sub).padStart(3, '0')}`
}

function unsigned(bytes: Uint8Array): number {
  return bytes.reduce((value, byte) => value * 256 + byte, 0)
}

function signed(bytes: Uint8Array): number {
  const value = unsigned(bytes)
  const range = 2 ** (8 * bytes.length)
  return value >= range / 2 ? value - range : value
}

function numberPart(value: number, subtype: Subtype | undefined): ValuePart[] {
  return [{ number: value * (subtype?.scale ?? 1), unit: subtype?.unit, fraction: subtype?.fraction }]
}

const invalid: ValuePart[] = [{ word: 'invalid' }]

function boolPart(bit: number, subtype: Subtype | undefined): ValuePart {
  return subtype?.words ? { word: subtype.words[bit] } : { number: bit }
}

// 2-byte float: (0.01·M)·2^E, M a 12-bit two's complement whose sign is the top bit.
function float16(bytes: Uint8Array): number | undefined {
  const raw = (bytes[0] << 8) | bytes[1]
  if (raw === 0x7fff) return undefined
  const exponent = (raw >> 11) & 0x0f
  const mantissa = (raw & 0x07ff) - (raw & 0x8000 ? 2048 : 0)
  return (mantissa * 2 ** exponent) / 100
}

function validDate(year: number, month: number, day: number): boolean {
  const date = new Date(Date.UTC(year, month - 1, day))
  return date.getUTCMonth() === month - 1 && date.getUTCDate() === day
}

function validTime(hour: number, minute: number, second: number): boolean {
  return hour <= 23 && minute <= 59 && second <= 59
}

function dateAndTime(bytes: Uint8Array): ValuePart[] {
  const [yearByte, monthByte, dayByte, hourByte, minuteByte, secondByte, flags, quality] = bytes
  const year = 1900 + yearByte
  const month = monthByte & 0x0f
  const day = dayByte & 0x1f
  const weekday = hourByte >> 5
  const time = { hour: hourByte & 0x1f, minute: minuteByte & 0x3f, second: secondByte & 0x3f }
  const fault = (flags & 0x80) !== 0
  const noYear = (flags & 0x10) !== 0
  const noDate = (flags & 0x08) !== 0
  const noWeekday = (flags & 0x04) !== 0
  const noTime = (flags & 0x02) !== 0
  const parts: ValuePart[] = []
  if (!noWeekday && weekday !== 0) parts.push({ weekday })
  if (!noDate) {
    if (!validDate(noYear ? 2000 : year, month, day)) return invalid
    parts.push({ date: noYear ? { month, day } : { year, month, day } })
  }
  if (!noTime) {
    // 24:00:00 is the end of a day.
    const endOfDay = time.hour === 24 && time.minute === 0 && time.second === 0
    if (!endOfDay && !validTime(time.hour, time.minute, time.second)) return invalid
    parts.push(endOfDay ? { text: '24:00:00' } : { time })
  }
  if ((flags & 0x20) === 0) parts.push({ word: flags & 0x40 ? 'workingDay' : 'noWorkingDay' })
  if (flags & 0x01) parts.push({ word: 'summerTime' })
  if (quality & 0x80) parts.push({ word: 'externalSync' })
  if (fault) parts.push({ word: 'fault' })
  return parts
}

const hex = (byte: number) => byte.toString(16).padStart(2, '0').toUpperCase()

const mainTypes: Record<number, MainType> = {
  1: { size: 1, read: (b, subtype) => [boolPart(b[0] & 0x01, subtype)] },
  2: {
    size: 1,
    read: (b, subtype) =>
      b[0] & 0x02 ? [{ word: 'control' }, boolPart(b[0] & 0x01, subtype)] : [{ word: 'noControl' }],
  },
  3: {
    size: 1,
    read: (b, _subtype, sub) => {
      const step = b[0] & 0x07
      if (step === 0) return [{ word: 'break' }]
      const upward = (b[0] & 0x08) !== 0
      // 3.008 moves a blind: a set control bit is down. Every other step is brighter or darker.
      const word = sub === 8 ? (upward ? 'downBy' : 'upBy') : upward ? 'increaseBy' : 'decreaseBy'
      return [{ word, params: { percent: 100 / 2 ** (step - 1) } }]
    },
  },
  5: { size: 1, read: (b, subtype) => numberPart(b[0], subtype) },
  6: { size: 1, read: (b, subtype) => numberPart(signed(b), subtype) },
  7: { size: 2, read: (b, subtype) => numberPart(unsigned(b), subtype) },
  8: { size: 2, read: (b, subtype) => numberPart(signed(b), subtype) },
  9: {
    size: 2,
    read: (b, subtype) => {
      const value = float16(b)
      return value === undefined ? invalid : [{ number: value, unit: subtype?.unit, fraction: 2 }]
    },
  },
  10: {
    size: 3,
    read: (b) => {
      const weekday = b[0] >> 5
      const time = { hour: b[0] & 0x1f, minute: b[1] & 0x3f, second: b[2] & 0x3f }
      if (!validTime(time.hour, time.minute, time.second)) return invalid
      return weekday === 0 ? [{ time }] : [{ weekday }, { time }]
    },
  },
  11: {
    size: 3,
    read: (b) => {
      const day = b[0] & 0x1f
      const month = b[1] & 0x0f
      const short = b[2] & 0x7f
      const year = short >= 90 ? 1900 + short : 2000 + short
      return validDate(year, month, day) ? [{ date: { year, month, day } }] : invalid
    },
  },
  12: { size: 4, read: (b, subtype) => numberPart(unsigned(b), subtype) },
  13: { size: 4, read: (b, subtype) => numberPart(signed(b), subtype) },
  14: {
    size: 4,
    read: (b, subtype) => [
      { number: new DataView(b.buffer, b.byteOffset, 4).getFloat32(0), unit: subtype?.unit, significant: 7 },
    ],
  },
  16: {
    size: 14,
    read: (b) => {
      const end = b.indexOf(0)
      return [{ text: String.fromCharCode(...b.subarray(0, end < 0 ? b.length : end)) }]
    },
  },
  17: { size: 1, read: (b) => [{ word: 'scene', params: { scene: (b[0] & 0x3f) + 1 } }] },
  18: {
    size: 1,
    read: (b) => [{ word: b[0] & 0x80 ? 'learnScene' : 'activateScene', params: { scene: (b[0] & 0x3f) + 1 } }],
  },
  19: { size: 8, read: dateAndTime },
  20: {
    size: 1,
    read: (b, subtype) => {
      if (!subtype?.names) return undefined
      const name = subtype.names[b[0]]
      return name ? [{ word: name }] : invalid
    },
  },
  232: {
    size: 3,
    read: (b) => [{ text: `#${hex(b[0])}${hex(b[1])}${hex(b[2])} (${b[0]}, ${b[1]}, ${b[2]})` }],
  },
}

// "9.001" or a main type alone ("9"); "" and types of no known main type give undefined.
function parseName(name: string): { main: MainType; sub?: number } | undefined {
  const match = /^(\d+)(?:\.(\d+))?$/.exec(name)
  const main = match ? mainTypes[Number(match[1])] : undefined
  if (!match || !main) return undefined
  return { main, sub: match[2] === undefined ? undefined : Number(match[2]) }
}

// The value of a group telegram's payload read as the type named ("9.001" or "9"); undefined
// when the type is unknown, so that the raw bytes are all there is to show.
export function decodeGroupValue(dpt: string, bytes: Uint8Array): GroupValue | undefined {
  const type = parseName(dpt)
  if (!type) return undefined
  if (bytes.length !== type.main.size) return { misfit: dpt }
  const parts = type.main.read(bytes, subtypes.get(dpt), type.sub)
  return parts && { parts }
}

// The name the import keeps for an ETS datapoint type: "DPST-9-1" is "9.001", "DPT-9" is "9".
export function etsDptName(ets: string): string | undefined {
  const match = /^\s*(?:DPST-(\d+)-(\d+)|DPT-(\d+))\s*$/i.exec(ets)
  if (!match) return undefined
  return match[3] !== undefined ? String(Number(match[3])) : subtypeName(Number(match[1]), Number(match[2]))
}
