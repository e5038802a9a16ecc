// The camera area: the grid of tiles, the single view with its pan/tilt/zoom
// panel, and opening the cameras.
//
// `cameraKey` in the state is what the area shows; a flow empties it to have
// the area rebuilt. The area records what it has drawn with a commit of its
// own, which the store renders after the current pass.
//
// WebKitGTK goes on reading a multipart picture whose image has lost its
// source, and such a picture holds one of the page's few connections to its
// port. So every picture the page drops while the cameras stay open is also
// ended on the proxy by its address; when the cameras close, the proxy ends
// with the session and ends them all.
import { byId, el, icon } from './dom.js';
import { store, plantById, selectedPlant, camerasOpen, camerasShown, showError, setBusySteps, setChip, setError, setVncState } from './state.js';
import { callCommand } from './commands.js';
import { endSession, onSessionEnd } from './session-end.js';
import { errorMessage } from '../logic/text.js';
import { camerasOf } from '../logic/plants.js';
import {
  cameraKey,
  pictureClock,
  pictureAddress,
  pictureEndAddress,
  tileCaption,
  singleTitle,
  hasPtz,
  ptzButtons,
  presetOptions,
  pictureTooltip,
  centerAction,
  wheelZoom,
} from '../logic/cameras.js';
import { features } from './features.js';

let actions = { switchView: () => {} };
const nextTime = pictureClock();
// The pictures in the area now.
let pictures = [];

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

// ---- one picture ----

// Until its first frame arrives, a picture shows the spinner over its box:
// a camera that does not answer keeps the proxy waiting for seconds before
// the image reports its error.
function showPicture(picture) {
  const { image, message } = picture;
  picture.time = nextTime();
  picture.running = true;
  message.replaceChildren(el('div', { class: 'spinner small' }));
  message.hidden = false;
  image.hidden = false;
  image.src = pictureAddress(picture.baseUrl, picture.kind, picture.camera.id, picture.time);
}

async function explainBrokenPicture(picture, plantId) {
  const { image, message } = picture;
  picture.running = false;
  image.hidden = true;
  message.replaceChildren(el('div', { class: 'spinner small' }));
  message.hidden = false;
  let text;
  try {
    await callCommand('camera_check', { plantId, cameraId: picture.camera.id });
    text = 'Bild unterbrochen.';
  } catch (error) {
    text = errorMessage(error);
  }
  if (!pictures.includes(picture)) return;
  const retry = el('button', { class: 'ghost', type: 'button', text: 'Erneut versuchen' });
  retry.addEventListener('click', (event) => {
    event.stopPropagation();
    showPicture(picture);
  });
  message.replaceChildren(el('p', { text }), retry);
}

// An image and its message box in `container`, loading at once.
function addPicture(container, camera, kind, baseUrl, plantId) {
  const image = el('img', { alt: camera.name });
  const message = el('div', { class: 'cam-msg', hidden: true });
  const picture = { camera, kind, baseUrl, image, message, time: null, running: false };
  // WebKit reports a multipart picture's load once, with its first frame.
  image.addEventListener('load', () => {
    if (pictures.includes(picture) && picture.running) message.hidden = true;
  });
  image.addEventListener('error', () => {
    // A dropped picture's late error is no longer this area's business.
    if (pictures.includes(picture) && image.getAttribute('src')) explainBrokenPicture(picture, plantId);
  });
  container.append(image, message);
  pictures.push(picture);
  showPicture(picture);
  return picture;
}

function endOnProxy(picture) {
  // Loaded as an image, which the page's policy admits for the proxy; the
  // answer has no content, so its error event is expected.
  const end = new Image();
  end.src = pictureEndAddress(picture.baseUrl, picture.kind, picture.camera.id, picture.time);
}

// Empties the area. `tellProxy`: the cameras stay open, so the proxy is told
// of each picture that was still running.
function clearCameras({ tellProxy }) {
  const content = byId('cam-content');
  const dropped = pictures;
  pictures = [];
  for (const picture of dropped) {
    picture.image.removeAttribute('src');
    if (tellProxy && picture.running) endOnProxy(picture);
  }
  for (const image of content.querySelectorAll('img')) image.removeAttribute('src');
  content.replaceChildren();
}

// ---- pan, tilt and zoom ----

