// Plant rows, views and their derived texts. Pure functions over the rows
// that list_plants answers and over a small context of the session state.
import { foldText, vendorName, plural } from './text.js';

export const DEFAULT_VNC_PORT = 5900;
export const DEFAULT_CAMERA_PORT = 80;

export function visusOf(plant) {
  return Array.isArray(plant?.visus) ? plant.visus : [];
}

export function camerasOf(plant) {
  return Array.isArray(plant?.cameras) ? plant.cameras : [];
}

export function isCameraView(view) {
  return view === 'grid' || String(view).startsWith('cam:');
}

// The visualisation id of a view: the text after "vnc:", null for "vnc".
export function visuIdOfView(view) {
  return String(view).startsWith('vnc:') ? String(view).slice(4) : null;
}

export function ownVisuName(plant) {
  const name = typeof plant?.vncName === 'string' ? plant.vncName.trim() : '';
  return name === '' ? 'Visualisierung' : name;
}

// Name, host and port of a view's visualisation, or null when the plant has
// no such visualisation.
export function visuOfView(plant, view) {
  if (!plant) return null;
  const visuId = visuIdOfView(view);
  if (visuId === null) {
    return { id: null, name: ownVisuName(plant), host: plant.vncHost, port: plant.vncPort };
  }
  const visu = visusOf(plant).find((entry) => entry.id === visuId);
  return visu ? { id: visu.id, name: visu.name, host: visu.host, port: visu.port } : null;
}

export function plantSearchText(plant) {
  const parts = [plant.name, plant.vncHost, plant.vncName ?? ''];
  for (const visu of visusOf(plant)) parts.push(visu.name, visu.host);
  for (const camera of camerasOf(plant)) parts.push(camera.name, camera.host, vendorName(camera.vendor));
  return foldText(parts.map((part) => String(part ?? '')).join(' '));
}

export function plantMatches(plant, terms) {
  if (terms.length === 0) return true;
  const text = plantSearchText(plant);
  return terms.every((term) => text.includes(term));
}

// " · 2 Kameras" and the like; empty when the list is empty.
export function cameraCountSuffix(count) {
  return count > 0 ? ` · ${count} ${plural(count, 'Kamera', 'Kameras')}` : '';
}

// The status dot and line of a sidebar row. `ctx` holds the session state:
// sessionPlantId, vncState, camerasOpen, camerasOpening, servicePlantId
// (the plant the active VPN-only service carries, or null).
export function plantStatus(plant, ctx) {
  const serviceActive = ctx.servicePlantId != null && ctx.servicePlantId === plant.id;
  if (ctx.sessionPlantId != null && plant.id === ctx.sessionPlantId) {
    if (ctx.vncState === 'connecting' || ctx.camerasOpening) return { dot: 'busy', text: 'Verbinde …' };
    if (ctx.vncState === 'connected') {
      return { dot: 'on', text: serviceActive ? 'Verbunden · Nur-VPN' : 'Verbunden' };
    }
    if (ctx.camerasOpen) return { dot: 'on', text: 'Kameras geöffnet' };
  }
  if (serviceActive) return { dot: 'svc', text: 'Nur VPN aktiv' };
  const further = visusOf(plant).length;
  const visuPart = further > 0 ? ` · ${further + 1} Visualisierungen` : '';
  return { dot: '', text: `VNC ${plant.vncHost}${visuPart}${cameraCountSuffix(camerasOf(plant).length)}` };
}

function passwordSuffix(entry) {
  if (typeof entry.password === 'string' && entry.password !== '') return ' · Kennwort neu';
  return entry.hasPassword ? ' · Kennwort gespeichert' : '';
}

export function visuEntrySub(visu) {
  return `VNC ${visu.host}:${visu.port}${passwordSuffix(visu)}`;
}

export function cameraEntrySub(camera) {
  const port = Number(camera.port) === DEFAULT_CAMERA_PORT ? '' : `:${camera.port}`;
  const user = camera.username ? ` · ${camera.username}` : '';
  return `${vendorName(camera.vendor)} · ${camera.host}${port}${user}${passwordSuffix(camera)}`;
}

// The view to show after a save: views on visualisations or cameras that the
// plant no longer has fall back.
export function viewsAfterSave({ view, lastVncView }, plant) {
  const visuIds = new Set(visusOf(plant).map((visu) => visu.id));
  const cameraIds = new Set(camerasOf(plant).map((camera) => camera.id));
  let nextView = view;
  let nextLast = lastVncView;
  const lastId = visuIdOfView(lastVncView);
  if (lastId !== null && !visuIds.has(lastId)) {
    nextLast = 'vnc';
    if (!isCameraView(nextView)) nextView = 'vnc';
  }
  if (String(nextView).startsWith('cam:') && !cameraIds.has(String(nextView).slice(4))) {
    nextView = cameraIds.size > 0 ? 'grid' : 'vnc';
  }
  if (nextView === 'grid' && cameraIds.size === 0) nextView = 'vnc';
  return { view: nextView, lastVncView: nextLast };
}
