// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { decodeGroupValue, etsDptName } from '../src/lib/dpt'
import { groupValueText, type Translate } from '../src/lib/dpt-text'
import { createAppI18n } from '../src/i18n'

const bytes = (hex: string) => Uint8Array.from(hex.split(' ').filter(Boolean), (byte) => parseInt(byte, 16))

function translator(locale: string): Translate {
  const { t } = createAppI18n(locale).global
  return (key, params) => t(key, params ?? {})
}

// Spaces of any width read alike: ICU versions differ in the one before a day period.
function read(dpt: string, hex: string, locale: string): string | undefined {
  const value = decodeGroupValue(dpt, bytes(hex))
  return value && groupValueText(value, locale, translator(locale)).replace(/\s/g, ' ')
}

// Each type: both ends of its range, a negative or a special value where it has one, and a
// payload of a length it cannot have.
const cases: Record<string, [dpt: string, hex: string, text: string][]> = {
  '1.x booleans in their subtype words': [
    ['1.001', '00', 'Off'],
    ['1.001', '01', 'On'],
    ['1.005', '01', 'Alarm'],
    ['1.008', '00', 'Up'],
    ['1.008', '01', 'Down'],
    ['1.009', '00', 'Open'],
    ['1.009', '01', 'Close'],
    ['1.010', '01', 'Start'],
    ['1.019', '00', 'Closed'],
    ['1.100', '01', 'Heating'],
    ['1.099', '01', '1'],
    ['1', '00', '0'],
    ['1.001', '01 00', 'does not fit DPT 1.001'],
  ],
  '2.x control and value': [
    ['2.001', '00', 'No control'],
    ['2.001', '01', 'No control'],
    ['2.001', '02', 'Control, Off'],
    ['2.001', '03', 'Control, On'],
    ['2.008', '03', 'Control, Down'],
    ['2.001', '', 'does not fit DPT 2.001'],
  ],
  '3.007 and 3.008 steps, 0 the break': [
    ['3.007', '00', 'Stop'],
    ['3.007', '08', 'Stop'],
    ['3.007', '09', 'Increase by 100 %'],
    ['3.007', '0b', 'Increase by 25 %'],
    ['3.007', '0f', 'Increase by 1.6 %'],
    ['3.007', '04', 'Decrease by 12.5 %'],
    ['3.008', '01', 'Up by 100 %'],
    ['3.008', '0a', 'Down by 50 %'],
    ['3.007', '01 02', 'does not fit DPT 3.007'],
  ],
  '5.x unsigned byte, scaled': [
    ['5.001', '00', '0 %'],
    ['5.001', '80', '50.2 %'],
    ['5.001', 'ff', '100 %'],
    ['5.003', '40', '90.4 °'],
    ['5.003', 'ff', '360 °'],
    ['5.004', 'ff', '255 %'],
    ['5.010', 'ff', '255'],
    ['5.001', '', 'does not fit DPT 5.001'],
  ],
  '6.x signed byte': [
    ['6.001', '80', '-128 %'],
    ['6.001', '7f', '127 %'],
    ['6.010', 'ff', '-1'],
    ['6.010', '00 00', 'does not fit DPT 6.010'],
  ],
  '7.x unsigned 16 bits': [
    ['7.001', '00 00', '0'],
    ['7.001', 'ff ff', '65,535'],
    ['7.005', '0e 10', '3,600 s'],
    ['7.013', 'ff ff', '65,535 lx'],
    ['7.003', '00 64', '1,000 ms'],
    ['7.005', '0e', 'does not fit DPT 7.005'],
  ],
  '8.x signed 16 bits': [
    ['8.001', '80 00', '-32,768'],
    ['8.001', '7f ff', '32,767'],
    ['8.010', '80 00', '-327.68 %'],
    ['8.010', '7f ff', '327.67 %'],
    ['8.005', 'ff ff', '-1 s'],
    ['8.001', '00 00 00', 'does not fit DPT 8.001'],
  ],
  '9.x 2-byte float with its unit': [
    ['9.001', '0c 33', '21.5 °C'],
    ['9.001', '00 00', '0 °C'],
    ['9.001', '87 ff', '-0.01 °C'],
    ['9.001', '8a 24', '-30 °C'],
    ['9.001', '7f fe', '670,433.28 °C'],
    ['9.001', 'f8 00', '-671,088.64 °C'],
    ['9.001', '7f ff', 'invalid value'],
    ['9.004', '13 88', '36.16 lx'],
    ['9.005', '01 f4', '5 m/s'],
    ['9.006', '0c 33', '21.5 Pa'],
    ['9.007', '0c 33', '21.5 %'],
    ['9.008', '0c 33', '21.5 ppm'],
    ['9.024', '0c 33', '21.5 kW'],
    ['9', '0c 33', '21.5'],
    ['9.099', '0c 33', '21.5'],
    ['9.001', '0c', 'does not fit DPT 9.001'],
    ['9', '0c 33 00', 'does not fit DPT 9'],
  ],
  '10.001 time of day with weekday': [
    ['10.001', '4e 1e 05', 'Tuesday, 2:30:05 PM'],
    ['10.001', '00 00 00', '12:00:00 AM'],
    ['10.001', 'f7 3b 3b', 'Sunday, 11:59:59 PM'],
    ['10.001', '18 00 00', 'invalid value'],
    ['10.001', '0e 1e', 'does not fit DPT 10.001'],
  ],
  '11.001 date': [
    ['11.001', '10 0c 1a', '12/16/2026'],
    ['11.001', '01 01 5a', '01/01/1990'],
    ['11.001', '1f 0c 59', '12/31/2089'],
    ['11.001', '1e 02 18', 'invalid value'],
    ['11.001', '00 01 18', 'invalid value'],
    ['11.001', '10 0c', 'does not fit DPT 11.001'],
  ],
  '12.x unsigned 32 bits': [
    ['12.001', '00 00 00 00', '0'],
    ['12.001', 'ff ff ff ff', '4,294,967,295'],
    ['12.100', '00 00 0e 10', '3,600 s'],
    ['12.1200', '00 00 03 e8', '1,000 l'],
    ['12.001', 'ff ff ff', 'does not fit DPT 12.001'],
  ],
  '13.x signed 32 bits': [
    ['13.010', '80 00 00 00', '-2,147,483,648 Wh'],
    ['13.010', '7f ff ff ff', '2,147,483,647 Wh'],
    ['13.013', '00 00 00 01', '1 kWh'],
    ['13.013', 'ff ff ff ff', '-1 kWh'],
    ['13.002', '00 00 27 10', '1 m³/h'],
    ['13.013', '00', 'does not fit DPT 13.013'],
  ],
  '14.x 4-byte float with its unit': [
    ['14.068', '41 ac 00 00', '21.5 °C'],
    ['14.019', 'bf c0 00 00', '-1.5 A'],
    ['14.056', '43 66 19 9a', '230.1 W'],
    ['14.056', '7f 7f ff ff', '3.402823E38 W'],
    ['14.056', '00 00 00 01', '1.401298E-45 W'],
    ['14.057', '3f 00 00 00', '0.5'],
    ['14.033', '7f c0 00 00', 'NaN Hz'],
    ['14.033', 'ff 80 00 00', '-∞ Hz'],
    ['14.056', '43 66 19', 'does not fit DPT 14.056'],
  ],
  '16.000 and 16.001 text of 14 characters': [
    ['16.000', '4b 4e 58 20 69 73 20 4f 4b 00 00 00 00 00', 'KNX is OK'],
    ['16.000', '41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e', 'ABCDEFGHIJKLMN'],
    ['16.001', '47 72 fc df 65 00 00 00 00 00 00 00 00 00', 'Grüße'],
    ['16.000', '00 00 00 00 00 00 00 00 00 00 00 00 00 00', ''],
    ['16.000', '41 42 43', 'does not fit DPT 16.000'],
  ],
  '17.001 scene number, shown from 1': [
    ['17.001', '00', 'Scene 1'],
    ['17.001', '3f', 'Scene 64'],
    ['17.001', '00 00', 'does not fit DPT 17.001'],
  ],
  '18.001 scene control, bit 7 learns': [
    ['18.001', '00', 'Activate scene 1'],
    ['18.001', '3f', 'Activate scene 64'],
    ['18.001', '80', 'Learn scene 1'],
    ['18.001', 'bf', 'Learn scene 64'],
    ['18.001', '', 'does not fit DPT 18.001'],
  ],
  '19.001 date and time with its flags': [
    ['19.001', '7e 0c 10 69 05 07 40 80', 'Wednesday, 12/16/2026, 9:05:07 AM, working day, synchronised clock'],
    ['19.001', '7e 0c 10 69 05 07 01 00', 'Wednesday, 12/16/2026, 9:05:07 AM, no working day, summer time'],
    ['19.001', '00 01 01 00 00 00 20 00', '01/01/1900, 12:00:00 AM'],
    ['19.001', 'ff 0c 1f 17 3b 3b 20 00', '12/31/2155, 11:59:59 PM'],
    ['19.001', '7e 0c 10 18 00 00 24 00', '12/16/2026, 24:00:00'],
    ['19.001', '7e 0c 10 69 05 07 b6 00', 'December 16, clock fault'],
    ['19.001', '7e 0d 10 69 05 07 20 00', 'invalid value'],
    ['19.001', '7e 0c 10 69 05 07 40', 'does not fit DPT 19.001'],
  ],
  '20.102 HVAC mode': [
    ['20.102', '00', 'Auto'],
    ['20.102', '01', 'Comfort'],
    ['20.102', '03', 'Economy'],
    ['20.102', '04', 'Building protection'],
    ['20.102', '05', 'invalid value'],
    ['20.102', '01 00', 'does not fit DPT 20.102'],
  ],
  '232.600 RGB': [
    ['232.600', 'ff 80 00', '#FF8000 (255, 128, 0)'],
    ['232.600', '00 00 00', '#000000 (0, 0, 0)'],
    ['232.600', 'ff ff ff', '#FFFFFF (255, 255, 255)'],
    ['232.600', 'ff ff ff 00', 'does not fit DPT 232.600'],
  ],
}

