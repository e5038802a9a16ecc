// Loads the built page in headless Chromium, as the desktop shell would
// serve it, and walks through the frame, the plant dialog and a real VNC
// log-in. Screenshots go to test-artifacts/. Run after `npm run build`.
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import assert from 'node:assert/strict';
import { serveDist, startVncPeer } from './fixtures.mjs';
import { prepareShell } from './fake-shell.js';

const HERE = dirname(fileURLToPath(import.meta.url));
const UI_ROOT = join(HERE, '..', '..');
const DIST = join(HERE, '..', '..', '..', 'dist');
const ARTIFACTS = join(HERE, '..', '..', '..', 'test-artifacts');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const VNC_PASSWORD = 'geheim12';

const results = { passed: 0, failed: 0 };

async function check(name, body) {
  try {
    await body();
    results.passed += 1;
    console.log(`ok   ${name}`);
  } catch (error) {
    results.failed += 1;
    console.log(`FAIL ${name}\n     ${error.stack ?? error}`);
  }
}

async function openPage(browser, origin, config, { clock = false } = {}) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  if (clock) await page.clock.install();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    // websockify's close frame on "Trennen" is the test peer's, not the page's.
    if (message.type() === 'error' && !message.text().includes('broken close frame')) problems.push(`console: ${message.text()}`);
  });
  await page.addInitScript(prepareShell, config);
  await page.goto(`${origin}/`);
  await page.waitForSelector('#plant-list li');
  return { page, problems };
}

async function noProblems(page, problems) {
  const violations = await page.evaluate(() => window.__violations);
  assert.deepEqual(violations, [], 'policy violations');
  assert.deepEqual(problems, [], 'page errors');
}

async function demoScenario(browser, origin) {
  const { page, problems } = await openPage(browser, origin, { desktop: false });
  await check('demo: two plants, the first selected', async () => {
    assert.equal(await page.locator('#plant-list .plant').count(), 2);
    assert.equal(await page.textContent('#plant-count'), '2');
    assert.equal(await page.textContent('#plant-title'), 'Kraftwerk Standort 1');
    assert.equal(await page.textContent('#plant-avatar'), 'S1');
    assert.equal(await page.textContent('#empty-title'), 'Bereit zum Verbinden');
    assert.equal(await page.textContent('#empty-text'), 'Klicken Sie auf Verbinden, um „Visualisierung“ zu öffnen.');
    assert.deepEqual(await page.locator('.sub-item').allTextContents(), ['Visualisierung', 'Wehranlage']);
    assert.equal(await page.isHidden('#btn-import'), false);
    assert.equal(await page.isHidden('#view-tabs'), true);
  });
  await page.screenshot({ path: join(ARTIFACTS, 'demo-start.png') });

  await check('demo: connect reports the desktop-only command', async () => {
    await page.click('#btn-connect');
    await page.waitForSelector('#error:not([hidden])');
    assert.equal(await page.textContent('#error-text'), 'Nur in der Desktop-App verfügbar');
    assert.equal(await page.textContent('#conn-text'), 'Fehler');
    assert.equal(await page.getAttribute('#conn-chip', 'class'), 'chip err clickable');
  });

  await check('demo: search, count and Ctrl+F', async () => {
    await page.click('#plant-title');
    await page.keyboard.press('Control+f');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'plant-search');
    await page.keyboard.type('wehr');
    assert.equal(await page.textContent('#plant-count'), '1/2');
    await page.keyboard.press('Escape');
    assert.equal(await page.textContent('#plant-count'), '2');
    await page.fill('#plant-search', '192.168.20');
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent('#plant-title'), 'Kraftwerk Standort 2');
    assert.equal(await page.isHidden('#error'), true);
    await page.keyboard.press('Escape');
  });

  await check('demo: plant dialog shows the stored entries', async () => {
    await page.click('#plant-list .plant >> nth=0');
    await page.click('#btn-edit');
    await page.waitForSelector('#dlg[open]');
    assert.equal(await page.textContent('#dlg-title'), 'Kraftwerk bearbeiten');
    assert.equal(await page.textContent('#file-label'), '.conf-Datei auswählen');
    assert.deepEqual(await page.locator('#cam-list .pl-sub').allTextContents(), [
      'Mobotix · 192.168.10.60 · admin · Kennwort gespeichert',
      'Axis · 192.168.10.61 · root · Kennwort gespeichert',
    ]);
    await page.click('#visu-add');
    await page.fill('#visu-form [name=name]', 'Pegel');
    await page.fill('#visu-form [name=host]', '192.168.1');
    await page.click('#visu-form button[type=submit]');
    assert.equal(await page.textContent('#visu-error'), 'Bitte eine gültige IP-Adresse eintragen (z. B. 192.168.10.251).');
    await page.fill('#visu-form [name=host]', 'fe80::1');
    await page.click('#visu-form button[type=submit]');
    assert.equal(await page.isVisible('#dlg-visu'), false);
    assert.deepEqual(await page.locator('#visu-list .pl-name').allTextContents(), ['Wehranlage', 'Pegel']);
    await page.screenshot({ path: join(ARTIFACTS, 'demo-plant-dialog.png') });
    await page.click('#conf-details summary');
    await page.fill('#plant-form [name=wgConfig]', '  \n');
    await page.click('#plant-form button[type=submit]');
    await page.waitForSelector('#form-error:not([hidden])');
    assert.equal(await page.textContent('#form-error'), 'Bitte eine WireGuard-Konfiguration auswählen oder einfügen.');
    await page.fill('#plant-form [name=wgConfig]', '[Interface]\n');
    await page.click('#plant-form button[type=submit]');
    await page.waitForFunction(() => document.getElementById('form-error').textContent === 'Nur in der Desktop-App verfügbar');
    await page.click('#btn-cancel');
  });
  await check('demo: no script error and no policy violation', () => noProblems(page, problems));
  await page.close();
}

