import { INACTIVE_SERVICE_STATUS } from '../logic/session.js';
import { isCameraView } from '../logic/plants.js';
import { errorMessage } from '../logic/text.js';
import { createStore } from './store.js';

// The one state of the page. Nothing is kept in browser storage; everything
// comes from the commands. The dialogs keep only their working copies.
//
// The chip reads `chipText` when set, else the text of the session state;
// `chipTooltip` is the status poll's tooltip, which stands until the chip is
// next set. `busyStep` stays null until a flow first shows the busy overlay.
export function initialState() {
  return {
    plants: [],
    selectedPlantId: null,
    sessionPlantId: null,
    viewer: null,
    vncState: 'idle',
    view: 'vnc',
    lastVncView: 'vnc',
    vncTarget: null,
    cameraBaseUrl: null,
    camerasOpening: false,
    cameraKey: '',
    editingPlantId: null,
    serviceInfo: { status: structuredClone(INACTIVE_SERVICE_STATUS) },
    serviceStarting: false,
    errorText: null,
    noticeText: null,
    chipText: null,
    chipTooltip: null,
    busyStep: null,
    searchQuery: '',
    updateState: 'unknown',
    foundUpdate: null,
    installing: false,
  };
}

export const store = createStore(initialState());

// ---- derived values ----

export function selectedPlant(state) {
  return state.plants.find((plant) => plant.id === state.selectedPlantId) ?? null;
}

export function plantById(state, id) {
  return state.plants.find((plant) => plant.id === id) ?? null;
}

export function camerasOpen(state) {
  return state.cameraBaseUrl !== null;
}

export function camerasShown(state) {
  return isCameraView(state.view) && camerasOpen(state) && !state.camerasOpening;
}

export function sessionActive(state) {
  return state.vncState !== 'idle' || camerasOpen(state) || state.camerasOpening;
}

export function serviceActive(state) {
  return Boolean(state.serviceInfo?.status?.active);
}

export function serviceActiveFor(state, plantId) {
  return serviceActive(state) && plantId != null && state.serviceInfo.status.plantId === plantId;
}

export function statusContext(state) {
  return {
    sessionPlantId: state.sessionPlantId,
    vncState: state.vncState,
    camerasOpen: camerasOpen(state),
    camerasOpening: state.camerasOpening,
    servicePlantId: serviceActive(state) ? state.serviceInfo.status.plantId : null,
  };
}

// ---- changes that several flows make; each edits a commit's draft ----

// The chip shows `text`, or the session state's own text when none is given.
export function setChip(draft, text) {
  draft.chipText = text ?? null;
  draft.chipTooltip = null;
}

export function setError(draft, text) {
  draft.errorText = text == null || text === '' ? null : errorMessage(text);
  draft.noticeText = null;
  setChip(draft);
}

export function setNotice(draft, text) {
  draft.noticeText = text;
  draft.errorText = null;
  setChip(draft);
}

export function setVncState(draft, vncState, chipText) {
  draft.vncState = vncState;
  draft.sessionPlantId = vncState === 'idle' && !camerasOpen(draft) && !draft.camerasOpening ? null : draft.selectedPlantId;
  setChip(draft, chipText);
}

// `label` left out gives the busy overlay's default second step.
export function setBusySteps(draft, step, label) {
  draft.busyStep = { step, label };
}

export function showError(text) {
  store.commit((draft) => setError(draft, text));
}

export function showNotice(text) {
  store.commit((draft) => setNotice(draft, text));
}
