// The camera area. Its views stay switched off (features.cameras) until
// their behaviour is built; the controls already open it, and the end of a
// session and every pass that does not show it empty it.
//
// `cameraKey` in the state is what the area shows; a flow empties it to have
// the area rebuilt. The area records what it has drawn with a commit of its
// own, which the store renders after the current pass.
import { byId } from './dom.js';
import { store, selectedPlant, camerasOpen, camerasShown, showError, setBusySteps, setChip, setError, setVncState } from './state.js';
import { callCommand } from './commands.js';
import { endSession, onSessionEnd } from './session-end.js';
import { errorMessage } from '../logic/text.js';
import { features } from './features.js';

export async function openCameras() {
  const plant = selectedPlant(store.state);
  if (!features.cameras || !plant || store.state.camerasOpening) return;
  showError(null);
  if (store.state.sessionPlantId !== null && store.state.sessionPlantId !== plant.id) await endSession();
  store.commit((draft) => {
    draft.camerasOpening = true;
    draft.sessionPlantId = plant.id;
    const connected = draft.vncState === 'connected';
    setBusySteps(draft, connected ? 'vnc' : 'vpn', 'Kameras öffnen');
    setChip(draft, connected ? undefined : 'Baue VPN-Tunnel auf …');
  });
  let baseUrl = null;
  let failure = null;
  try {
    const answer = await callCommand('camera_open', { plantId: plant.id });
    baseUrl = answer.baseUrl;
  } catch (error) {
    failure = { error };
  }
  store.commit((draft) => {
    draft.cameraBaseUrl = baseUrl;
    if (failure !== null) setError(draft, errorMessage(failure.error));
    draft.camerasOpening = false;
    setVncState(draft, draft.vncState);
  });
}

function renderCameras(state) {
  if (!features.cameras || !camerasOpen(state)) return;
}

// Removing an image's source ends its stream on the proxy.
function clearCameras() {
  const content = byId('cam-content');
  for (const image of content.querySelectorAll('img')) image.removeAttribute('src');
  content.replaceChildren();
}

export function renderCameraArea(state) {
  if (camerasShown(state)) {
    renderCameras(state);
    return;
  }
  clearCameras();
  if (state.cameraKey !== '') store.commit({ cameraKey: '' });
}

export function wireCameras() {
  onSessionEnd(clearCameras);
}