const DESKTOP_PLANT = {
  id: 'p1',
  name: 'Kraftwerk Testfeld',
  wgConfig: '[Interface]\nPrivateKey = x\n',
  vncHost: '127.0.0.1',
  vncPort: 5900,
  vncPassword: null,
  visus: [],
  cameras: [],
};

function haveTools(...tools) {
  return tools.every((tool) => ['/usr/bin', '/usr/local/bin'].some((folder) => existsSync(join(folder, tool))));
}

async function desktopScenario(browser, origin) {
  if (!haveTools('Xvnc', 'vncpasswd', 'websockify')) {
    console.log('skip desktop: Xvnc, vncpasswd oder websockify fehlt');
    return;
  }
  const vnc = await startVncPeer(VNC_PASSWORD);
  try {
    const { page, problems } = await openPage(browser, origin, { desktop: true, wsUrl: vnc.wsUrl, plants: [DESKTOP_PLANT] });
    await check('desktop: start-up asks list_plants, service_info, then the start-up file', async () => {
      await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'take_startup_file'));
      await page.waitForTimeout(200);
      const commands = await page.evaluate(() => window.__calls.map((call) => call.cmd));
      assert.deepEqual(commands, ['list_plants', 'service_info', 'plugin:event|listen', 'take_startup_file']);
    });
    await check('desktop: VNC log-in through noVNC with the prototype frozen', async () => {
      await page.click('#btn-connect');
      await page.waitForSelector('#dlg-pw[open]', { timeout: 15000 });
      assert.equal(await page.textContent('#pw-plant'), 'Kraftwerk Testfeld');
      assert.equal(await page.textContent('#busy-title'), 'Anmeldung …');
      await page.fill('#pw-form [name=pw]', VNC_PASSWORD);
      await page.check('#pw-form [name=save]');
      await page.click('#pw-form button[type=submit]');
      await page.waitForFunction(() => document.getElementById('conn-text').textContent.startsWith('Verbunden'), null, { timeout: 15000 });
      await page.waitForSelector('#screen canvas');
      assert.equal(await page.isHidden('#busy'), true);
      assert.equal(await page.textContent('#btn-connect .label'), 'Trennen');
      const saved = await page.evaluate(() => window.__calls.filter((call) => call.cmd === 'save_plant').map((call) => call.args.plant.vncPassword));
      assert.deepEqual(saved, [VNC_PASSWORD]);
    });
    await check('desktop: status poll shows the traffic', async () => {
      await page.waitForFunction(() => document.getElementById('conn-text').textContent.includes('MB'), null, { timeout: 8000 });
      assert.equal(await page.textContent('#conn-text'), 'Verbunden · ↓ 1.5 MB  ↑ 1.0 MB');
      assert.equal(await page.getAttribute('#conn-chip', 'title'), 'Diagnose-Protokoll: /tmp/vnc-diagnose.log');
    });
    await page.waitForTimeout(500);
    await page.screenshot({ path: join(ARTIFACTS, 'desktop-vnc.png') });
    await check('desktop: Trennen ends the session', async () => {
      await page.click('#btn-connect');
      await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Nicht verbunden');
      assert.equal(await page.evaluate(() => window.__calls.at(-1).cmd), 'disconnect');
      assert.equal(await page.textContent('#empty-title'), 'Bereit zum Verbinden');
      assert.equal(await page.isHidden('#error'), true);
    });
    await check('desktop: delete waits for the asynchronous confirm', async () => {
      await page.click('#btn-edit');
      await page.click('#btn-delete');
      await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'confirm'));
      await page.waitForTimeout(200);
      assert.equal(await page.isVisible('#dlg'), true);
      assert.equal(await page.evaluate(() => window.__calls.some((call) => call.cmd === 'delete_plant')), false);
      await page.evaluate(() => {
        window.__confirmAnswer.next = true;
      });
      await page.click('#btn-delete');
      await page.waitForFunction(() => !document.getElementById('dlg').open);
      assert.equal(await page.textContent('#empty-title'), 'Willkommen bei Vantiro');
      assert.equal(await page.isVisible('#empty-add'), true);
      assert.equal(await page.isHidden('#plant-bar'), true);
      assert.equal(await page.textContent('#plant-list'), 'Noch kein Kraftwerk angelegt.');
    });
    await page.screenshot({ path: join(ARTIFACTS, 'desktop-empty.png') });
    await check('desktop: no script error and no policy violation', () => noProblems(page, problems));
    await page.close();
    await sessionEndScenario(browser, origin, vnc);
  } finally {
    vnc.stop();
  }
}

