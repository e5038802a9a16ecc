// Start-up of the page: the renderers in their order, the wiring, the two
// pollers that run for its whole life, and the first state.
import { byId, show } from './dom.js';
import { store, camerasOpen, serviceActive, showError, setVncState } from './state.js';
import { callCommand, desktopMode } from './commands.js';
import { errorMessage } from '../logic/text.js';
import { statusChipText, statusTooltip, tunnelLostMessage } from '../logic/session.js';
import { features } from './features.js';
import { pollEvery } from '../logic/poll.js';
import { endSession } from './session-end.js';
import { renderFrame } from './frame.js';
import { renderPlantList } from './plant-list.js';
import { switchView, wireControls } from './controls.js';
import { wirePlantDialogs } from './plant-dialog.js';
import { wireVisualisation } from './visualisation.js';
import { renderCameraArea, wireCameras } from './cameras.js';
import { refreshService, renderServiceBar, stopService, wireService } from './service.js';
import { openImport, wireTransfer } from './transfer.js';
import { renderUpdates, scheduleChecks, wireUpdates } from './updates.js';
import { wireFormHints } from './form-hints.js';

const POLL_MS = 3000;

function sessionRuns(state) {
  return state.vncState === 'connected' || camerasOpen(state);
}

async function pollStatus() {
  if (!sessionRuns(store.state)) return;
  let status;
  try {
    status = await callCommand('status');
  } catch {
    return;
  }
  // The session may have ended while the call was under way.
  if (!sessionRuns(store.state)) return;
  if (!status.connected) {
    await endSession();
    showError(tunnelLostMessage(status));
    return;
  }
  store.commit({ chipText: statusChipText(status), chipTooltip: statusTooltip(status) });
}

async function pollService() {
  if (serviceActive(store.state)) await refreshService();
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
  store.subscribe(renderFrame);
  store.subscribe(renderPlantList);
  store.subscribe(renderServiceBar);
  store.subscribe(renderCameraArea);
  store.subscribe(renderUpdates);

  wireFormHints();
  wireControls();
  wirePlantDialogs();
  wireVisualisation();
  wireCameras({ switchView });
  wireService();
  wireTransfer();
  if (features.updates) wireUpdates({ stopService });
  show(byId('btn-import'), features.transfer);
  show(byId('btn-export'), features.transfer);
  show(byId('btn-info'), features.updates);

  pollEvery(POLL_MS, pollStatus);
  pollEvery(POLL_MS, pollService);

  let plants = [];
  try {
    plants = await callCommand('list_plants');
  } catch (error) {
    showError(errorMessage(error));
  }
  store.commit((draft) => {
    draft.plants = plants;
    draft.selectedPlantId = plants[0]?.id ?? null;
    setVncState(draft, 'idle');
  });
  await refreshService();
  if (features.updates) scheduleChecks();
  if (desktopMode) await subscribeImports();
}