describe.each(Object.entries(cases))('%s', (_name, table) => {
  it.each(table)('%s %j reads %j', (dpt, hex, text) => {
    expect(read(dpt, hex, 'en')).toBe(text)
  })
})

describe('types without a decoding', () => {
  it.each([
    ['', '01'],
    ['29.010', '00 00 00 00 00 00 00 01'],
    ['20.001', '01'],
    ['20', '01'],
    ['nonsense', '01'],
  ])('%j leaves %j to the raw bytes', (dpt, hex) => {
    expect(decodeGroupValue(dpt, bytes(hex))).toBeUndefined()
  })
})

describe('the language of a value', () => {
  it.each([
    ['en', '9.001', '7f fe', '670,433.28 °C'],
    ['de', '9.001', '7f fe', '670.433,28 °C'],
    ['it', '9.001', '0c 33', '21,5 °C'],
    ['es', '9.001', '0c 33', '21,5 °C'],
    ['de', '1.001', '01', 'Ein'],
    ['es', '1.009', '01', 'Cerrar'],
    ['it', '1.008', '00', 'Su'],
    ['de', '3.007', '04', 'Dunkler um 12,5 %'],
    ['de', '10.001', '4e 1e 05', 'Dienstag, 14:30:05'],
    ['it', '10.001', '4e 1e 05', 'martedì, 14:30:05'],
    ['de', '11.001', '10 0c 1a', '16.12.2026'],
    ['es', '11.001', '10 0c 1a', '16/12/2026'],
    ['de', '17.001', '3f', 'Szene 64'],
    ['de', '19.001', '7e 0c 10 69 05 07 40 80', 'Mittwoch, 16.12.2026, 09:05:07, Arbeitstag, synchronisierte Uhr'],
    ['it', '9.001', '0c', 'non corrisponde al DPT 9.001'],
  ])('in %s, %s %j reads %j', (locale, dpt, hex, text) => {
    expect(read(dpt, hex, locale)).toBe(text)
  })
})

describe('ETS datapoint type names', () => {
  it.each([
    ['DPST-9-1', '9.001'],
    ['DPST-1-1', '1.001'],
    ['dpst-232-600', '232.600'],
    ['DPST-12-1200', '12.1200'],
    ['DPT-9', '9'],
    [' DPT-14 ', '14'],
    ['9.001', undefined],
    ['DPST-9', undefined],
    ['DPT-', undefined],
    ['', undefined],
  ])('%j is %j', (ets, name) => {
    expect(etsDptName(ets)).toBe(name)
  })
})