// The two ends of a session that the page itself notices: a cancelled
// log-in, and a status answer that says the tunnel is gone.
async function sessionEndScenario(browser, origin, vnc) {
  const { page, problems } = await openPage(browser, origin, {
    desktop: true,
    wsUrl: vnc.wsUrl,
    plants: [DESKTOP_PLANT],
    status: { connected: false, error: null },
  });
  const lastCall = () => page.evaluate(() => window.__calls.at(-1).cmd);
  await check('session end: a cancelled log-in closes the visualisation without a message', async () => {
    await page.click('#btn-connect');
    await page.waitForSelector('#dlg-pw[open]', { timeout: 15000 });
    assert.equal(await page.textContent('#conn-text'), 'Kennwort erforderlich');
    await page.click('#pw-cancel');
    await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Nicht verbunden');
    assert.equal(await lastCall(), 'disconnect');
    assert.equal(await page.isHidden('#busy'), true);
    assert.equal(await page.isHidden('#error'), true);
    assert.equal(await page.textContent('#btn-connect .label'), 'Verbinden');
  });
  await check('session end: a lost tunnel ends the session and says so', async () => {
    await page.click('#btn-connect');
    await page.waitForSelector('#dlg-pw[open]', { timeout: 15000 });
    await page.fill('#pw-form [name=pw]', VNC_PASSWORD);
    await page.click('#pw-form button[type=submit]');
    await page.waitForSelector('#screen canvas', { timeout: 15000 });
    await page.waitForSelector('#error:not([hidden])', { timeout: 8000 });
    assert.equal(await page.textContent('#error-text'), 'Der VPN-Tunnel wurde getrennt.');
    assert.equal(await page.textContent('#conn-text'), 'Fehler');
    assert.equal(await page.getAttribute('#conn-chip', 'class'), 'chip err clickable');
    assert.equal(await page.getAttribute('#conn-chip', 'title'), 'Der VPN-Tunnel wurde getrennt.\n(Klicken zum Anzeigen)');
    assert.equal(await lastCall(), 'disconnect');
    assert.equal(await page.textContent('#btn-connect .label'), 'Verbinden');
    assert.equal(await page.textContent('#empty-title'), 'Bereit zum Verbinden');
    assert.equal(await page.locator('#screen canvas').count(), 0);
  });
  await check('session end: no script error and no policy violation', () => noProblems(page, problems));
  await page.close();
}

