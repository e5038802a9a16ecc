// The frame of the page as drawn from the state: banner, connection chip,
// plant-bar buttons, busy steps and the overlays of the main area.
import { byId, show, setRichText } from './dom.js';
import { selectedPlant, camerasOpen, camerasShown, sessionActive, serviceActive, serviceActiveFor } from './state.js';
import { chipState, busySteps } from '../logic/session.js';
import { isCameraView, visuOfView } from '../logic/plants.js';
import { features } from './features.js';

function renderBanner(state) {
  const banner = byId('error');
  const notice = state.noticeText !== null;
  banner.classList.toggle('ok', notice);
  byId('error-text').textContent = (notice ? state.noticeText : state.errorText) ?? '';
  show(banner, notice || state.errorText !== null);
}

function renderChip(state) {
  const chip = byId('conn-chip');
  const look = chipState({
    vncState: state.vncState,
    camerasOpen: camerasOpen(state),
    camerasOpening: state.camerasOpening,
    serviceActive: serviceActive(state),
    errorText: state.errorText,
    text: state.chipText ?? undefined,
  });
  chip.className = look.className;
  chip.classList.toggle('clickable', look.pointer);
  byId('conn-text').textContent = look.text;
  // The poll's tooltip is shown even while the chip reads "Fehler".
  if (state.chipTooltip !== null) chip.title = state.chipTooltip;
  else if (look.title !== undefined) chip.title = look.title;
}

function renderButtons(state) {
  const plant = selectedPlant(state);
  const active = sessionActive(state);
  const busy = state.vncState === 'connecting' || state.camerasOpening;
  const connect = byId('btn-connect');
  connect.querySelector('.label').textContent = active ? 'Trennen' : 'Verbinden';
  connect.classList.toggle('stop', active);
  connect.classList.toggle('primary', !active);
  connect.disabled = busy;
  byId('btn-edit').disabled = active;

  const service = byId('btn-service');
  show(service, features.vpnOnly && plant !== null);
  const serviceOn = plant !== null && serviceActiveFor(state, plant.id);
  service.querySelector('.label').textContent = serviceOn ? 'VPN trennen' : 'Nur VPN';
  service.classList.toggle('stop', serviceOn);
  service.classList.toggle('ghost', !serviceOn);
  service.disabled = state.serviceStarting;
}

function renderBusySteps(state) {
  if (state.busyStep === null) return;
  const steps = busySteps(state.busyStep.step, state.busyStep.label);
  byId('busy-title').textContent = steps.title;
  const vpn = byId('step-vpn');
  const vnc = byId('step-vnc');
  vpn.className = steps.vpnClass;
  vnc.className = steps.vncClass;
  vnc.textContent = steps.vncLabel;
}

function emptyTexts(state, plant, camView) {
  if (camView) {
    return ['Kameras', ['Klicken Sie auf ', { bold: 'Verbinden' }, ', um die Kameras über den VPN-Tunnel zu öffnen.']];
  }
  if (state.plants.length === 0) {
    return [
      'Willkommen bei Vantiro',
      ['Legen Sie Ihr erstes Kraftwerk an: Name, WireGuard-Konfiguration und die IP-Adresse der Visualisierung.'],
    ];
  }
  if (plant && serviceActiveFor(state, plant.id)) {
    return [
      'Nur VPN aktiv',
      ['Der PC ist mit dem Anlagennetz verbunden. Zum Öffnen der Visualisierung auf ', { bold: 'Verbinden' }, ' klicken.'],
    ];
  }
  if (plant) {
    const name = visuOfView(plant, state.view)?.name ?? 'Visualisierung';
    return ['Bereit zum Verbinden', ['Klicken Sie auf ', { bold: 'Verbinden' }, `, um „${name}“ zu öffnen.`]];
  }
  return ['Kraftwerk auswählen', ['Wählen Sie links ein Kraftwerk aus.']];
}

// The camera area inside `cams` is drawn by the cameras' own renderer.
function renderMain(state) {
  const camView = isCameraView(state.view);
  show(byId('busy'), camView ? state.camerasOpening : state.vncState === 'connecting');
  show(byId('empty'), camView ? !state.camerasOpening && !camerasOpen(state) : state.vncState === 'idle');
  byId('screen').classList.toggle('invisible', !(!camView && state.vncState === 'connected' && state.viewer !== null));
  show(byId('cams'), camerasShown(state));
  show(byId('empty-add'), state.plants.length === 0);
  const [title, text] = emptyTexts(state, selectedPlant(state), camView);
  byId('empty-title').textContent = title;
  setRichText(byId('empty-text'), text);
}

export function renderFrame(state) {
  renderBanner(state);
  renderChip(state);
  renderButtons(state);
  renderBusySteps(state);
  renderMain(state);
}
