// The controls of the frame: what the buttons, tabs, chip, search field and
// list rows do, the view change and the plant selection. The one module that
// starts flows of several features; the features never call each other.
import { byId } from './dom.js';
import { store, selectedPlant, camerasOpen, sessionActive, serviceActiveFor, showError, setError } from './state.js';
import { isCameraView } from '../logic/plants.js';
import { endSession } from './session-end.js';
import { matchingPlants, wirePlantList } from './plant-list.js';
import { connectVisualisation, focusViewer } from './visualisation.js';
import { openCameras } from './cameras.js';
import { openPlantDialog } from './plant-dialog.js';
import { startService, stopService } from './service.js';

export function switchView(view) {
  const { state } = store;
  const same = view === state.view;
  store.commit({ view, lastVncView: isCameraView(view) ? state.lastVncView : view });
  const plant = selectedPlant(store.state);
  if (isCameraView(view)) {
    if (!camerasOpen(store.state) && plant && !store.state.camerasOpening) openCameras();
    return;
  }
  if ((store.state.vncState === 'idle' || store.state.vncTarget !== view) && plant && !store.state.camerasOpening) {
    connectVisualisation();
  }
  focusViewer();
}

export async function selectPlant(id) {
  if (id === store.state.selectedPlantId) return;
  const wasRunning = store.state.vncState !== 'idle';
  if (sessionActive(store.state)) await endSession();
  store.commit((draft) => {
    draft.selectedPlantId = id;
    draft.view = 'vnc';
    draft.lastVncView = 'vnc';
    setError(draft, null);
  });
  if (wasRunning) connectVisualisation();
}

function onConnectButton() {
  if (sessionActive(store.state)) endSession();
  else if (isCameraView(store.state.view)) openCameras();
  else connectVisualisation();
}

function onServiceButton() {
  const plant = selectedPlant(store.state);
  if (plant && serviceActiveFor(store.state, plant.id)) stopService();
  else startService();
}

function wireSearch() {
  const search = byId('plant-search');
  search.addEventListener('input', () => store.commit({ searchQuery: search.value }));
  search.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      search.value = '';
      store.commit({ searchQuery: '' });
    } else if (event.key === 'Enter') {
      event.preventDefault();
      const first = matchingPlants(store.state)[0];
      if (first) selectPlant(first.id);
    }
  });
}

export function wireControls() {
  wirePlantList({ selectPlant, switchView });
  wireSearch();
  byId('btn-connect').addEventListener('click', onConnectButton);
  byId('btn-edit').addEventListener('click', () => {
    const plant = selectedPlant(store.state);
    if (plant && !sessionActive(store.state)) openPlantDialog(plant);
  });
  byId('btn-service').addEventListener('click', onServiceButton);
  byId('error-close').addEventListener('click', () => showError(null));
  byId('conn-chip').addEventListener('click', () => {
    if (store.state.errorText) showError(store.state.errorText);
  });
  byId('tab-vnc').addEventListener('click', () => switchView(store.state.lastVncView));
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