const IMPORT_ROWS = [
  { index: 0, name: 'Kraftwerk Nord', vncHost: '10.0.0.1', vncPort: 5900, hasPassword: true, cameras: 1, visus: 0, conflict: false, error: null },
  { index: 1, name: 'Kraftwerk Testfeld', vncHost: '10.0.0.2', vncPort: 5901, hasPassword: false, cameras: 0, visus: 2, conflict: true, error: null },
  { index: 2, name: 'Kaputt', vncHost: 'x', vncPort: 5900, hasPassword: false, cameras: 0, visus: 0, conflict: false, error: "'x' ist keine gültige IP-Adresse" },
];

// The export and import dialogs in a build with their switch on.
async function transferScenario(browser, origin) {
  const { page, problems } = await openPage(browser, origin, { desktop: true, wsUrl: 'ws://127.0.0.1:9/none', plants: [DESKTOP_PLANT], importRows: IMPORT_ROWS });
  const calls = (cmd) => page.evaluate((name) => window.__calls.filter((call) => call.cmd === name).map((call) => call.args), cmd);
  await check('transfer: start-up subscribes to open-import, then asks for the start-up file', async () => {
    await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'take_startup_file'));
    const commands = await page.evaluate(() => window.__calls.map((call) => call.cmd));
    assert.deepEqual(commands, ['list_plants', 'service_info', 'plugin:event|listen', 'take_startup_file']);
    assert.deepEqual(await calls('plugin:event|listen'), [{ event: 'open-import', handler: 1 }]);
  });
  await check('transfer: export checks the passwords and writes to the chosen path', async () => {
    await page.click('#btn-export');
    await page.waitForSelector('#dlg-export[open]');
    assert.deepEqual(await page.locator('#export-list .pl-sub').allTextContents(), ['VNC 127.0.0.1:5900']);
    await page.fill('#export-form [name=pw]', 'langespasswort');
    await page.fill('#export-form [name=pw2]', 'anderes123');
    await page.click('#export-ok');
    assert.equal(await page.textContent('#export-error'), 'Die beiden Passwörter stimmen nicht überein.');
    await page.click('#export-none');
    await page.fill('#export-form [name=pw2]', 'langespasswort');
    await page.click('#export-ok');
    assert.equal(await page.textContent('#export-error'), 'Bitte mindestens ein Kraftwerk auswählen.');
    await page.click('#export-list .pl-name');
    await page.screenshot({ path: join(ARTIFACTS, 'transfer-export.png') });
    await page.click('#export-ok');
    await page.waitForSelector('#dlg-export', { state: 'hidden' });
    assert.equal(await page.textContent('#error-text'), '1 Kraftwerk exportiert: /home/nutzer/Kraftwerk Testfeld.vantiro\nDas Passwort bitte getrennt von der Datei weitergeben.');
    assert.deepEqual(await calls('export_plants'), [{ ids: ['p1'], includePasswords: false, password: 'langespasswort', path: '/home/nutzer/Kraftwerk Testfeld.vantiro' }]);
  });
  await check('transfer: import from an open-import event with choices per plant', async () => {
    await page.evaluate(() => window.__vantiroEvent('open-import', JSON.stringify('/tmp/Übergabe.vantiro')));
    await page.waitForSelector('#dlg-import[open]');
    assert.equal(await page.textContent('#import-file'), 'Übergabe.vantiro');
    await page.click('#import-ok');
    assert.equal(await page.textContent('#import-error'), 'Bitte das Passwort der Exportdatei eingeben.');
    await page.fill('#import-form [name=pw]', 'falsch');
    await page.click('#import-ok');
    await page.waitForFunction(() => document.getElementById('import-error').textContent.startsWith('Falsches Passwort'));
    assert.equal(await page.textContent('#import-ok'), 'Weiter');
    await page.fill('#import-form [name=pw]', 'richtig1');
    await page.click('#import-ok');
    await page.waitForSelector('#import-step-pick:not([hidden])');
    assert.equal(await page.textContent('#import-ok'), 'Importieren');
    assert.deepEqual(await page.locator('#import-list .pl-sub').allTextContents(), [
      'VNC 10.0.0.1:5900 · 1 Kamera · mit Kennwörtern',
      'VNC 10.0.0.2:5901 · +2 Visualisierungen',
      'VNC x:5900',
    ]);
    assert.equal(await page.textContent('#import-list .pl-err'), "Wird nicht importiert: 'x' ist keine gültige IP-Adresse");
    assert.equal(await page.isDisabled('#import-list li.invalid input[type=checkbox]'), true);
    assert.equal(await page.inputValue('#import-list select'), 'replace');
    await page.screenshot({ path: join(ARTIFACTS, 'transfer-import.png') });
    await page.selectOption('#import-list select', 'keep');
    await page.click('#import-ok');
    await page.waitForSelector('#dlg-import', { state: 'hidden' });
    assert.deepEqual((await calls('import_apply')).at(-1), { choices: [{ index: 0, action: 'keep' }, { index: 1, action: 'keep' }, { index: 2, action: 'skip' }] });
    assert.equal(await page.textContent('#error-text'), 'Import abgeschlossen: 2 neu angelegt, 1 übersprungen.');
    assert.equal(await page.textContent('#plant-count'), '3');
  });
  await check('transfer: a second file discards the first, Escape discards too', async () => {
    await page.evaluate(() => window.__vantiroEvent('open-import', '"/tmp/eins.vantiro"'));
    await page.waitForSelector('#dlg-import[open]');
    await page.evaluate(() => window.__vantiroEvent('open-import', '"C:\\\\Daten\\\\zwei.vantiro"'));
    await page.waitForFunction(() => document.getElementById('import-file').textContent === 'zwei.vantiro');
    assert.equal(await page.isVisible('#dlg-import'), true);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#dlg-import', { state: 'hidden' });
    const discards = (await calls('import_apply')).filter((args) => args.choices === null);
    assert.equal(discards.length, 2);
  });
  await check('transfer: no script error and no policy violation', () => noProblems(page, problems));
  await page.close();
}

