// The frame of the page: banner, connection chip, plant-bar buttons,
// overlays of the main area, view switching and the end of a session.
import { byId, show, setRichText } from './dom.js';
import { ui, selectedPlant, camerasOpen, sessionActive, serviceActive, serviceActiveFor } from './state.js';
import { callCommand } from './commands.js';
import { chipState, busySteps } from '../logic/session.js';
import { isCameraView, visuOfView } from '../logic/plants.js';
import { errorMessage } from '../logic/text.js';
import { renderList } from './plant-list.js';
import { connectVisualisation, focusViewer, disconnectViewer } from './visualisation.js';
import { openCameras, renderCameras, clearCameras } from './cameras.js';
import { openPlantDialog } from './plant-dialog.js';
import { startService, stopService } from './service.js';
import { features } from './features.js';

export function showError(text) {
  const banner = byId('error');
  const message = text == null || text === '' ? null : errorMessage(text);
  banner.classList.remove('ok');
  byId('error-text').textContent = message ?? '';
  show(banner, message !== null);
  ui.errorText = message;
  updateChip();
}

export function showNotice(text) {
  const banner = byId('error');
  banner.classList.add('ok');
  byId('error-text').textContent = text;
  show(banner, true);
  ui.errorText = null;
  updateChip();
}

export function bannerShowsError() {
  const banner = byId('error');
  return !banner.hidden && !banner.classList.contains('ok');
}

export function updateChip(text) {
  const chip = byId('conn-chip');
  const state = chipState({
    vncState: ui.vncState,
    camerasOpen: camerasOpen(),
    camerasOpening: ui.camerasOpening,
    serviceActive: serviceActive(),
    errorText: ui.errorText,
    text,
  });
  chip.className = state.className;
  chip.classList.toggle('clickable', state.pointer);
  byId('conn-text').textContent = state.text;
  if (state.title !== undefined) chip.title = state.title;
}

export function updateButtons() {
  const plant = selectedPlant();
  const active = sessionActive();
  const busy = ui.vncState === 'connecting' || ui.camerasOpening;
  const connect = byId('btn-connect');
  connect.querySelector('.label').textContent = active ? 'Trennen' : 'Verbinden';
  connect.classList.toggle('stop', active);
  connect.classList.toggle('primary', !active);
  connect.disabled = busy;
  byId('btn-edit').disabled = active;

  const service = byId('btn-service');
  show(service, features.vpnOnly && plant !== null);
  const serviceOn = plant !== null && serviceActiveFor(plant.id);
  service.querySelector('.label').textContent = serviceOn ? 'VPN trennen' : 'Nur VPN';
  service.classList.toggle('stop', serviceOn);
  service.classList.toggle('ghost', !serviceOn);
  service.disabled = ui.serviceStarting;
}

export function setVncState(state, chipText) {
  ui.vncState = state;
  ui.sessionPlantId = state === 'idle' && !camerasOpen() && !ui.camerasOpening ? null : ui.selectedPlantId;
  updateChip(chipText);
  updateButtons();
  renderList();
  renderMain();
}

export function setBusySteps(step, label) {
  const steps = busySteps(step, label);
  byId('busy-title').textContent = steps.title;
  const vpn = byId('step-vpn');
  const vnc = byId('step-vnc');
  vpn.className = steps.vpnClass;
  vnc.className = steps.vncClass;
  vnc.textContent = steps.vncLabel;
}

function emptyTexts(plant, camView) {
  if (camView) {
    return ['Kameras', ['Klicken Sie auf ', { bold: 'Verbinden' }, ', um die Kameras über den VPN-Tunnel zu öffnen.']];
  }
  if (ui.plants.length === 0) {
    return [
      'Willkommen bei Vantiro',
      ['Legen Sie Ihr erstes Kraftwerk an: Name, WireGuard-Konfiguration und die IP-Adresse der Visualisierung.'],
    ];
  }
  if (plant && serviceActiveFor(plant.id)) {
    return [
      'Nur VPN aktiv',
      ['Der PC ist mit dem Anlagennetz verbunden. Zum Öffnen der Visualisierung auf ', { bold: 'Verbinden' }, ' klicken.'],
    ];
  }
  if (plant) {
    const name = visuOfView(plant, ui.view)?.name ?? 'Visualisierung';
    return ['Bereit zum Verbinden', ['Klicken Sie auf ', { bold: 'Verbinden' }, `, um „${name}“ zu öffnen.`]];
  }
  return ['Kraftwerk auswählen', ['Wählen Sie links ein Kraftwerk aus.']];
}

export function renderMain() {
  const camView = isCameraView(ui.view);
  const open = camerasOpen();
  show(byId('busy'), camView ? ui.camerasOpening : ui.vncState === 'connecting');
  show(byId('empty'), camView ? !ui.camerasOpening && !open : ui.vncState === 'idle');
  byId('screen').classList.toggle('invisible', !(!camView && ui.vncState === 'connected' && ui.viewer !== null));
  const camsShown = camView && open && !ui.camerasOpening;
  show(byId('cams'), camsShown);
  show(byId('empty-add'), ui.plants.length === 0);
  const [title, text] = emptyTexts(selectedPlant(), camView);
  byId('empty-title').textContent = title;
  setRichText(byId('empty-text'), text);
  if (camsShown) renderCameras();
  else clearCameras();
}

export function switchView(view) {
  const same = view === ui.view;
  ui.view = view;
  if (!isCameraView(view)) ui.lastVncView = view;
  if (!same) renderList();
  const plant = selectedPlant();
  if (isCameraView(view)) {
    if (!camerasOpen() && plant && !ui.camerasOpening) openCameras();
    else if (!same) renderMain();
    return;
  }
  if ((ui.vncState === 'idle' || ui.vncTarget !== view) && plant && !ui.camerasOpening) {
    connectVisualisation();
  } else if (!same) {
    renderMain();
  }
  focusViewer();
}

export async function endSession() {
  const viewer = ui.viewer;
  ui.viewer = null;
  ui.vncTarget = null;
  ui.cameraBaseUrl = null;
  ui.camerasOpening = false;
  clearCameras();
  setVncState('idle');
  disconnectViewer(viewer);
  try {
    await callCommand('disconnect');
  } catch {
    // The next connect drops whatever the back end still holds.
  }
}

function onConnectButton() {
  if (sessionActive()) endSession();
  else if (isCameraView(ui.view)) openCameras();
  else connectVisualisation();
}

function onServiceButton() {
  const plant = selectedPlant();
  if (plant && serviceActiveFor(plant.id)) stopService();
  else startService();
}

export function wireFrame() {
  byId('btn-connect').addEventListener('click', onConnectButton);
  byId('btn-edit').addEventListener('click', () => {
    const plant = selectedPlant();
    if (plant && !sessionActive()) openPlantDialog(plant);
  });
  byId('btn-service').addEventListener('click', onServiceButton);
  byId('error-close').addEventListener('click', () => showError(null));
  byId('conn-chip').addEventListener('click', () => {
    if (ui.errorText) showError(ui.errorText);
  });
  byId('tab-vnc').addEventListener('click', () => switchView(ui.lastVncView));
  byId('tab-cams').addEventListener('click', () => switchView('grid'));
  document.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey || event.key.toLowerCase() !== 'f') return;
    if (byId('screen').contains(document.activeElement)) return;
    event.preventDefault();
    const search = byId('plant-search');
    search.focus();
    search.select();
  });
}
