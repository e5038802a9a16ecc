import { describe, expect, it } from 'vitest';
import { hintFor } from '../../src/logic/hints.js';

const PORT = { type: 'number', min: '1', max: '65535' };
const EXPORT_PASSWORD = { type: 'password', minLength: 8 };

describe('hintFor', () => {
  it.each([
    ['a port above the range', { rangeOverflow: true }, PORT, 'Bitte eine ganze Zahl von 1 bis 65535 eintragen.'],
    ['a port below the range', { rangeUnderflow: true }, PORT, 'Bitte eine ganze Zahl von 1 bis 65535 eintragen.'],
    ['a port with a fraction', { stepMismatch: true }, PORT, 'Bitte eine ganze Zahl von 1 bis 65535 eintragen.'],
    ['a port that is no number', { badInput: true }, PORT, 'Bitte eine ganze Zahl von 1 bis 65535 eintragen.'],
    ['a number with a lower bound only', { rangeUnderflow: true }, { type: 'number', min: '0', max: '' }, 'Bitte eine ganze Zahl ab 0 eintragen.'],
    ['a number with an upper bound only', { rangeOverflow: true }, { type: 'number', min: '', max: '9' }, 'Bitte eine ganze Zahl bis 9 eintragen.'],
    ['a short password', { tooShort: true }, EXPORT_PASSWORD, 'Das Passwort muss mindestens 8 Zeichen lang sein.'],
    ['a short text', { tooShort: true }, { type: 'text', minLength: 3 }, 'Bitte mindestens 3 Zeichen eintragen.'],
    ['a long text', { tooLong: true }, { type: 'text', maxLength: 20 }, 'Bitte höchstens 20 Zeichen eintragen.'],
    ['an empty required field', { valueMissing: true }, { type: 'text' }, 'Bitte dieses Feld ausfüllen.'],
    ['an empty required password', { valueMissing: true }, EXPORT_PASSWORD, 'Bitte dieses Feld ausfüllen.'],
    ['an empty required port', { valueMissing: true }, PORT, 'Bitte dieses Feld ausfüllen.'],
    ['a broken pattern', { patternMismatch: true }, { type: 'text' }, 'Bitte die Eingabe im verlangten Format eintragen.'],
    ['nothing broken', { valid: true }, PORT, ''],
    ['only the page’s own rule', { customError: true }, PORT, ''],
  ])('%s', (_, validity, field, text) => {
    expect(hintFor(validity, field)).toBe(text);
  });

  it('names the missing value before the length, as the web view checks them', () => {
    expect(hintFor({ valueMissing: true, tooShort: true }, EXPORT_PASSWORD)).toBe('Bitte dieses Feld ausfüllen.');
  });
});
