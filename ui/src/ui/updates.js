// Updates and information: the scheduled and manual checks, the update chip,
// the update dialog with its progress, install and restart, the info dialog
// with its version row and the licence dialog.
import { byId, show, showModal, closeDialog, anyDialogOpen } from './dom.js';
import { store, sessionActive, serviceActive } from './state.js';
import { desktopMode } from './commands.js';
import { endSession } from './session-end.js';
import { errorMessage } from '../logic/text.js';
import {
  CHECK_EVERY_MS,
  CHECK_TIMEOUT_MS,
  FIRST_CHECK_MS,
  afterCheck,
  chipText,
  createProgress,
  opensByItself,
  versionRow,
  withTimeout,
} from '../logic/update.js';

const LICENSES_FAILED =
  'Die Lizenzhinweise konnten nicht geladen werden. Sie liegen auch im Installationsordner (THIRD-PARTY-NOTICES.txt).';

let checking = false;
// The VPN-only mode's stop, handed in at wiring: features do not import each other.
let stopService = async () => {};
let licensesLoaded = false;

export function renderUpdates(state, previous) {
  if (previous && state.foundUpdate === previous.foundUpdate && state.updateState === previous.updateState &&
      state.installing === previous.installing) {
    return;
  }
  const found = state.foundUpdate;
  show(byId('btn-update'), found !== null);
  if (found) byId('update-chip-text').textContent = chipText(found);

  const row = versionRow(state.updateState, found, state.installing);
  const rowState = byId('vr-state');
  rowState.textContent = row.stateText;
  rowState.classList.toggle('accent', row.accent);
  const button = byId('vr-btn');
  button.textContent = row.buttonText;
  button.disabled = row.buttonDisabled;
}

export async function checkForUpdate(manual) {
  if (store.state.installing || checking) return;
  if (!desktopMode) {
    store.commit({ updateState: 'unreachable' });
    return;
  }
  checking = true;
  store.commit({ updateState: 'checking' });
  try {
    const { check } = await import('../shell/updater.js');
    const update = await withTimeout(
      check({ timeout: CHECK_TIMEOUT_MS }),
      CHECK_TIMEOUT_MS,
      `keine Antwort in ${CHECK_TIMEOUT_MS} ms`,
    );
    const { isNew, ...outcome } = afterCheck(store.state.foundUpdate, update);
    store.commit(outcome);
    if (!update) return;
    const state = store.state;
    if (
      opensByItself({
        manual,
        isNew,
        sessionActive: sessionActive(state),
        serviceActive: serviceActive(state),
        dialogOpen: anyDialogOpen(),
      })
    ) {
      showUpdateDialog();
    }
  } catch (error) {
    store.commit({ updateState: 'unreachable' });
    console.debug('Update-Prüfung nicht möglich (außerhalb des Firmennetzes?):', error);
  } finally {
    checking = false;
  }
}

function setUpdateBusy(busy) {
  byId('update-later').disabled = busy;
  byId('update-now').disabled = busy;
  show(byId('update-progress'), busy);
  show(byId('update-status'), busy);
}

function setUpdateError(text) {
  const error = byId('update-error');
  error.textContent = text ?? '';
  show(error, Boolean(text));
}

export function showUpdateDialog() {
  const found = store.state.foundUpdate;
  if (!found) return;
  byId('update-version').textContent = found.version;
  byId('update-current').textContent = found.currentVersion ?? '';
  const notes = typeof found.body === 'string' ? found.body.trim() : '';
  const notesBox = byId('update-notes');
  notesBox.textContent = notes;
  show(notesBox, notes !== '');
  byId('update-bar').style.width = '0%';
  setUpdateBusy(false);
  setUpdateError(null);
  showModal(byId('dlg-update'));
}

async function installUpdate() {
  if (!store.state.foundUpdate || store.state.installing) return;
  store.commit({ installing: true });
  setUpdateError(null);
  setUpdateBusy(true);
  byId('update-bar').style.width = '0%';
  byId('update-status').textContent = 'Lade Update …';
  try {
    if (sessionActive(store.state)) await endSession();
    if (serviceActive(store.state)) await stopService();
    const { downloadAndInstall } = await import('../shell/updater.js');
    const progress = createProgress();
    await downloadAndInstall((event) => {
      const width = progress.apply(event);
      if (width !== null) byId('update-bar').style.width = `${width}%`;
      if (event?.event === 'Finished') {
        byId('update-status').textContent = 'Installiere – Vantiro startet gleich neu …';
      }
    });
    const { relaunch } = await import('../shell/process.js');
    await relaunch();
  } catch (error) {
    store.commit({ installing: false });
    setUpdateError(`Update fehlgeschlagen: ${errorMessage(error)}`);
    setUpdateBusy(false);
  }
}

async function openInfo() {
  if (desktopMode) {
    try {
      const { getVersion } = await import('../shell/app.js');
      const version = await getVersion();
      byId('info-version').textContent = version;
      byId('vr-version').textContent = version;
      byId('app-version').textContent = `v${version}`;
    } catch {
      // The version texts stay as they are.
    }
  }
  renderUpdates(store.state, null);
  showModal(byId('dlg-info'));
}

async function openLicenses() {
  const text = byId('licenses-text');
  showModal(byId('dlg-licenses'));
  if (licensesLoaded) return;
  text.textContent = 'Wird geladen …';
  try {
    const response = await fetch('/THIRD-PARTY-NOTICES.txt');
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    text.textContent = await response.text();
    licensesLoaded = true;
  } catch {
    text.textContent = LICENSES_FAILED;
  }
}

function onVersionButton() {
  if (store.state.updateState === 'available' && store.state.foundUpdate) {
    closeDialog(byId('dlg-info'));
    showUpdateDialog();
  } else {
    checkForUpdate(true);
  }
}

// Checks only in the desktop shell: first a while after the page has loaded,
// then every six hours.
export function scheduleChecks() {
  if (!desktopMode) return;
  setTimeout(() => {
    checkForUpdate(false);
    setInterval(() => checkForUpdate(false), CHECK_EVERY_MS);
  }, FIRST_CHECK_MS);
}

export function wireUpdates(flows) {
  stopService = flows.stopService;
  byId('btn-update').addEventListener('click', showUpdateDialog);
  byId('btn-info').addEventListener('click', openInfo);
  byId('vr-btn').addEventListener('click', onVersionButton);
  byId('btn-licenses').addEventListener('click', openLicenses);
  byId('update-later').addEventListener('click', () => closeDialog(byId('dlg-update')));
  byId('update-form').addEventListener('submit', (event) => {
    event.preventDefault();
    installUpdate();
  });
  byId('dlg-update').addEventListener('cancel', (event) => {
    if (store.state.installing) event.preventDefault();
  });
  for (const [form, dialog] of [
    ['info-form', 'dlg-info'],
    ['licenses-form', 'dlg-licenses'],
  ]) {
    byId(form).addEventListener('submit', (event) => {
      event.preventDefault();
      closeDialog(byId(dialog));
    });
  }
}
