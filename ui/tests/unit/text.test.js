import { describe, expect, it } from 'vitest';
import {
  foldText,
  searchTerms,
  plantInitials,
  plantNameFromFileName,
  looksLikeIpAddress,
  megabytes,
  safeFileBase,
  fileNameOfPath,
  errorMessage,
} from '../../src/logic/text.js';

describe('search folding', () => {
  it.each([
    ['Wehranlage', 'wehranlage'],
    ['Ölmühle Süd', 'olmuhle sud'],
    ['Groß', 'groß'],
    ['CAFÉ', 'cafe'],
  ])('%s folds to %s', (text, folded) => {
    expect(foldText(text)).toBe(folded);
  });

  it('splits the query at runs of white space and drops empty terms', () => {
    expect(searchTerms('  Nord \t  Süd ')).toEqual(['nord', 'sud']);
    expect(searchTerms('   ')).toEqual([]);
  });
});

describe('plantInitials', () => {
  it.each([
    ['Kraftwerk Standort 1', 'S1'],
    ['VTR Nord', 'NO'],
    ['Kraftwerk', 'KR'],
    ['kraftwerk   wehr  süd', 'WS'],
    ['vtr\tnord', 'NO'],
    ['VTRNord', 'VT'],
    ['', '?'],
    ['   ', '?'],
    ['ölmühle', 'ÖL'],
    ['a', 'A'],
  ])('%j gives %s', (name, initials) => {
    expect(plantInitials(name)).toBe(initials);
  });

  it('keeps characters outside the basic plane whole', () => {
    expect(plantInitials('😀x 😃y')).toBe('😀😃');
  });
});

describe('plantNameFromFileName', () => {
  it.each([
    ['kraftwerk_nord-ost.conf', 'kraftwerk nord ost'],
    ['Anlage__Süd--2.CONF', 'Anlage Süd 2'],
    ['wg0.conf.conf', 'wg0.conf'],
    ['peer.txt', 'peer.txt'],
  ])('%s gives %s', (file, name) => {
    expect(plantNameFromFileName(file)).toBe(name);
  });
});

describe('host hint of the entry dialogs', () => {
  it.each([
    ['192.168.10.251', true],
    [' 10.0.0.1 ', true],
    ['fe80::1', true],
    ['999.1.1.1', true],
    ['192.168.1', false],
    ['plant.local', false],
    ['', false],
  ])('%j passes: %s', (host, passes) => {
    expect(looksLikeIpAddress(host)).toBe(passes);
  });
});

describe('number and file helpers', () => {
  it('writes megabytes with one decimal', () => {
    expect(megabytes(1572864)).toBe('1.5');
    expect(megabytes(0)).toBe('0.0');
    expect(megabytes(12.3 * 1024 * 1024)).toBe('12.3');
  });

  it.each([
    ['Nord/Süd', 'Nord_Süd'],
    ['a::b', 'a_b'],
    ['x\\/:*?"<>|y', 'x_y'],
  ])('safeFileBase(%j) = %j', (name, base) => {
    expect(safeFileBase(name)).toBe(base);
  });

  it('takes the part after the last separator of either kind', () => {
    expect(fileNameOfPath('C:\\Daten\\a.vantiro')).toBe('a.vantiro');
    expect(fileNameOfPath('/home/u/x/b.vantiro')).toBe('b.vantiro');
    expect(fileNameOfPath('c.vantiro')).toBe('c.vantiro');
  });

  it('turns any rejection into text', () => {
    expect(errorMessage('Kraftwerk nicht gefunden')).toBe('Kraftwerk nicht gefunden');
    expect(errorMessage(new Error('kaputt'))).toBe('kaputt');
    expect(errorMessage({ code: 3 })).toBe('{"code":3}');
  });
});