const UPDATE = { version: '1.3.5', currentVersion: '1.3.4', date: '2026-12-01T10:00:00Z', body: '  Fehler behoben\nZweite Zeile  ' };
const DOWNLOAD_EVENTS = [
  { event: 'Started', data: { contentLength: 300 } },
  { event: 'Progress', data: { chunkLength: 100 } },
  { event: 'Progress', data: { chunkLength: 101 } },
  { event: 'Finished' },
];

// The scheduled checks on the page's own clock, the update dialog, the info
// and the licence dialog.
async function updateScenario(browser, origin) {
  const config = { desktop: true, wsUrl: 'ws://127.0.0.1:9/none', plants: [DESKTOP_PLANT], update: UPDATE, downloadEvents: DOWNLOAD_EVENTS };
  const { page, problems } = await openPage(browser, origin, config, { clock: true });
  const calls = (cmd) => page.evaluate((name) => window.__calls.filter((call) => call.cmd === name).map((call) => call.args), cmd);
  let noticeFetches = 0;
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/THIRD-PARTY-NOTICES.txt') noticeFetches += 1;
  });
  await check('updates: the first check comes after 8 s and opens the dialog by itself', async () => {
    await page.clock.runFor(7900);
    assert.deepEqual(await calls('plugin:updater|check'), []);
    await page.clock.runFor(200);
    await page.waitForSelector('#dlg-update[open]');
    assert.deepEqual(await calls('plugin:updater|check'), [{ timeout: 4000 }]);
    assert.equal(await page.isVisible('#btn-update'), true);
    assert.equal(await page.textContent('#update-chip-text'), 'Update 1.3.5');
    assert.equal(await page.textContent('#update-version'), '1.3.5');
    assert.equal(await page.textContent('#update-current'), '1.3.4');
    assert.equal(await page.textContent('#update-notes'), 'Fehler behoben\nZweite Zeile');
    assert.equal(await page.isVisible('#update-progress'), false);
  });
  await check('updates: after „Später“ the next check of the same version only shows the chip', async () => {
    await page.click('#update-later');
    await page.waitForSelector('#dlg-update', { state: 'hidden' });
    await page.clock.fastForward(21600000);
    await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'plugin:updater|check').length === 2);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    assert.equal(await page.isVisible('#dlg-update'), false);
    assert.equal(await page.isVisible('#btn-update'), true);
  });
  await check('updates: a failed install shows the reason and the dialog can be used again', async () => {
    await page.evaluate(() => {
      window.__updateFailure.text = 'kann nicht in /opt/vantiro schreiben: Permission denied (os error 13)';
    });
    await page.click('#btn-update');
    await page.waitForSelector('#dlg-update[open]');
    await page.click('#update-now');
    await page.waitForSelector('#update-error:not([hidden])');
    assert.equal(await page.textContent('#update-error'), 'Update fehlgeschlagen: kann nicht in /opt/vantiro schreiben: Permission denied (os error 13)');
    assert.equal(await page.isDisabled('#update-now'), false);
    assert.equal(await page.isDisabled('#update-later'), false);
    assert.equal(await page.isVisible('#update-progress'), false);
    assert.equal(await page.isVisible('#update-status'), false);
    assert.deepEqual(await calls('plugin:process|restart'), []);
  });
  await check('updates: install counts the progress, then restarts', async () => {
    await page.evaluate(() => {
      window.__updateFailure.text = null;
    });
    await page.click('#update-now');
    await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'plugin:process|restart'));
    assert.equal(await page.evaluate(() => document.getElementById('update-bar').style.width), '100%');
    assert.equal(await page.textContent('#update-status'), 'Installiere – Vantiro startet gleich neu …');
    const order = await page.evaluate(() => window.__calls.map((call) => call.cmd).filter((cmd) => /updater|process|download/.test(cmd) || cmd === 'plugin:event|listen'));
    assert.deepEqual(order.slice(-3), ['plugin:event|listen', 'plugin:updater|download_and_install', 'plugin:process|restart']);
    assert.equal(await page.isDisabled('#update-now'), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#dlg-update'), true);
  });
  await page.close();

  const second = await openPage(browser, origin, { ...config, update: null }, { clock: true });
  const info = second.page;
  second.page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/THIRD-PARTY-NOTICES.txt') noticeFetches += 1;
  });
  await check('info: the version row checks on request', async () => {
    await info.click('#btn-info');
    await info.waitForSelector('#dlg-info[open]');
    assert.equal(await info.textContent('#info-version'), '1.3.4');
    assert.equal(await info.textContent('#app-version'), 'v1.3.4');
    assert.equal(await info.textContent('#vr-state'), '');
    assert.equal(await info.textContent('#vr-btn'), 'Nach Updates suchen');
    await info.click('#vr-btn');
    await info.waitForFunction(() => document.getElementById('vr-state').textContent === '· aktuell');
    assert.equal(await info.isVisible('#dlg-update'), false);
  });
  await check('licences: the notices are fetched once and kept', async () => {
    await info.click('#btn-licenses');
    await info.waitForFunction(() => document.getElementById('licenses-text').textContent.startsWith('Vantiro 1.3.4 – Lizenz'));
    const text = await info.textContent('#licenses-text');
    assert.match(text, /Teil 2: In das Programm übersetzte Bibliotheken/);
    await info.click('#licenses-form button[type=submit]');
    await info.waitForSelector('#dlg-licenses', { state: 'hidden' });
    await info.click('#btn-licenses');
    await info.waitForSelector('#dlg-licenses[open]');
    assert.equal(noticeFetches, 1);
  });
  await check('updates: no script error and no policy violation', async () => {
    await noProblems(info, second.problems);
    assert.deepEqual(problems, []);
  });
  await info.close();
}

