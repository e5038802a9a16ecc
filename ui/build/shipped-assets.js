// Vite plugin for the files beside the bundle: the typeface's WOFF2 files
// and licence, copied from its npm package, and the licence notices, made
// from the licence files of the packages that the bundle really contains.
import { readFileSync, existsSync, readdirSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI_ROOT = dirname(dirname(fileURLToPath(import.meta.url)));
const NODE_MODULES = join(UI_ROOT, 'node_modules');
const FONT_PACKAGE = join(NODE_MODULES, '@fontsource', 'rajdhani');
const FONT_WEIGHTS = [400, 500, 600, 700];
const LICENCE_FILE = /^(licen[cs]e|copying|notice|authors)(\.[a-z0-9.-]+)?$/i;

// The typeface's files beside the bundle: path under dist/ -> source file.
export function fontFiles() {
  const files = new Map();
  for (const weight of FONT_WEIGHTS) {
    files.set(`fonts/rajdhani-${weight}.woff2`, join(FONT_PACKAGE, 'files', `rajdhani-latin-${weight}-normal.woff2`));
  }
  files.set('fonts/OFL.txt', join(FONT_PACKAGE, 'LICENSE'));
  return files;
}

// The package folder of a module path inside node_modules, or null.
function packageRootOf(file) {
  const rel = relative(NODE_MODULES, file);
  if (rel.startsWith('..') || rel === '') return null;
  const parts = rel.split(sep);
  const length = parts[0].startsWith('@') ? 2 : 1;
  return join(NODE_MODULES, ...parts.slice(0, length));
}

function licenceFilesIn(folder) {
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((name) => LICENCE_FILE.test(name))
    .sort()
    .map((name) => join(folder, name));
}

// Licence files of a package: its own, those in docs/, and those of every
// folder between a shipped module and the package root (vendored code).
function licenceFilesOf(root, modules) {
  const found = new Set([...licenceFilesIn(root), ...licenceFilesIn(join(root, 'docs'))]);
  for (const file of modules) {
    for (let folder = dirname(file); folder.startsWith(root) && folder !== root; folder = dirname(folder)) {
      for (const licence of licenceFilesIn(folder)) found.add(licence);
    }
  }
  return [...found];
}

function packageSection(root, modules) {
  const meta = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
  const repository = typeof meta.repository === 'string' ? meta.repository : meta.repository?.url;
  const source = meta.homepage || repository || `https://www.npmjs.com/package/${meta.name}`;
  const lines = [
    `${meta.name} ${meta.version}`,
    `Lizenz: ${meta.license ?? 'siehe unten'}`,
    `Quelle: ${source}`,
    '',
  ];
  for (const file of licenceFilesOf(root, modules)) {
    lines.push(`--- ${relative(root, file).split(sep).join('/')} ---`, '', readFileSync(file, 'utf8').trimEnd(), '');
  }
  return lines.join('\n');
}

const REPO_ROOT = dirname(UI_ROOT);
const LICENCES = join(UI_ROOT, 'build', 'licences');

// A version macro's value in a header of the build host, so the notices name
// what the program was really built with.
function headerDefine(file, name) {
  const match = readFileSync(file, 'utf8').match(new RegExp(`#define\\s+${name}\\s+"?([0-9_]+)"?`));
  if (!match) throw new Error(`${name} fehlt in ${file}`);
  return match[1];
}

// The libraries whose code is compiled into the executable. Libraries that
// the program loads from the system at run time (GTK, WebKitGTK, OpenSSL,
// libsodium and others) are not part of it and are listed after them.
function compiledLibraries() {
  const lwipInit = join(REPO_ROOT, 'third_party', 'lwip-src', 'src', 'include', 'lwip', 'init.h');
  const lwipVersion = ['MAJOR', 'MINOR', 'REVISION'].map((part) => headerDefine(lwipInit, `LWIP_VERSION_${part}`)).join('.');
  const boost = headerDefine('/usr/include/boost/version.hpp', 'BOOST_VERSION');
  const boostVersion = `${Math.floor(boost / 100000)}.${Math.floor(boost / 100) % 1000}.${boost % 100}`;
  const jsonMacros = '/usr/include/nlohmann/detail/abi_macros.hpp';
  const jsonVersion = ['MAJOR', 'MINOR', 'PATCH'].map((part) => headerDefine(jsonMacros, `NLOHMANN_JSON_VERSION_${part}`)).join('.');
  const spdlogVersion = ['MAJOR', 'MINOR', 'PATCH'].map((part) => headerDefine('/usr/include/spdlog/version.h', `SPDLOG_VER_${part}`)).join('.');
  const fmt = Number(headerDefine('/usr/include/fmt/core.h', 'FMT_VERSION'));
  const fmtVersion = `${Math.floor(fmt / 10000)}.${Math.floor(fmt / 100) % 100}.${fmt % 100}`;
  return [
    {
      name: `lwIP ${lwipVersion}`,
      licence: 'BSD-3-Clause',
      source: 'https://savannah.nongnu.org/projects/lwip/',
      text: join(REPO_ROOT, 'third_party', 'lwip-src', 'COPYING'),
    },
    {
      name: `Boost ${boostVersion} (Asio, Beast)`,
      licence: 'BSL-1.0',
      source: 'https://www.boost.org/',
      text: join(LICENCES, 'BSL-1.0.txt'),
    },
    {
      name: `nlohmann/json ${jsonVersion}`,
      licence: 'MIT',
      source: 'https://github.com/nlohmann/json',
      text: join(LICENCES, 'MIT-nlohmann-json.txt'),
    },
    // Their templates and inline functions are compiled into the program;
    // the rest of them is the system's shared library (below).
    {
      name: `spdlog ${spdlogVersion}`,
      licence: 'MIT',
      source: 'https://github.com/gabime/spdlog',
      text: join(LICENCES, 'MIT-spdlog.txt'),
    },
    {
      name: `{fmt} ${fmtVersion}`,
      licence: 'MIT (mit der Ausnahme für eingebettete Teile)',
      source: 'https://github.com/fmtlib/fmt',
      text: join(LICENCES, 'MIT-fmt.txt'),
    },
  ];
}

function librarySection() {
  const sections = compiledLibraries().map((library) =>
    [`${library.name}`, `Lizenz: ${library.licence}`, `Quelle: ${library.source}`, '', readFileSync(library.text, 'utf8').trimEnd(), ''].join('\n'),
  );
  sections.push(
    [
      'Zur Laufzeit nutzt das Programm außerdem Bibliotheken des Systems, die nicht mit ihm',
      'ausgeliefert werden: GTK 3 und WebKitGTK (die Desktop-Shell), OpenSSL, libsodium,',
      'libargon2, Brotli sowie libspdlog und libfmt, die Bibliotheken zu spdlog und {fmt} oben.',
      'Ihre Lizenzen liegen unter /usr/share/doc.',
      '',
    ].join('\n'),
  );
  return sections.join('\n');
}

// Vite's own helpers that it writes into the bundle (its virtual modules
// "\0vite/…", such as the module-preload polyfill and helper), under the
// licence of Vite itself: the first part of its LICENSE.md, before the
// licences of the packages Vite bundles into itself.
const VITE_PACKAGE = join(NODE_MODULES, 'vite');

function viteHelperSection(helpers) {
  const meta = JSON.parse(readFileSync(join(VITE_PACKAGE, 'package.json'), 'utf8'));
  const licence = readFileSync(join(VITE_PACKAGE, 'LICENSE.md'), 'utf8');
  const own = licence.split(/^# Licenses of bundled dependencies/m)[0].replace(/^# Vite core license\s*/, '').trimEnd();
  if (!own.includes('MIT License') || !own.includes('Permission is hereby granted')) {
    throw new Error(`${join(VITE_PACKAGE, 'LICENSE.md')}: Vites eigene Lizenz nicht gefunden`);
  }
  return [
    `${meta.name} ${meta.version} (Hilfscode im Bündel: ${helpers.join(', ')})`,
    `Lizenz: ${meta.license}`,
    `Quelle: ${meta.homepage}`,
    '',
    '--- LICENSE.md (Vite core license) ---',
    '',
    own,
    '',
  ].join('\n');
}

function rule(title) {
  return `${'='.repeat(78)}\n${title}\n${'='.repeat(78)}\n`;
}

// `viteHelpers`: the names of Vite's helpers in the bundle, in order.
export function noticesText(product, version, scriptPackages, viteHelpers = []) {
  const head = [
    `${product} ${version} – Lizenz- und Urheberrechtshinweise`,
    '',
    `${product} enthält Fremdkomponenten. Ihre Lizenzen sind unten vollständig wiedergegeben.`,
    'Keine der Komponenten steht unter einer Copyleft-Lizenz wie der GPL.',
    'Der Quelltext der Komponenten unter der Mozilla Public License 2.0, darunter noVNC,',
    'ist unter der jeweils genannten Quelle erhältlich.',
    '„WireGuard“ ist eine eingetragene Marke von Jason A. Donenfeld.',
    '',
  ].join('\n');
  const scripts = [...scriptPackages.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([root, modules]) => packageSection(root, modules));
  if (viteHelpers.length > 0) scripts.push(viteHelperSection(viteHelpers));
  return [
    head,
    rule('Teil 1: Skriptpakete des Fensters'),
    ...scripts,
    rule('Teil 2: In das Programm übersetzte Bibliotheken'),
    librarySection(),
    rule('Teil 3: Schriftart'),
    packageSection(FONT_PACKAGE, []),
    rule('Teil 4: Netzwerktreiber'),
    [
      'Der VPN-Modus nutzt den TUN-Treiber des Linux-Kernels (/dev/net/tun). Er ist Teil des',
      'Betriebssystems und wird nicht mit dem Programm ausgeliefert.',
      '',
    ].join('\n'),
  ].join('\n');
}

export function shippedAssets({ product, version }) {
  const fonts = fontFiles();
  return {
    name: 'vantiro-shipped-assets',
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const path = (request.url ?? '').split('?')[0].replace(/^\//, '');
        const file = fonts.get(path);
        if (!file) return next();
        response.setHeader('Content-Type', path.endsWith('.txt') ? 'text/plain; charset=utf-8' : 'font/woff2');
        response.end(readFileSync(file));
      });
    },
    generateBundle(_options, bundle) {
      for (const [fileName, file] of fonts) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(file) });
      }
      const scriptPackages = new Map();
      const viteHelpers = new Set();
      for (const output of Object.values(bundle)) {
        if (output.type !== 'chunk') continue;
        for (const [id, info] of Object.entries(output.modules)) {
          if (info.renderedLength === 0) continue;
          if (id.startsWith('\0vite/')) {
            viteHelpers.add(id.slice('\0vite/'.length).replace(/\.js$/, ''));
            continue;
          }
          const file = id.split('?')[0];
          const root = packageRootOf(file);
          if (!root) continue;
          if (!scriptPackages.has(root)) scriptPackages.set(root, []);
          scriptPackages.get(root).push(file);
        }
      }
      this.emitFile({
        type: 'asset',
        fileName: 'THIRD-PARTY-NOTICES.txt',
        source: noticesText(product, version, scriptPackages, [...viteHelpers].sort()),
      });
    },
  };
}
