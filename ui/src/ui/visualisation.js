// The visualisation view: connect, the noVNC viewer, the log-in and the
// stored VNC passwords.
import RFB from '@novnc/novnc';
import { byId, field, showModal, closeDialog } from './dom.js';
import { ui, selectedPlant, plantById, camerasOpen } from './state.js';
import { callCommand } from './commands.js';
import { errorMessage } from '../logic/text.js';
import { isCameraView, visuIdOfView, visuOfView } from '../logic/plants.js';
import { loginLabel, securityFailureMessage } from '../logic/session.js';
import { rowWithVncPassword } from '../logic/entries.js';
import { endSession, setBusySteps, setVncState, showError, bannerShowsError } from './frame.js';

export function focusViewer() {
  if (ui.viewer && !isCameraView(ui.view)) ui.viewer.focus();
}

// A viewer taken away by the page ends silently: its events are ignored
// because it is no longer ui.viewer.
export function disconnectViewer(viewer) {
  if (viewer) {
    try {
      viewer.disconnect();
    } catch (error) {
      console.debug('Viewer war schon getrennt:', error);
    }
  }
  byId('screen').replaceChildren();
}

function releaseBackEnd() {
  return callCommand(camerasOpen() ? 'close_vnc' : 'disconnect');
}

export async function storeVncPassword(plantId, visuId, password) {
  const row = plantById(plantId);
  if (!row) return;
  try {
    ui.plants = await callCommand('save_plant', { plant: rowWithVncPassword(row, visuId, password) });
  } catch (error) {
    console.warn('Kennwort konnte nicht gespeichert werden', error);
  }
}

export async function connectVisualisation() {
  const plant = selectedPlant();
  if (!plant) return;
  const target = isCameraView(ui.view) ? ui.lastVncView : ui.view;
  showError(null);
  if (ui.sessionPlantId !== null && ui.sessionPlantId !== plant.id) await endSession();
  const tunnelUp = camerasOpen() || ui.vncState === 'connected';
  const previous = ui.viewer;
  ui.viewer = null;
  disconnectViewer(previous);
  ui.vncTarget = target;
  setVncState('connecting', tunnelUp ? 'Öffne Visualisierung …' : 'Baue VPN-Tunnel auf …');
  const visu = visuOfView(plant, target);
  const label = `${visu?.name ?? 'Visualisierung'} öffnen`;
  setBusySteps(tunnelUp ? 'vnc' : 'vpn', label);
  let info;
  try {
    info = await callCommand('connect', { plantId: plant.id, visuId: visuIdOfView(target) });
  } catch (error) {
    if (ui.vncTarget !== target) return;
    ui.vncTarget = null;
    setVncState('idle');
    showError(errorMessage(error));
    return;
  }
  if (ui.vncTarget !== target || ui.vncState !== 'connecting') return;
  setBusySteps('vnc', label);
  byId('conn-text').textContent = 'Öffne Visualisierung …';
  setUpViewer(plant, visu, info);
}

function setUpViewer(plant, visu, info) {
  const label = loginLabel(plant, visu);
  const plantId = plant.id;
  const visuId = visu?.id ?? null;
  const storedPassword = typeof info.vncPassword === 'string' && info.vncPassword !== '';
  let passwordToStore = null;
  const screen = byId('screen');
  screen.replaceChildren();
  const options = storedPassword ? { credentials: { password: info.vncPassword } } : {};
  const rfb = new RFB(screen, info.wsUrl, options);
  rfb.viewOnly = false;
  rfb.scaleViewport = true;
  rfb.resizeSession = false;
  rfb.focusOnClick = true;
  rfb.background = 'transparent';
  // No longer a constructor option of noVNC; the property remains.
  rfb.showDotCursor = true;
  ui.viewer = rfb;

  rfb.addEventListener('connect', () => {
    if (ui.viewer !== rfb) return;
    setVncState('connected');
    if (!isCameraView(ui.view)) rfb.focus();
    if (info.localVncPort) console.info(`Lokaler VNC-Port zum Testen: 127.0.0.1:${info.localVncPort}`);
    if (passwordToStore !== null) storeVncPassword(plantId, visuId, passwordToStore);
  });

  rfb.addEventListener('credentialsrequired', async () => {
    if (ui.viewer !== rfb) return;
    setBusySteps('login');
    byId('conn-text').textContent = 'Kennwort erforderlich';
    const answer = await askPassword(label);
    if (ui.viewer !== rfb) return;
    if (!answer) {
      closeVisualisation();
      return;
    }
    passwordToStore = answer.save ? answer.password : null;
    rfb.sendCredentials({ password: answer.password });
  });

  rfb.addEventListener('securityfailure', (event) => {
    if (ui.viewer !== rfb) return;
    if (storedPassword) storeVncPassword(plantId, visuId, null);
    showError(securityFailureMessage(event.detail?.reason, storedPassword));
  });

  rfb.addEventListener('disconnect', (event) => {
    if (ui.viewer !== rfb) return;
    ui.viewer = null;
    ui.vncTarget = null;
    if (ui.vncState === 'idle') return;
    const errorShown = bannerShowsError();
    releaseBackEnd().catch(() => {});
    setVncState('idle');
    if (!event.detail?.clean && !errorShown) showError('Die Verbindung zur Visualisierung wurde unterbrochen.');
  });
}

export async function closeVisualisation() {
  const viewer = ui.viewer;
  ui.viewer = null;
  ui.vncTarget = null;
  setVncState('idle');
  disconnectViewer(viewer);
  try {
    await releaseBackEnd();
  } catch {
    // Nothing to tell the user: the view is closed either way.
  }
}

// The password dialog; resolves with {password, save} or null when cancelled.
let pendingAnswer = null;

function answerPassword(answer) {
  const resolve = pendingAnswer;
  pendingAnswer = null;
  if (resolve) resolve(answer);
}

function askPassword(label) {
  answerPassword(null);
  const dialog = byId('dlg-pw');
  const form = byId('pw-form');
  form.reset();
  byId('pw-plant').textContent = label;
  return new Promise((resolve) => {
    pendingAnswer = resolve;
    showModal(dialog);
    field(form, 'pw').focus();
  });
}

export function wirePasswordDialog() {
  const dialog = byId('dlg-pw');
  const form = byId('pw-form');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const answer = { password: field(form, 'pw').value, save: field(form, 'save').checked };
    closeDialog(dialog);
    answerPassword(answer);
  });
  byId('pw-cancel').addEventListener('click', () => closeDialog(dialog));
  // Escape and "Abbrechen" both end here; a submitted answer was taken first.
  dialog.addEventListener('close', () => answerPassword(null));
}
