import { describe, expect, it } from 'vitest';
import { documentTitle, impressumHtml, readPublisher } from '../../build/publisher.js';

const FULL = {
  company: 'Muster GmbH',
  address: ['Am Wehr 3', '12345 Musterstadt'],
  phone: '+49 30 1234567',
  email: 'info@example.com',
  web: 'www.example.com',
  managingDirectors: ['Erika Muster', 'Jörg Beispiel'],
  vatId: 'DE123456789',
  memberships: ['VDE', 'BDEW'],
};

const lines = (html) => [...html.matchAll(/<div data-item="(\w+)">([^<]*)<\/div>/g)].map(([, key, text]) => [key, text]);

describe('the Impressum from the publisher file', () => {
  it('lays out every item in order, the address a line per entry', () => {
    expect(lines(impressumHtml(readPublisher(JSON.stringify(FULL))))).toEqual([
      ['company', 'Muster GmbH'],
      ['address', 'Am Wehr 3'],
      ['address', '12345 Musterstadt'],
      ['phone', 'Telefon: +49 30 1234567'],
      ['email', 'E-Mail: info@example.com'],
      ['web', 'Web: www.example.com'],
      ['managingDirectors', 'Geschäftsführung: Erika Muster, Jörg Beispiel'],
      ['vatId', 'USt-IdNr.: DE123456789'],
      ['memberships', 'Mitgliedschaften: VDE, BDEW'],
    ]);
  });

  it.each([
    ['absent', (p) => delete p.phone, 'phone'],
    ['empty', (p) => (p.vatId = '  '), 'vatId'],
    ['an empty list', (p) => (p.memberships = []), 'memberships'],
    ['a list of blanks', (p) => (p.managingDirectors = ['', ' ']), 'managingDirectors'],
  ])('an item that is %s leaves its line out', (_, change, key) => {
    const publisher = structuredClone(FULL);
    change(publisher);
    const keys = lines(impressumHtml(readPublisher(JSON.stringify(publisher)))).map(([k]) => k);
    expect(keys).not.toContain(key);
    expect(keys).toHaveLength(8);
  });

  it('an empty file gives no line; a single text is taken for a list', () => {
    expect(impressumHtml(readPublisher('{}'))).toBe('');
    expect(lines(impressumHtml(readPublisher('{"address": " Am Wehr 3 "}')))).toEqual([['address', 'Am Wehr 3']]);
  });

  it('writes the texts as text', () => {
    expect(impressumHtml({ company: 'A & B <GmbH>' })).toBe('<div data-item="company">A &#38; B &#60;GmbH&#62;</div>');
  });

  it.each([
    ['[]', 'kein JSON-Objekt'],
    ['{"telefon": "1"}', 'unbekannter Eintrag „telefon“'],
    ['{"phone": ["1", "2"]}', '„phone“ muss ein Text sein'],
    ['{"address": ["x", 3]}', '„address“ muss ein Text oder eine Liste von Texten sein'],
  ])('refuses %s', (text, message) => {
    expect(() => readPublisher(text)).toThrow(message);
  });
});

describe('the document title', () => {
  it.each([
    [{ company: 'Muster GmbH' }, 'Vantiro · Muster GmbH'],
    [{ company: '  ' }, 'Vantiro'],
    [{}, 'Vantiro'],
  ])('for %j is %s', (publisher, title) => {
    expect(documentTitle(readPublisher(JSON.stringify(publisher)))).toBe(title);
  });
});
