// Every character the page writes is drawn: a face of the page's own
// typeface claims (by its unicode-range) only characters its file has a glyph
// for, so that the others go to the system's fonts, and those have them.
import { describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as fontkit from 'fontkit';
import { parseAst } from 'vite';
import { fontFiles } from '../../build/shipped-assets.js';

const UI = fileURLToPath(new URL('../..', import.meta.url));

// The @font-face rules of a style sheet: family, weight, file and the claimed
// code points as [first, last] pairs (all of Unicode without a unicode-range).
export function fontFaces(css) {
  return [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map(([, body]) => {
    const value = (name) => body.match(new RegExp(`(?:^|;)\\s*${name}\\s*:\\s*([^;]+)`))?.[1].trim();
    const range = value('unicode-range');
    return {
      family: value('font-family').replace(/['"]/g, ''),
      weight: value('font-weight'),
      url: value('src').match(/url\(['"]?([^'")]+)/)[1],
      ranges: range
        ? range.split(',').map((part) => {
            const [first, last = first] = part.trim().replace(/^U\+/i, '').split('-');
            return [parseInt(first, 16), parseInt(last, 16)];
          })
        : [[0, 0x10ffff]],
    };
  });
}

const claims = (face, code) => face.ranges.some(([first, last]) => code >= first && code <= last);

function sourceFiles(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) return sourceFiles(path);
    return entry.name.endsWith('.js') ? [path] : [];
  });
}

// The strings of a module: its string literals and the fixed parts of its
// template literals.
function stringsOf(code) {
  const found = [];
  const visit = (node) => {
    if (!node || typeof node.type !== 'string') return;
    if (node.type === 'Literal' && typeof node.value === 'string') found.push(node.value);
    if (node.type === 'TemplateElement') found.push(node.value.cooked ?? node.value.raw);
    for (const value of Object.values(node)) {
      if (Array.isArray(value)) value.forEach(visit);
      else if (value && typeof value === 'object') visit(value);
    }
  };
  visit(parseAst(code));
  return found;
}

// The characters of the markup (texts and attribute values alike), of the
// publisher file that fills its Impressum and of every string of the page's
// modules.
function pageCharacters() {
  const texts = [readFileSync(join(UI, 'index.html'), 'utf8'), readFileSync(join(UI, 'publisher.json'), 'utf8')];
  for (const file of sourceFiles(join(UI, 'src'))) texts.push(...stringsOf(readFileSync(file, 'utf8')));
  return new Set([...texts.join('')].filter((ch) => ch >= ' '));
}

const drawnBlank = (ch) => /\s/u.test(ch) || ch === '\u200b';

function openFace(face) {
  const file = fontFiles().get(face.url.replace(/^\//, ''));
  if (!file) throw new Error(`${face.url}: kein ausgelieferter Schriftschnitt`);
  return fontkit.openSync(file);
}

// The file of the first system font that fontconfig gives for a family list.
function systemFont(families) {
  try {
    return execFileSync('fc-match', ['-f', '%{file}', families], { encoding: 'utf8' });
  } catch {
    return null;
  }
}

// A character the face claims must have a glyph with an outline (or be
// white space); one no face claims goes to the system's fonts.
export function undrawn(faces, characters) {
  const missing = [];
  const fallback = [];
  for (const face of faces) {
    for (const ch of characters) {
      const code = ch.codePointAt(0);
      if (!claims(face, code)) continue;
      const glyph = face.font.glyphForCodePoint(code);
      if (!face.font.hasGlyphForCodePoint(code) || (glyph.path.commands.length === 0 && !drawnBlank(ch))) {
        missing.push(`${ch} (U+${code.toString(16).toUpperCase()}) in ${face.url}`);
      }
    }
  }
  for (const ch of characters) {
    if (!faces.some((face) => claims(face, ch.codePointAt(0)))) fallback.push(ch);
  }
  return { missing, fallback };
}

describe('the page’s fonts', () => {
  const css = readFileSync(join(UI, 'src', 'style.css'), 'utf8');
  const faces = fontFaces(css).map((face) => ({ ...face, font: openFace(face) }));

  it('reads the faces of the style sheet and of a rule without unicode-range', () => {
    expect(faces.map((face) => [face.family, face.weight])).toEqual([400, 500, 600, 700].map((w) => ['Rajdhani', String(w)]));
    const [plain] = fontFaces("@font-face { font-family: 'X'; font-weight: 400; src: url('/fonts/x.woff2') format('woff2'); }");
    expect(plain.ranges).toEqual([[0, 0x10ffff]]);
    const [ranged] = fontFaces('@font-face { font-family: X; src: url(/x.woff2); unicode-range: U+0020-007E, U+2013; }');
    expect(ranged.ranges).toEqual([[0x20, 0x7e], [0x2013, 0x2013]]);
  });

  it('a face claims only characters its file has', () => {
    for (const face of faces) {
      const lacking = [];
      for (const [first, last] of face.ranges) {
        for (let code = first; code <= last && lacking.length < 5; code += 1) {
          if (!face.font.hasGlyphForCodePoint(code)) lacking.push(`U+${code.toString(16).toUpperCase()}`);
        }
      }
      expect(lacking, face.url).toEqual([]);
    }
  });

  it('a face without unicode-range is caught claiming the arrows it has no glyph for', () => {
    const [face] = fontFaces("@font-face { font-family: 'Rajdhani'; font-weight: 500; src: url('/fonts/rajdhani-500.woff2'); }");
    const { missing } = undrawn([{ ...face, font: openFace(face) }], new Set(['A', 'ß', '↓', '↑']));
    expect(missing).toEqual(['↓ (U+2193) in /fonts/rajdhani-500.woff2', '↑ (U+2191) in /fonts/rajdhani-500.woff2']);
  });

  it('every character the page writes is drawn by its typeface or by the system font after it', () => {
    const characters = pageCharacters();
    expect(characters).toContain('↓');
    const { missing, fallback } = undrawn(faces, characters);
    expect(missing).toEqual([]);
    const file = systemFont("'Segoe UI',system-ui,sans-serif");
    if (!file) return; // no fontconfig: nothing to compare with
    const system = fontkit.openSync(file);
    expect(fallback.filter((ch) => !system.hasGlyphForCodePoint(ch.codePointAt(0))), file).toEqual([]);
  });
});