async function buildWithFeatures(features) {
  const outDir = mkdtempSync(join(tmpdir(), 'vantiro-dist-'));
  process.env.VITE_VANTIRO_FEATURES = features;
  try {
    await build({ root: UI_ROOT, logLevel: 'error', build: { outDir, emptyOutDir: true } });
  } finally {
    delete process.env.VITE_VANTIRO_FEATURES;
  }
  return outDir;
}

async function main() {
  if (!existsSync(join(DIST, 'index.html'))) throw new Error('dist/ fehlt: erst `npm run build`');
  if (!existsSync(CHROMIUM)) {
    console.log(`skip: kein Chromium unter ${CHROMIUM}`);
    return;
  }
  mkdirSync(ARTIFACTS, { recursive: true });
  const { server, port } = await serveDist(DIST);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  const featureDist = await buildWithFeatures('transfer');
  const featureSite = await serveDist(featureDist);
  try {
    await demoScenario(browser, `http://127.0.0.1:${port}`);
    await desktopScenario(browser, `http://127.0.0.1:${port}`);
    await transferScenario(browser, `http://127.0.0.1:${featureSite.port}`);
    await updateScenario(browser, `http://127.0.0.1:${port}`);
  } finally {
    await browser.close();
    server.close();
    featureSite.server.close();
    rmSync(featureDist, { recursive: true, force: true });
  }
  console.log(`${results.passed} passed, ${results.failed} failed`);
  if (results.failed > 0) process.exitCode = 1;
}

await main();
