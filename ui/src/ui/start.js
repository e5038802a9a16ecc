// Start-up of the page and the two pollers that run for its whole life.
import { byId, show } from './dom.js';
import { ui, camerasOpen, serviceActive } from './state.js';
import { callCommand, desktopMode } from './commands.js';
import { errorMessage } from '../logic/text.js';
import { statusChipText, statusTooltip, tunnelLostMessage } from '../logic/session.js';
import { features } from './features.js';
import { pollEvery } from '../logic/poll.js';
import { endSession, setVncState, showError, updateChip, wireFrame } from './frame.js';
import { wireSearch } from './plant-list.js';
import { wirePlantDialogs } from './plant-dialog.js';
import { wirePasswordDialog } from './visualisation.js';
import { refreshService, wireService } from './service.js';
import { openImport, wireTransfer } from './transfer.js';

const POLL_MS = 3000;

async function pollStatus() {
  if (ui.vncState !== 'connected' && !camerasOpen()) return;
  let status;
  try {
    status = await callCommand('status');
  } catch {
    return;
  }
  // The session may have ended while the call was under way.
  if (ui.vncState !== 'connected' && !camerasOpen()) return;
  if (!status.connected) {
    await endSession();
    showError(tunnelLostMessage(status));
    return;
  }
  updateChip(statusChipText(status));
  byId('conn-chip').title = statusTooltip(status);
}

async function pollService() {
  if (serviceActive()) await refreshService();
}

async function subscribeImports() {
  if (!features.transfer) return;
  try {
    const { listen } = await import('../shell/event.js');
    await listen('open-import', (event) => openImport(event.payload));
  } catch (error) {
    console.warn('Ereignis „open-import“ nicht abonniert:', error);
  }
  let path = null;
  try {
    path = await callCommand('take_startup_file');
  } catch {
    path = null;
  }
  if (typeof path === 'string' && path !== '') openImport(path);
}

export async function start() {
  wireFrame();
  wireSearch();
  wirePlantDialogs();
  wirePasswordDialog();
  wireService();
  wireTransfer();
  show(byId('btn-import'), features.transfer);
  show(byId('btn-export'), features.transfer);
  show(byId('btn-info'), features.updates);

  pollEvery(POLL_MS, pollStatus);
  pollEvery(POLL_MS, pollService);

  try {
    ui.plants = await callCommand('list_plants');
  } catch (error) {
    ui.plants = [];
    showError(errorMessage(error));
  }
  ui.selectedPlantId = ui.plants[0]?.id ?? null;
  setVncState('idle');
  await refreshService();
  if (desktopMode) await subscribeImports();
}
