// The VPN-only mode. Its bar and button stay switched off (features.vpnOnly);
// the service status is still read, because the chip, the rows and the
// empty overlay show a running service.
import { byId, show } from './dom.js';
import { ui, selectedPlant } from './state.js';
import { callCommand } from './commands.js';
import { errorMessage } from '../logic/text.js';
import { serviceDetail } from '../logic/session.js';
import { features } from './features.js';
import { endSession, renderMain, showError, showNotice, updateButtons, updateChip } from './frame.js';
import { renderList } from './plant-list.js';

function renderBar() {
  const status = ui.serviceInfo.status;
  const bar = byId('service-bar');
  show(bar, features.vpnOnly && (status.active || ui.serviceStarting));
  bar.classList.toggle('pending', ui.serviceStarting);
  if (ui.serviceStarting) {
    byId('service-title').textContent = 'VPN wird aufgebaut …';
    byId('service-detail').textContent = 'Bitte die Linux-Abfrage (Administratorrechte) bestätigen.';
  } else if (status.active) {
    const name = status.plantName ?? '';
    byId('service-title').textContent = status.fullTunnel
      ? `VPN aktiv – gesamter Internetverkehr läuft über „${name}“`
      : `VPN aktiv – dieser PC ist im Netz von „${name}“`;
    byId('service-detail').textContent = serviceDetail(status);
  }
  byId('service-stop').disabled = ui.serviceStarting;
  updateChip();
  updateButtons();
  renderList();
  renderMain();
}

export async function refreshService() {
  const wasActive = Boolean(ui.serviceInfo.status.active);
  let answer;
  try {
    answer = await callCommand('service_info');
  } catch {
    return;
  }
  ui.serviceInfo = answer;
  const status = answer.status;
  if (wasActive && !status.active && status.error && !ui.serviceStarting) showError(`VPN getrennt: ${status.error}`);
  renderBar();
}

export async function startService() {
  const plant = selectedPlant();
  if (!features.vpnOnly || !plant) return;
  showError(null);
  if (ui.sessionPlantId === plant.id) await endSession();
  ui.serviceStarting = true;
  renderBar();
  try {
    const status = await callCommand('service_start', { plantId: plant.id });
    const warning = status?.warning ? `\n${status.warning}` : '';
    showNotice(`Der PC befindet sich im Netzwerk von „${plant.name}“ – Geräte sind über ihre IP-Adresse erreichbar.${warning}`);
  } catch (error) {
    showError(errorMessage(error));
  }
  ui.serviceStarting = false;
  await refreshService();
}

export async function stopService() {
  if (!features.vpnOnly) return;
  const carried = ui.serviceInfo.status.plantId;
  if (ui.sessionPlantId !== null && ui.sessionPlantId === carried) await endSession();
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
