import { INACTIVE_SERVICE_STATUS } from '../logic/session.js';

// The one state of the page. Nothing is kept in browser storage; everything
// comes from the commands.
export const ui = {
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
  searchQuery: '',
};

export function selectedPlant() {
  return ui.plants.find((plant) => plant.id === ui.selectedPlantId) ?? null;
}

export function plantById(id) {
  return ui.plants.find((plant) => plant.id === id) ?? null;
}

export function camerasOpen() {
  return ui.cameraBaseUrl !== null;
}

export function sessionActive() {
  return ui.vncState !== 'idle' || camerasOpen() || ui.camerasOpening;
}

export function serviceActive() {
  return Boolean(ui.serviceInfo?.status?.active);
}

export function serviceActiveFor(plantId) {
  return serviceActive() && plantId != null && ui.serviceInfo.status.plantId === plantId;
}

export function statusContext() {
  return {
    sessionPlantId: ui.sessionPlantId,
    vncState: ui.vncState,
    camerasOpen: camerasOpen(),
    camerasOpening: ui.camerasOpening,
    servicePlantId: serviceActive() ? ui.serviceInfo.status.plantId : null,
  };
}
