// Loads the built page in headless Chromium, as the desktop shell would
// serve it, and walks through the frame, the plant dialog and a real VNC
// log-in. Screenshots go to test-artifacts/. Run after `npm run build`.
import { chromium } from 'playwright-core';
import { build } from 'vite';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import assert from 'node:assert/strict';
import { serveDist, startCameraProxy, startVncPeer } from './fixtures.mjs';
import { prepareShell } from './fake-shell.js';
import { impressumHtml, readPublisher } from '../../build/publisher.js';

const HERE = dirname(fileURLToPath(import.meta.url));
const UI_ROOT = join(HERE, '..', '..');
const DIST = process.env.VTR_DIST || join(HERE, '..', '..', '..', 'dist');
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

// `quietUrl`: failed loads of addresses that begin with it are expected.
// `clock`: the page runs on Playwright's clock; 'paused' stops it from the
// first moment, so that the page's timers run only when the test moves it on
// and a slow load cannot carry a timer past its due time.
async function openPage(browser, origin, config, { clock = false, quietUrl = null } = {}) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  if (clock) {
    const start = new Date('2026-12-01T09:00:00Z');
    await page.clock.install({ time: start });
    if (clock === 'paused') await page.clock.pauseAt(new Date(start.getTime() + 1));
  }
  const problems = [];
  page.on('pageerror', (error) => problems.push(`pageerror: ${error.message}`));
  page.on('console', (message) => {
    // websockify's close frame on "Trennen" is the test peer's, not the page's.
    if (message.type() !== 'error' || message.text().includes('broken close frame')) return;
    if (quietUrl !== null && message.location().url.startsWith(quietUrl)) return;
    problems.push(`console: ${message.text()}`);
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
    assert.deepEqual(await page.locator('.sub-item').allTextContents(), ['Visualisierung', 'Wehranlage', 'Alle Kameras', 'Rechen', 'Turbinenhaus']);
    assert.equal(await page.isHidden('#btn-import'), false);
    assert.equal(await page.isHidden('#view-tabs'), false);
    assert.equal(await page.textContent('#tab-cams-count'), '2');
  });
  await page.screenshot({ path: join(ARTIFACTS, 'demo-start.png') });

  await check('demo: connect reports the desktop-only command', async () => {
    await page.click('#btn-connect');
    await page.waitForSelector('#error:not([hidden])');
    assert.equal(await page.textContent('#error-text'), 'Nur in der Desktop-App verfügbar');
    assert.equal(await page.textContent('#conn-text'), 'Fehler');
    assert.equal(await page.getAttribute('#conn-chip', 'class'), 'chip err clickable');
  });

  await check('demo: the cameras report the desktop-only command and stay closed', async () => {
    await page.click('#error-close');
    await page.click('#tab-cams');
    await page.waitForSelector('#error:not([hidden])');
    assert.equal(await page.textContent('#error-text'), 'Nur in der Desktop-App verfügbar');
    assert.equal(await page.textContent('#empty-title'), 'Kameras');
    assert.equal(await page.isHidden('#cams'), true);
    await page.click('#tab-vnc');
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
  const { page, problems } = await openPage(browser, origin, config, { clock: 'paused' });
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
    await page.clock.resume();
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
  await check('info: the Impressum has a line for each item of the tree’s publisher file', async () => {
    const publisher = readPublisher(readFileSync(join(UI_ROOT, 'publisher.json'), 'utf8'));
    assert.equal(await info.innerHTML('#impressum'), impressumHtml(publisher));
    assert.equal(await info.getAttribute('img.logo', 'alt'), publisher.company ?? '');
  });
  await check('licences: the notices are fetched once and kept', async () => {
    await info.click('#btn-licenses');
    await info.waitForFunction(() => document.getElementById('licenses-text').textContent.startsWith('Vantiro 1.3.4 – Lizenz'));
    const text = await info.textContent('#licenses-text');
    assert.match(text, /Teil 2: In das Programm übersetzte Bibliotheken/);
    // Header code compiled in, and the helpers Vite writes into the bundle.
    for (const [entry, licence] of [
      [/^spdlog \d+\.\d+\.\d+\nLizenz: MIT\n/m, 'Copyright (c) 2014-2016 Gabi Melman'],
      [/^\{fmt\} \d+\.\d+\.\d+\nLizenz: MIT/m, 'Copyright (c) 2012-2020 Victor Zverovich'],
      [/^vite \d+\.\d+\.\d+ \(Hilfscode im Bündel: modulepreload-polyfill, preload-helper\)\nLizenz: MIT\n/m, 'Copyright (c) 2019-present, VoidZero Inc. and Vite contributors'],
    ]) {
      assert.match(text, entry);
      assert.ok(text.slice(text.search(entry)).includes(licence), `${entry}: ${licence}`);
    }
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

// The Impressum of a build whose publisher file is tests/browser/publisher.json:
// every item it has, one line each, and none for its empty VAT number.
async function publisherScenario(browser, origin) {
  const { page, problems } = await openPage(browser, origin, { desktop: false });
  await check('publisher: the Impressum lays out the file’s items and leaves the empty one out', async () => {
    await page.click('#btn-info');
    await page.waitForSelector('#dlg-info[open]');
    const lines = await page.locator('#impressum > div').evaluateAll((divs) => divs.map((d) => [d.dataset.item, d.textContent]));
    assert.deepEqual(lines, [
      ['company', 'Muster Kraftwerkstechnik GmbH'],
      ['address', 'Am Wehr 3'],
      ['address', '12345 Musterstadt'],
      ['phone', 'Telefon: +49 30 1234567-0'],
      ['email', 'E-Mail: info@example.com'],
      ['web', 'Web: www.example.com'],
      ['managingDirectors', 'Geschäftsführung: Erika Muster, Jörg Beispiel'],
      ['memberships', 'Mitgliedschaften: Verband der Kleinwasserkraft e. V.'],
    ]);
    const box = await page.locator('#impressum > div >> nth=1').boundingBox();
    const next = await page.locator('#impressum > div >> nth=2').boundingBox();
    assert.ok(next.y >= box.y + box.height - 1, 'one line below the other');
    assert.equal(await page.getAttribute('img.logo', 'alt'), 'Muster Kraftwerkstechnik GmbH');
    assert.equal(await page.title(), 'Vantiro · Muster Kraftwerkstechnik GmbH');
  });
  await page.screenshot({ path: join(ARTIFACTS, 'info-impressum.png') });
  await check('publisher: no script error and no policy violation', () => noProblems(page, problems));
  await page.close();
}

const CAMERA_PLANT = {
  ...DESKTOP_PLANT,
  id: 'p2',
  name: 'Kraftwerk Kamera',
  cameras: [
    { id: 'c1', name: 'Rechen', vendor: 'axis', host: '192.168.10.60', port: 80, username: 'root', hasPassword: true, path: null },
    { id: 'c2', name: 'Turbinenhaus', vendor: 'reolink', host: '192.168.10.61', port: 80, username: 'admin', hasPassword: true, path: null },
    { id: 'c3', name: 'Einlauf', vendor: 'mobotix', host: '192.168.10.62', port: 80, username: '', hasPassword: false, path: null },
    { id: 'c4', name: 'Silo', vendor: 'axis', host: '192.168.10.63', port: 80, username: '', hasPassword: false, path: null },
  ],
};
const ONE_CAMERA_PLANT = {
  ...DESKTOP_PLANT,
  id: 'p3',
  name: 'Kraftwerk Klein',
  cameras: [{ id: 'k1', name: 'Hof', vendor: 'other', host: '10.1.1.5', port: 80, username: '', hasPassword: false, path: '/bild.jpg' }],
};

// The camera views against a picture server that answers like the proxy.
async function cameraScenario(browser, origin) {
  const proxy = await startCameraProxy({ broken: ['c3'] });
  const config = {
    desktop: true,
    wsUrl: 'ws://127.0.0.1:9/none',
    plants: [CAMERA_PLANT, ONE_CAMERA_PLANT],
    cameraBaseUrl: proxy.baseUrl,
    cameraCheck: { c3: 'Kamera „Einlauf“ meldet HTTP 500' },
    presets: { c1: [{ no: 1, name: 'Tor' }, { no: 2, name: '' }], c2: [] },
    cameraWebError: 'Die Weboberfläche ist nicht erreichbar',
    connectError: 'Visualisierung nicht erreichbar',
    importRows: [{ index: 0, name: 'Kraftwerk Kamera', vncHost: '127.0.0.1', vncPort: 5900, hasPassword: false, cameras: 3, visus: 0, conflict: true, error: null }],
    importReplacements: { 0: { ...CAMERA_PLANT, cameras: CAMERA_PLANT.cameras.filter((camera) => camera.id !== 'c2') } },
  };
  const { page, problems } = await openPage(browser, origin, config, { quietUrl: proxy.baseUrl });
  const calls = (cmd) => page.evaluate((name) => window.__calls.filter((call) => call.cmd === name).map((call) => call.args), cmd);
  const shownTimes = () =>
    page.evaluate(() => [...document.querySelectorAll('#cam-content img')].map((img) => [img.alt, new URL(img.src).searchParams.get('t')]));
  const picturesLoaded = (names) =>
    page.waitForFunction(
      (wanted) => wanted.every((name) => document.querySelector(`#cam-content img[alt="${name}"]`)?.naturalWidth === 400),
      names,
    );
  const ptzActions = async () => (await calls('camera_ptz')).map((args) => args.action);
  const waitCalls = (cmd, n) => page.waitForFunction(([name, count]) => window.__calls.filter((call) => call.cmd === name).length >= count, [cmd, n]);
  const ended = (kind, id, t) => proxy.ends().some((end) => end.kind === kind && end.id === id && end.t === t);
  const eventually = async (test, what) => {
    for (let i = 0; i < 50 && !test(); i += 1) await page.waitForTimeout(50);
    assert.ok(test(), what);
  };

  try {
    let gridTimes;
    await check('cameras: the tab opens the cameras, one tile per camera in list order', async () => {
      assert.equal(await page.isVisible('#view-tabs'), true);
      assert.equal(await page.textContent('#tab-cams-count'), '4');
      await page.click('#tab-cams');
      await page.waitForSelector('.cam-tile >> nth=3');
      assert.deepEqual(await calls('camera_open'), [{ plantId: 'p2' }]);
      assert.equal(await page.getAttribute('#cam-content > div', 'class'), 'cam-grid');
      assert.equal(await page.isHidden('#cam-bar'), true);
      assert.deepEqual(await page.locator('.cam-tile').evaluateAll((tiles) => tiles.map((t) => t.title)), [
        'Rechen öffnen',
        'Turbinenhaus öffnen',
        'Einlauf öffnen',
        'Silo öffnen',
      ]);
      assert.deepEqual(await page.locator('.cam-tile figcaption').evaluateAll((c) => c.map((e) => [e.querySelector('b').textContent, e.querySelector('.muted').textContent])), [
        ['Rechen', 'Axis · 192.168.10.60'],
        ['Turbinenhaus', 'Reolink · 192.168.10.61'],
        ['Einlauf', 'Mobotix · 192.168.10.62'],
        ['Silo', 'Axis · 192.168.10.63'],
      ]);
      await picturesLoaded(['Rechen', 'Turbinenhaus', 'Silo']);
      const src = await page.getAttribute('.cam-tile img >> nth=0', 'src');
      assert.match(src, new RegExp(`^${proxy.baseUrl}/grid/c1\\?t=\\d+$`));
      assert.deepEqual(proxy.pictures().map((p) => `${p.kind}/${p.id}`), ['grid/c1', 'grid/c2', 'grid/c3', 'grid/c4']);
      assert.equal(new Set(proxy.pictures().map((p) => p.t)).size, 4, 'every picture has an address of its own');
      assert.equal(await page.textContent('#conn-text'), 'Verbunden');
      assert.equal(await page.textContent('#plant-list .plant.active .st'), 'Kameras geöffnet');
    });
    await page.screenshot({ path: join(ARTIFACTS, 'cameras-grid.png') });

    await check('cameras: a broken picture is explained by camera_check and can be tried again', async () => {
      const box = page.locator('.cam-tile >> nth=2').locator('.cam-msg');
      await box.locator('button').waitFor();
      assert.equal(await box.locator('p').textContent(), 'Kamera „Einlauf“ meldet HTTP 500');
      assert.equal(await box.locator('button').textContent(), 'Erneut versuchen');
      assert.equal(await box.locator('button').getAttribute('class'), 'ghost');
      assert.equal(await page.isHidden('.cam-tile >> nth=2 >> img'), true);
      assert.deepEqual(await calls('camera_check'), [{ plantId: 'p2', cameraId: 'c3' }]);
      await box.locator('button').click();
      await waitCalls('camera_check', 2);
      await box.locator('button').waitFor();
      assert.equal(await page.isHidden('#cam-bar'), true, 'the click does not reach the tile');
      assert.equal(proxy.pictures().filter((p) => p.id === 'c3').length, 2);
      gridTimes = await shownTimes();
    });

    await check('cameras: a tile opens the single view; the tiles’ running pictures are ended on the proxy', async () => {
      await page.click('.cam-tile >> nth=0');
      await page.waitForSelector('.cam-single img');
      assert.equal(await page.isVisible('#cam-bar'), true);
      assert.equal(await page.textContent('#cam-title'), 'Rechen · Axis 192.168.10.60');
      assert.equal(await page.locator('#cam-content img').count(), 1);
      assert.equal(await page.getAttribute('.sub-item.active', 'title'), 'Rechen');
      await picturesLoaded(['Rechen']);
      assert.deepEqual(proxy.pictures().at(-1).kind + '/' + proxy.pictures().at(-1).id, 'live/c1');
      const running = gridTimes.filter(([name]) => name !== 'Einlauf');
      const ids = { Rechen: 'c1', Turbinenhaus: 'c2', Silo: 'c4' };
      await eventually(() => running.every(([name, t]) => ended('grid', ids[name], t)), 'the three running tiles are ended');
      assert.equal(proxy.ends().length, 3, 'the broken picture has nothing to end');
    });

    await check('cameras: the panel sends the actions of its buttons and presets', async () => {
      await page.waitForSelector('.ptz button >> nth=6');
      assert.deepEqual(await calls('camera_ptz_presets'), [{ plantId: 'p2', cameraId: 'c1' }]);
      assert.equal(await page.getAttribute('.ptz select', 'title'), 'Preset anfahren');
      assert.deepEqual(await page.locator('.ptz option').allTextContents(), ['Preset anfahren …', 'Tor', 'Preset 2']);
      const titles = await page.locator('.ptz button').evaluateAll((buttons) => buttons.map((b) => b.title));
      assert.deepEqual(titles, ['Nach links schwenken', 'Nach oben neigen', 'Nach unten neigen', 'Nach rechts schwenken', 'Herauszoomen', 'Hineinzoomen', 'Grundstellung']);
      for (let i = 0; i < titles.length; i += 1) await page.click(`.ptz button >> nth=${i}`);
      await waitCalls('camera_ptz', 7);
      assert.deepEqual(await ptzActions(), [
        { kind: 'move', pan: -10, tilt: 0 },
        { kind: 'move', pan: 0, tilt: 10 },
        { kind: 'move', pan: 0, tilt: -10 },
        { kind: 'move', pan: 10, tilt: 0 },
        { kind: 'zoom', steps: -1000 },
        { kind: 'zoom', steps: 1000 },
        { kind: 'home' },
      ]);
      assert.deepEqual((await calls('camera_ptz')).map((args) => [args.plantId, args.cameraId]).at(-1), ['p2', 'c1']);
      await page.selectOption('.ptz select', '2');
      await waitCalls('camera_ptz', 8);
      assert.deepEqual((await ptzActions()).at(-1), { kind: 'preset', no: 2 });
      await page.waitForFunction(() => document.querySelector('.ptz select').value === '' && !document.querySelector('.ptz select').disabled);
      assert.equal(await page.getAttribute('.cam-single img', 'class'), 'ptz-target');
      assert.equal(await page.getAttribute('.cam-single img', 'title'), 'Klicken: Punkt in die Bildmitte holen · Mausrad: zoomen');
    });
    await page.screenshot({ path: join(ARTIFACTS, 'cameras-single.png') });

    await check('cameras: a click centres the point under it, a click into the bars sends nothing; ten wheel turns zoom once', async () => {
      const box = await page.locator('.cam-single img').boundingBox();
      const scale = Math.min(box.width / 400, box.height / 300);
      const bar = (box.width - 400 * scale) / 2;
      assert.ok(bar > 20, `the 4:3 picture is letterboxed in its box (${box.width} × ${box.height})`);
      const before = (await ptzActions()).length;
      await page.mouse.click(box.x + bar / 2, box.y + box.height / 2);
      await page.mouse.click(box.x + box.width - bar / 2, box.y + 10);
      await page.mouse.click(box.x + bar + 40 * scale, box.y + (box.height - 300 * scale) / 2 + 30 * scale);
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await waitCalls('camera_ptz', before + 2);
      await page.waitForTimeout(100);
      assert.deepEqual((await ptzActions()).slice(before), [
        { kind: 'center', x: 40, y: 30, w: 400, h: 300 },
        { kind: 'center', x: 200, y: 150, w: 400, h: 300 },
      ]);
      const prevented = await page.evaluate(() => {
        const img = document.querySelector('.cam-single img');
        let n = 0;
        for (let i = 0; i < 10; i += 1) {
          if (!img.dispatchEvent(new WheelEvent('wheel', { deltaY: -100, cancelable: true, bubbles: true }))) n += 1;
        }
        return n;
      });
      assert.equal(prevented, 10, 'the page does not scroll');
      await page.waitForTimeout(350);
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, 120);
      await waitCalls('camera_ptz', before + 4);
      await page.waitForTimeout(100);
      assert.deepEqual((await ptzActions()).slice(before + 2), [{ kind: 'zoom', steps: 500 }, { kind: 'zoom', steps: -500 }]);
    });

    await check('cameras: Reolink has no house and no click-to-centre; a failed preset list leaves the controls out', async () => {
      await page.click('.sub-item[title="Turbinenhaus"]');
      await page.waitForSelector('.ptz button >> nth=5');
      assert.equal(await page.locator('.ptz select').count(), 0);
      assert.equal(await page.locator('.ptz button[title="Grundstellung"]').count(), 0);
      assert.equal(await page.getAttribute('.cam-single img', 'title'), 'Mausrad: zoomen');
      assert.equal(await page.getAttribute('.cam-single img', 'class'), null);
      const before = (await ptzActions()).length;
      const box = await page.locator('.cam-single img').boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.waitForTimeout(200);
      assert.equal((await ptzActions()).length, before);
      await page.click('.sub-item[title="Silo"]');
      await waitCalls('camera_ptz_presets', 3);
      await page.waitForTimeout(200);
      assert.equal(await page.textContent('#cam-title'), 'Silo · Axis 192.168.10.63');
      assert.equal(await page.locator('.ptz').count(), 0);
      assert.equal(await page.getAttribute('.cam-single img', 'class'), null);
    });

    await check('cameras: „Weboberfläche öffnen“ calls camera_web and shows its failure', async () => {
      assert.equal(await page.getAttribute('#cam-web', 'title'), 'Weboberfläche der Kamera in einem eigenen Fenster öffnen');
      await page.click('#cam-web');
      await page.waitForSelector('#error:not([hidden])');
      assert.equal(await page.textContent('#error-text'), 'Die Weboberfläche ist nicht erreichbar');
      assert.deepEqual(await calls('camera_web'), [{ plantId: 'p2', cameraId: 'c4' }]);
      await page.click('#error-close');
    });

    await check('cameras: „Alle Kameras“ ends the live picture and loads the tiles', async () => {
      const [[, live]] = await shownTimes();
      await page.click('#cam-back');
      await page.waitForSelector('.cam-tile >> nth=3');
      await eventually(() => ended('live', 'c4', live), 'the live picture is ended');
      assert.equal(await page.locator('#cam-content img').count(), 4);
      await picturesLoaded(['Rechen', 'Turbinenhaus', 'Silo']);
    });

    await check('cameras: the visualisation tab ends every running picture; the cameras stay open', async () => {
      const shown = (await shownTimes()).filter(([name]) => name !== 'Einlauf');
      const opened = (await calls('camera_open')).length;
      await page.click('#tab-vnc');
      await page.waitForSelector('#error:not([hidden])');
      assert.equal(await page.textContent('#error-text'), 'Visualisierung nicht erreichbar');
      assert.equal(await page.isHidden('#cams'), true);
      assert.equal(await page.locator('#cam-content *').count(), 0);
      const ids = { Rechen: 'c1', Turbinenhaus: 'c2', Silo: 'c4' };
      await eventually(() => shown.every(([name, t]) => ended('grid', ids[name], t)), 'the tiles are ended');
      await page.click('#tab-cams');
      await page.waitForSelector('.cam-tile >> nth=3');
      assert.equal((await calls('camera_open')).length, opened);
      await page.click('#error-close');
    });

    await check('cameras: adding a plant while they are open rebuilds the area once', async () => {
      await picturesLoaded(['Rechen', 'Turbinenhaus', 'Silo']);
      const requested = proxy.pictures().length;
      await page.click('#btn-add');
      await page.waitForSelector('#dlg[open]');
      await page.fill('#plant-form [name=name]', 'Kraftwerk Neu');
      await page.click('#conf-details summary');
      await page.fill('#plant-form [name=wgConfig]', '[Interface]\n');
      await page.fill('#plant-form [name=vncHost]', '10.0.0.9');
      await page.click('#cam-add');
      await page.fill('#cam-form [name=name]', 'Tor');
      await page.fill('#cam-form [name=host]', '10.0.0.10');
      await page.click('#cam-form button[type=submit]');
      await page.click('#plant-form button[type=submit]');
      await page.waitForSelector('#dlg', { state: 'hidden' });
      await picturesLoaded(['Rechen', 'Turbinenhaus', 'Silo']);
      await page.waitForTimeout(300);
      assert.equal(await page.locator('#cam-content img').count(), 4);
      assert.deepEqual(proxy.pictures().slice(requested).map((p) => p.id).sort(), ['c1', 'c2', 'c3', 'c4']);
    });

    await check('cameras: an import that takes the shown camera away falls back to the grid of the others', async () => {
      await page.click('.cam-tile[title="Turbinenhaus öffnen"]');
      await page.waitForSelector('.cam-single img');
      const [[, live]] = await shownTimes();
      await page.evaluate(() => window.__vantiroEvent('open-import', JSON.stringify('/tmp/Kamera.vantiro')));
      await page.waitForSelector('#dlg-import[open]');
      await page.fill('#import-form [name=pw]', 'richtig1');
      await page.click('#import-ok');
      await page.waitForSelector('#import-step-pick:not([hidden])');
      assert.equal(await page.inputValue('#import-list select'), 'replace');
      await page.click('#import-ok');
      await page.waitForSelector('#dlg-import', { state: 'hidden' });
      await page.waitForSelector('.cam-grid');
      assert.deepEqual(await page.locator('.cam-tile').evaluateAll((tiles) => tiles.map((t) => t.title)), ['Rechen öffnen', 'Einlauf öffnen', 'Silo öffnen']);
      assert.equal(await page.isHidden('#cam-bar'), true);
      await eventually(() => ended('live', 'c2', live), 'the dropped live picture is ended');
      await page.click('#error-close');
    });

    await check('cameras: Trennen ends the session, and with it the proxy’s pictures', async () => {
      const ends = proxy.ends().length;
      await page.click('#btn-connect');
      await page.waitForFunction(() => document.getElementById('conn-text').textContent === 'Nicht verbunden');
      assert.equal((await calls('disconnect')).length, 1);
      assert.equal(await page.isHidden('#cams'), true);
      assert.equal(await page.textContent('#empty-title'), 'Kameras');
      await page.waitForTimeout(200);
      assert.equal(proxy.ends().length, ends, 'the proxy ends with the session');
    });

    await check('cameras: a plant with one camera shows one centred tile at most 900 px wide', async () => {
      await page.click('#plant-list .plant[title="Kraftwerk Klein"]');
      await page.click('#tab-cams');
      await page.waitForSelector('.cam-tile');
      assert.deepEqual((await calls('camera_open')).at(-1), { plantId: 'p3' });
      assert.equal(await page.getAttribute('#cam-content > div', 'class'), 'cam-grid one');
      const area = await page.locator('#cam-content').boundingBox();
      const tile = await page.locator('.cam-tile').boundingBox();
      assert.ok(tile.width <= 900 && tile.width > 600, `tile ${tile.width} px wide`);
      assert.ok(Math.abs(tile.x - area.x - (area.x + area.width - tile.x - tile.width)) < 20, 'the tile is centred');
    });
    await check('cameras: no script error and no policy violation', () => noProblems(page, problems));
  } finally {
    await page.close();
    proxy.stop();
  }
}

// A camera that does not answer keeps its picture waiting: its tile shows
// the loading state at once, the answering camera's tile only until its
// first frame.
async function cameraLoadingScenario(browser, origin) {
  const proxy = await startCameraProxy({ silent: ['s1'] });
  const plant = {
    ...DESKTOP_PLANT,
    id: 'p4',
    name: 'Kraftwerk Funkloch',
    cameras: [
      { id: 's1', name: 'Stumm', vendor: 'mobotix', host: '10.9.9.9', port: 80, username: '', hasPassword: false, path: null },
      { id: 'a1', name: 'Wach', vendor: 'mobotix', host: '10.9.9.10', port: 80, username: '', hasPassword: false, path: null },
    ],
  };
  const { page, problems } = await openPage(browser, origin, { desktop: true, plants: [plant], cameraBaseUrl: proxy.baseUrl }, { quietUrl: proxy.baseUrl });
  const tileState = (name) =>
    page.evaluate((alt) => {
      const image = document.querySelector(`#cam-content img[alt="${alt}"]`);
      const box = image?.parentElement.querySelector('.cam-msg');
      return image ? { loading: !box.hidden && box.querySelector('.spinner') !== null, width: image.naturalWidth } : null;
    }, name);
  try {
    await check('cameras: an unanswered picture shows the loading state within the first second', async () => {
      await page.click('#tab-cams');
      await page.waitForSelector('.cam-tile >> nth=1', { timeout: 1000 });
      await page.waitForTimeout(300);
      assert.deepEqual(await tileState('Stumm'), { loading: true, width: 0 });
      await page.waitForFunction(() => document.querySelector('#cam-content img[alt="Wach"]').naturalWidth === 400);
      assert.deepEqual(await tileState('Wach'), { loading: false, width: 400 });
      await page.waitForTimeout(1000);
      assert.deepEqual(await tileState('Stumm'), { loading: true, width: 0 });
    });
    await page.screenshot({ path: join(ARTIFACTS, 'cameras-loading.png') });
    await check('cameras loading: no script error and no policy violation', () => noProblems(page, problems));
  } finally {
    await page.close();
    proxy.stop();
  }
}

// A build of the page into a folder of its own, with the environment `env`.
async function buildWith(env) {
  const outDir = mkdtempSync(join(tmpdir(), 'vantiro-dist-'));
  Object.assign(process.env, env);
  try {
    await build({ root: UI_ROOT, logLevel: 'error', build: { outDir, emptyOutDir: true } });
  } finally {
    for (const name of Object.keys(env)) delete process.env[name];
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
  const featureDist = await buildWith({ VITE_VANTIRO_FEATURES: 'transfer' });
  const featureSite = await serveDist(featureDist);
  const publisherDist = await buildWith({ VANTIRO_PUBLISHER: join(HERE, 'publisher.json') });
  const publisherSite = await serveDist(publisherDist);
  try {
    await demoScenario(browser, `http://127.0.0.1:${port}`);
    await desktopScenario(browser, `http://127.0.0.1:${port}`);
    await transferScenario(browser, `http://127.0.0.1:${featureSite.port}`);
    await updateScenario(browser, `http://127.0.0.1:${port}`);
    await cameraScenario(browser, `http://127.0.0.1:${port}`);
    await cameraLoadingScenario(browser, `http://127.0.0.1:${port}`);
    await publisherScenario(browser, `http://127.0.0.1:${publisherSite.port}`);
  } finally {
    await browser.close();
    server.close();
    featureSite.server.close();
    publisherSite.server.close();
    rmSync(featureDist, { recursive: true, force: true });
    rmSync(publisherDist, { recursive: true, force: true });
  }
  console.log(`${results.passed} passed, ${results.failed} failed`);
  if (results.failed > 0) process.exitCode = 1;
}

await main();