async function addPtzControls(camera, container, picture, plantId) {
  const isAxis = camera.vendor === 'axis';
  let presets;
  try {
    presets = await callCommand('camera_ptz_presets', { plantId, cameraId: camera.id });
  } catch {
    return;
  }
  const { state } = store;
  if (!container.isConnected || state.view !== `cam:${camera.id}` || state.sessionPlantId !== plantId) return;

  const send = async (action) => {
    try {
      await callCommand('camera_ptz', { plantId, cameraId: camera.id, action });
    } catch (error) {
      showError(errorMessage(error));
    }
  };
  const panel = el('div', { class: 'ptz' });
  panel.addEventListener('click', (event) => event.stopPropagation());

  const options = presetOptions(presets);
  if (options.length > 0) {
    const select = el('select', { title: 'Preset anfahren' }, ...options.map((option) => el('option', { value: option.value, text: option.label })));
    select.addEventListener('change', async () => {
      if (select.value === '') return;
      const no = Number(select.value);
      select.disabled = true;
      await send({ kind: 'preset', no });
      select.disabled = false;
      select.value = '';
    });
    panel.append(select);
  }
  for (const button of ptzButtons(isAxis)) {
    const control = el('button', { class: 'icon-btn', type: 'button', title: button.title, 'aria-label': button.title }, icon(button.icon));
    control.addEventListener('click', async () => {
      control.disabled = true;
      await send(button.action);
      control.disabled = false;
    });
    panel.append(control);
  }

  const { image } = picture;
  image.title = pictureTooltip(isAxis);
  if (isAxis) {
    image.classList.add('ptz-target');
    image.addEventListener('click', (event) => {
      const action = centerAction(event.clientX, event.clientY, image.getBoundingClientRect(), image.naturalWidth, image.naturalHeight);
      if (action) send(action);
    });
  }
  const zoomFor = wheelZoom();
  image.addEventListener(
    'wheel',
    (event) => {
      event.preventDefault();
      const action = zoomFor(event.deltaY, event.timeStamp);
      if (action) send(action);
    },
    { passive: false },
  );
  container.append(panel);
}

// ---- the two views ----

function renderGrid(content, cameras, baseUrl, plantId) {
  byId('cam-bar').hidden = true;
  const grid = el('div', { class: cameras.length === 1 ? 'cam-grid one' : 'cam-grid' });
  for (const camera of cameras) {
    const frame = el('div', { class: 'cam-frame' });
    const tile = el(
      'figure',
      { class: 'cam-tile', title: `${camera.name} öffnen` },
      frame,
      el('figcaption', {}, el('b', { text: camera.name }), el('span', { class: 'muted', text: tileCaption(camera) })),
    );
    tile.addEventListener('click', () => actions.switchView(`cam:${camera.id}`));
    addPicture(frame, camera, 'grid', baseUrl, plantId);
    grid.append(tile);
  }
  content.append(grid);
}

function renderSingle(content, camera, baseUrl, plantId) {
  byId('cam-bar').hidden = false;
  byId('cam-title').textContent = singleTitle(camera);
  const container = el('div', { class: 'cam-single' });
  content.append(container);
  const picture = addPicture(container, camera, 'live', baseUrl, plantId);
  if (hasPtz(camera)) addPtzControls(camera, container, picture, plantId);
}

function renderCameras(state) {
  const plant = plantById(state, state.sessionPlantId);
  if (!features.cameras || !plant || !camerasOpen(state)) return;
  const cameras = camerasOf(plant);
  const key = cameraKey(state.view, state.cameraBaseUrl, cameras);
  if (key === state.cameraKey) return;
  if (state.view !== 'grid') {
    const id = state.view.slice('cam:'.length);
    if (!cameras.some((camera) => camera.id === id)) {
      actions.switchView('grid');
      return;
    }
  }
  clearCameras({ tellProxy: true });
  store.commit({ cameraKey: key });
  const content = byId('cam-content');
  if (state.view === 'grid') renderGrid(content, cameras, state.cameraBaseUrl, plant.id);
  else renderSingle(content, cameras.find((camera) => camera.id === state.view.slice('cam:'.length)), state.cameraBaseUrl, plant.id);
}

export function renderCameraArea(state) {
  if (camerasShown(state)) {
    renderCameras(state);
    return;
  }
  // Leaving the camera views with the cameras open ends the pictures on the proxy.
  if (pictures.length > 0 || byId('cam-content').firstChild) clearCameras({ tellProxy: camerasOpen(state) });
  if (state.cameraKey !== '') store.commit({ cameraKey: '' });
}

function openCameraWeb() {
  const { state } = store;
  if (!String(state.view).startsWith('cam:') || state.sessionPlantId === null) return;
  callCommand('camera_web', { plantId: state.sessionPlantId, cameraId: state.view.slice('cam:'.length) }).catch((error) => showError(errorMessage(error)));
}

export function wireCameras({ switchView }) {
  actions = { switchView };
  byId('cam-back').addEventListener('click', () => actions.switchView('grid'));
  byId('cam-web').addEventListener('click', openCameraWeb);
  onSessionEnd(() => clearCameras({ tellProxy: false }));
}
