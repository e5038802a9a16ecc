// Vite plugin for the publisher's information: the Impressum of the info
// dialog and the name on the logo come from one file that the build reads
// (publisher.json beside package.json), so nothing of it is decided at run
// time. An item the file does not have is left out of the page; nothing
// stands in for it.
import { readFileSync } from 'node:fs';

// The items in the order of the Impressum: key, whether it holds several
// lines, and the label before its text.
const ITEMS = [
  { key: 'company', list: false, label: '' },
  { key: 'address', list: true, label: '' },
  { key: 'phone', list: false, label: 'Telefon: ' },
  { key: 'email', list: false, label: 'E-Mail: ' },
  { key: 'web', list: false, label: 'Web: ' },
  { key: 'managingDirectors', list: true, label: 'Geschäftsführung: ' },
  { key: 'vatId', list: false, label: 'USt-IdNr.: ' },
  { key: 'memberships', list: true, label: 'Mitgliedschaften: ' },
];

// The file's items, trimmed; empty ones are dropped. Throws on anything but
// the keys above with a text (or, for the lists, an array of texts), so a
// misspelt key fails the build instead of losing its line.
export function readPublisher(text, file = 'publisher.json') {
  const data = JSON.parse(text);
  if (data === null || typeof data !== 'object' || Array.isArray(data)) throw new Error(`${file}: kein JSON-Objekt`);
  const publisher = {};
  for (const [key, value] of Object.entries(data)) {
    const item = ITEMS.find((candidate) => candidate.key === key);
    if (!item) throw new Error(`${file}: unbekannter Eintrag „${key}“ (erlaubt: ${ITEMS.map((i) => i.key).join(', ')})`);
    const values = item.list && Array.isArray(value) ? value : [value];
    if (!values.every((v) => typeof v === 'string')) {
      throw new Error(`${file}: „${key}“ muss ${item.list ? 'ein Text oder eine Liste von Texten' : 'ein Text'} sein`);
    }
    const kept = values.map((v) => v.trim()).filter((v) => v !== '');
    if (kept.length > 0) publisher[key] = item.list ? kept : kept[0];
  }
  return publisher;
}

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (ch) => `&#${ch.codePointAt(0)};`);
}

// The Impressum's lines as markup: one element per line, in the order above;
// the address has a line per entry, the other lists are joined with ", ".
export function impressumHtml(publisher) {
  const lines = [];
  for (const { key, list, label } of ITEMS) {
    const value = publisher[key];
    if (value === undefined) continue;
    const texts = key === 'address' ? value : [list ? value.join(', ') : value];
    for (const text of texts) lines.push(`<div data-item="${key}">${escapeHtml(label + text)}</div>`);
  }
  return lines.join('');
}

// The document title: the product's name, and the publisher's after it where
// the file names one.
export function documentTitle(publisher) {
  const company = (publisher.company ?? '').trim();
  return company ? `Vantiro · ${company}` : 'Vantiro';
}

// `file`: the publisher file; read anew for every page it transforms.
export function publisherInfo({ file }) {
  return {
    name: 'vantiro-publisher',
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        const publisher = readPublisher(readFileSync(file, 'utf8'), file);
        if (
          !html.includes('<!--impressum-->') ||
          !html.includes('alt="@publisher-name@"') ||
          !html.includes('<title>@title@</title>')
        ) {
          throw new Error('index.html: die Stellen für Impressum und Herausgeber fehlen');
        }
        return html
          .replace('<!--impressum-->', impressumHtml(publisher))
          .replace('alt="@publisher-name@"', `alt="${escapeHtml(publisher.company ?? '')}"`)
          .replace('<title>@title@</title>', `<title>${escapeHtml(documentTitle(publisher))}</title>`);
      },
    },
  };
}
