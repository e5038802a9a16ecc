// The visualisation view: connect, the noVNC viewer, the log-in and the
// stored VNC passwords.
import RFB from '@novnc/novnc';
import { byId, field, showModal, closeDialog } from './dom.js';
import { store, selectedPlant, plantById, camerasOpen, showError, setBusySteps, setError, setVncState } from './state.js';
import { callCommand } from './commands.js';
import { endSession, onSessionEnd } from './session-end.js';
import { errorMessage } from '../logic/text.js';
import { isCameraView, visuIdOfView, visuOfView } from '../logic/plants.js';
import { loginLabel, securityFailureMessage } from '../logic/session.js';
import { rowWithVncPassword } from '../logic/entries.js';

export function focusViewer() {
  const { viewer, view } = store.state;
  if (viewer && !isCameraView(view)) viewer.focus();
}

// A viewer taken away by the page ends silently: its events are ignored
// because it is no longer the state's viewer.
function disconnectViewer(viewer) {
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
  return callCommand(camerasOpen(store.state) ? 'close_vnc' : 'disconnect');
}

function bannerShowsError() {
  return store.state.errorText !== null && store.state.noticeText === null;
}

export async function storeVncPassword(plantId, visuId, password) {
  const row = plantById(store.state, plantId);
  if (!row) return;
  try {
    const plants = await callCommand('save_plant', { plant: rowWithVncPassword(row, visuId, password) });
    store.commit({ plants });
  } catch (error) {
    console.warn('Kennwort konnte nicht gespeichert werden', error);
  }
}

export async function connectVisualisation() {
  const plant = selectedPlant(store.state);
  if (!plant) return;
  const target = isCameraView(store.state.view) ? store.state.lastVncView : store.state.view;
  showError(null);
  if (store.state.sessionPlantId !== null && store.state.sessionPlantId !== plant.id) await endSession();
  const tunnelUp = camerasOpen(store.state) || store.state.vncState === 'connected';
  const previous = store.state.viewer;
  const visu = visuOfView(plant, target);
  const label = `${visu?.name ?? 'Visualisierung'} öffnen`;
  store.commit((draft) => {
    draft.viewer = null;
    draft.vncTarget = target;
    setVncState(draft, 'connecting', tunnelUp ? 'Öffne Visualisierung …' : 'Baue VPN-Tunnel auf …');
    setBusySteps(draft, tunnelUp ? 'vnc' : 'vpn', label);
  });
  disconnectViewer(previous);
  let info;
  try {
    info = await callCommand('connect', { plantId: plant.id, visuId: visuIdOfView(target) });
  } catch (error) {
    if (store.state.vncTarget !== target) return;
    store.commit((draft) => {
      draft.vncTarget = null;
      setVncState(draft, 'idle');
      setError(draft, errorMessage(error));
    });
    return;
  }
  if (store.state.vncTarget !== target || store.state.vncState !== 'connecting') return;
  store.commit((draft) => {
    setBusySteps(draft, 'vnc', label);
    draft.chipText = 'Öffne Visualisierung …';
  });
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
  store.commit({ viewer: rfb });
  const current = () => store.state.viewer === rfb;

  rfb.addEventListener('connect', () => {
    if (!current()) return;
    store.commit((draft) => setVncState(draft, 'connected'));
    if (!isCameraView(store.state.view)) rfb.focus();
    if (info.localVncPort) console.info(`Lokaler VNC-Port zum Testen: 127.0.0.1:${info.localVncPort}`);
    if (passwordToStore !== null) storeVncPassword(plantId, visuId, passwordToStore);
  });

  rfb.addEventListener('credentialsrequired', async () => {
    if (!current()) return;
    store.commit((draft) => {
      setBusySteps(draft, 'login');
      draft.chipText = 'Kennwort erforderlich';
    });
    const answer = await askPassword(label);
    if (!current()) return;
    if (!answer) {
      closeVisualisation();
      return;
    }
    passwordToStore = answer.save ? answer.password : null;
    rfb.sendCredentials({ password: answer.password });
  });

  rfb.addEventListener('securityfailure', (event) => {
    if (!current()) return;
    if (storedPassword) storeVncPassword(plantId, visuId, null);
    showError(securityFailureMessage(event.detail?.reason, storedPassword));
  });

  rfb.addEventListener('disconnect', (event) => {
    if (!current()) return;
    if (store.state.vncState === 'idle') {
      store.commit({ viewer: null, vncTarget: null });
      return;
    }
    const errorShown = bannerShowsError();
    releaseBackEnd().catch(() => {});
    store.commit((draft) => {
      draft.viewer = null;
      draft.vncTarget = null;
      setVncState(draft, 'idle');
    });
    if (!event.detail?.clean && !errorShown) showError('Die Verbindung zur Visualisierung wurde unterbrochen.');
  });
}

export async function closeVisualisation() {
  const viewer = store.state.viewer;
  store.commit((draft) => {
    draft.viewer = null;
    draft.vncTarget = null;
    setVncState(draft, 'idle');
  });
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

export function wireVisualisation() {
  onSessionEnd((ended) => disconnectViewer(ended.viewer));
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
