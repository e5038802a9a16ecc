// The camera area. Its views stay switched off (features.cameras) until
// their behaviour is built; the frame already relies on opening and
// emptying it.
import { byId } from './dom.js';
import { ui, selectedPlant, camerasOpen } from './state.js';
import { callCommand } from './commands.js';
import { errorMessage } from '../logic/text.js';
import { features } from './features.js';
import { endSession, renderMain, setBusySteps, setVncState, showError, updateButtons, updateChip } from './frame.js';
import { renderList } from './plant-list.js';

export async function openCameras() {
  const plant = selectedPlant();
  if (!features.cameras || !plant || ui.camerasOpening) return;
  showError(null);
  if (ui.sessionPlantId !== null && ui.sessionPlantId !== plant.id) await endSession();
  ui.camerasOpening = true;
  ui.sessionPlantId = plant.id;
  const connected = ui.vncState === 'connected';
  setBusySteps(connected ? 'vnc' : 'vpn', 'Kameras öffnen');
  updateChip(connected ? undefined : 'Baue VPN-Tunnel auf …');
  updateButtons();
  renderList();
  renderMain();
  try {
    const answer = await callCommand('camera_open', { plantId: plant.id });
    ui.cameraBaseUrl = answer.baseUrl;
  } catch (error) {
    ui.cameraBaseUrl = null;
    showError(errorMessage(error));
  }
  ui.camerasOpening = false;
  setVncState(ui.vncState);
}

export function renderCameras() {
  if (!features.cameras || !camerasOpen()) return;
}

// Removing an image's source ends its stream on the proxy.
export function clearCameras() {
  const content = byId('cam-content');
  for (const image of content.querySelectorAll('img')) image.removeAttribute('src');
  content.replaceChildren();
  ui.cameraKey = '';
}
