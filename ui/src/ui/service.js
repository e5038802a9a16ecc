// The VPN-only mode: the bar and the start and stop flows (features.vpnOnly).
// The service status is read whatever the switch, because the chip, the rows
// and the empty overlay show a running service.
import { byId, show } from './dom.js';
import { store, selectedPlant, showError, showNotice, setChip, setError } from './state.js';
import { callCommand } from './commands.js';
import { endSession } from './session-end.js';
import { errorMessage } from '../logic/text.js';
import { serviceDetail } from '../logic/session.js';
import { features } from './features.js';

export function renderServiceBar(state) {
  const status = state.serviceInfo.status;
  const bar = byId('service-bar');
  show(bar, features.vpnOnly && (status.active || state.serviceStarting));
  bar.classList.toggle('pending', state.serviceStarting);
  if (state.serviceStarting) {
    byId('service-title').textContent = 'VPN wird aufgebaut …';
    byId('service-detail').textContent = 'Bitte die Linux-Abfrage (Administratorrechte) bestätigen.';
  } else if (status.active) {
    const name = status.plantName ?? '';
    byId('service-title').textContent = status.fullTunnel
      ? `VPN aktiv – gesamter Internetverkehr läuft über „${name}“`
      : `VPN aktiv – dieser PC ist im Netz von „${name}“`;
    byId('service-detail').textContent = serviceDetail(status);
  }
  byId('service-stop').disabled = state.serviceStarting;
}

export async function refreshService() {
  const wasActive = Boolean(store.state.serviceInfo.status.active);
  let answer;
  try {
    answer = await callCommand('service_info');
  } catch {
    return;
  }
  store.commit((draft) => {
    draft.serviceInfo = answer;
    const status = answer.status;
    if (wasActive && !status.active && status.error && !draft.serviceStarting) setError(draft, `VPN getrennt: ${status.error}`);
    setChip(draft);
  });
}

export async function startService() {
  const plant = selectedPlant(store.state);
  if (!features.vpnOnly || !plant) return;
  showError(null);
  if (store.state.sessionPlantId === plant.id) await endSession();
  store.commit((draft) => {
    draft.serviceStarting = true;
    setChip(draft);
  });
  try {
    const status = await callCommand('service_start', { plantId: plant.id });
    const warning = status?.warning ? `\n${status.warning}` : '';
    showNotice(`Der PC befindet sich im Netzwerk von „${plant.name}“ – Geräte sind über ihre IP-Adresse erreichbar.${warning}`);
  } catch (error) {
    showError(errorMessage(error));
  }
  store.commit({ serviceStarting: false });
  await refreshService();
}

export async function stopService() {
  if (!features.vpnOnly) return;
  const carried = store.state.serviceInfo.status.plantId;
  if (store.state.sessionPlantId !== null && store.state.sessionPlantId === carried) await endSession();
  try {
    await callCommand('service_stop');
  } catch (error) {
    showError(errorMessage(error));
  }
  await refreshService();
}

export function wireService() {
  byId('service-stop').addEventListener('click', stopService);
}
