// The plant dialog with its visualisation and camera dialogs. The working
// lists hold the dialog's copies; nothing reaches the back end before
// "Speichern".
import { byId, el, icon, show, field, showModal, closeDialog } from './dom.js';
import { store } from './state.js';
import { callCommand } from './commands.js';
import { errorMessage, looksLikeIpAddress, plantNameFromFileName } from '../logic/text.js';
import { visuEntrySub, cameraEntrySub, viewsAfterSave } from '../logic/plants.js';
import { takeOverVisu, takeOverCamera, workingCopies, replaceOrAppend, plantToSave, newId } from '../logic/entries.js';

let workingVisus = [];
let workingCameras = [];
let editingVisuId = null;
let editingCameraId = null;

const CAMERA_HINTS = new Map([
  ['axis', 'Standard Axis (VAPIX): Live-Bild /axis-cgi/mjpg/video.cgi, sonst Einzelbilder /axis-cgi/jpg/image.cgi.'],
  ['mobotix', 'Standard Mobotix: Live-Bild /control/faststream.jpg?stream=full, sonst Einzelbilder /record/current.jpg.'],
  ['reolink', 'Standard Reolink: Einzelbilder über /cgi-bin/api.cgi?cmd=Snap (Zugangsdaten übernimmt Vantiro).'],
  ['other', 'Pfad zu einem MJPEG-Strom oder JPEG-Einzelbild der Kamera eintragen (siehe Handbuch der Kamera).'],
]);

function setError(id, text) {
  const box = byId(id);
  box.textContent = text ?? '';
  show(box, Boolean(text));
}

function setFileLabel(label) {
  const drop = byId('file-drop');
  if (label) {
    byId('file-label').textContent = `✓ ${label} – andere Datei wählen`;
    drop.classList.add('loaded');
  } else {
    byId('file-label').textContent = '.conf-Datei auswählen';
    drop.classList.remove('loaded');
  }
}

function entryItem(iconName, name, sub, onEdit) {
  const edit = el('button', { class: 'ghost small-btn', type: 'button', text: 'Bearbeiten' });
  edit.addEventListener('click', onEdit);
  return el(
    'li',
    {},
    icon(iconName),
    el('div', { class: 'pl-text' }, el('div', { class: 'pl-name', text: name }), el('div', { class: 'pl-sub', text: sub })),
    edit,
  );
}

function renderVisuList() {
  const list = byId('visu-list');
  list.replaceChildren(...workingVisus.map((visu) => entryItem('monitor', visu.name, visuEntrySub(visu), () => openVisuDialog(visu))));
  show(list, workingVisus.length > 0);
}

function renderCameraList() {
  const list = byId('cam-list');
  list.replaceChildren(...workingCameras.map((camera) => entryItem('camera', camera.name, cameraEntrySub(camera), () => openCameraDialog(camera))));
  show(list, workingCameras.length > 0);
}

export function openPlantDialog(plant) {
  const form = byId('plant-form');
  store.commit({ editingPlantId: plant ? plant.id : null });
  byId('dlg-title').textContent = plant ? 'Kraftwerk bearbeiten' : 'Kraftwerk hinzufügen';
  form.reset();
  field(form, 'name').value = plant?.name ?? '';
  field(form, 'wgConfig').value = plant?.wgConfig ?? '';
  field(form, 'vncHost').value = plant?.vncHost ?? '';
  field(form, 'vncPort').value = String(plant?.vncPort ?? 5900);
  field(form, 'vncPassword').value = plant?.vncPassword ?? '';
  field(form, 'vncName').value = plant?.vncName ?? '';
  workingCameras = workingCopies(plant?.cameras);
  workingVisus = workingCopies(plant?.visus);
  renderVisuList();
  renderCameraList();
  setFileLabel(plant && plant.wgConfig ? 'Konfiguration hinterlegt' : null);
  byId('conf-details').open = false;
  show(byId('btn-delete'), plant != null);
  setError('form-error', null);
  showModal(byId('dlg'));
}

async function onConfigFile() {
  const input = byId('conf-file');
  const file = input.files?.[0];
  if (!file) return;
  const form = byId('plant-form');
  try {
    field(form, 'wgConfig').value = await file.text();
  } catch (error) {
    setError('form-error', errorMessage(error));
    return;
  } finally {
    input.value = '';
  }
  const name = field(form, 'name');
  if (name.value === '') name.value = plantNameFromFileName(file.name);
  setFileLabel(file.name);
}

async function savePlant(event) {
  event.preventDefault();
  const form = byId('plant-form');
  const values = {};
  for (const name of ['name', 'wgConfig', 'vncHost', 'vncPort', 'vncPassword', 'vncName']) values[name] = field(form, name).value;
  if (values.wgConfig.trim() === '') {
    setError('form-error', 'Bitte eine WireGuard-Konfiguration auswählen oder einfügen.');
    return;
  }
  const plant = plantToSave(values, {
    id: store.state.editingPlantId ?? newId(),
    visus: workingVisus,
    cameras: workingCameras,
  });
  let answer;
  try {
    answer = await callCommand('save_plant', { plant });
  } catch (error) {
    setError('form-error', errorMessage(error));
    return;
  }
  const views = viewsAfterSave(store.state, plant);
  store.commit({ plants: answer, selectedPlantId: plant.id, view: views.view, lastVncView: views.lastVncView, cameraKey: '' });
  closeDialog(byId('dlg'));
}

async function deletePlant() {
  const id = store.state.editingPlantId;
  if (id == null) return;
  // In the desktop shell confirm is a native message box that answers with
  // a promise; a browser answers at once. Awaiting serves both.
  const confirmed = await window.confirm('Dieses Kraftwerk wirklich löschen?');
  if (!confirmed) return;
  let answer;
  try {
    answer = await callCommand('delete_plant', { id });
  } catch (error) {
    setError('form-error', errorMessage(error));
    return;
  }
  store.commit((draft) => {
    draft.plants = answer;
    if (draft.selectedPlantId === id) {
      draft.selectedPlantId = answer[0]?.id ?? null;
      draft.view = 'vnc';
      draft.lastVncView = 'vnc';
    }
  });
  closeDialog(byId('dlg'));
}

function plantNameForSubDialog() {
  const name = field(byId('plant-form'), 'name').value;
  return name === '' ? 'Neues Kraftwerk' : name;
}

function passwordPlaceholder(entry) {
  return entry?.hasPassword ? 'gespeichert – leer lassen = unverändert' : '';
}

function openVisuDialog(visu) {
  const form = byId('visu-form');
  editingVisuId = visu ? visu.id : null;
  byId('visu-dlg-title').textContent = visu ? 'Visualisierung bearbeiten' : 'Visualisierung hinzufügen';
  byId('visu-dlg-plant').textContent = plantNameForSubDialog();
  form.reset();
  field(form, 'name').value = visu?.name ?? '';
  field(form, 'host').value = visu?.host ?? '';
  field(form, 'port').value = String(visu?.port ?? 5900);
  field(form, 'password').value = visu?.password ?? '';
  field(form, 'password').placeholder = passwordPlaceholder(visu);
  show(byId('visu-delete'), visu != null);
  setError('visu-error', null);
  showModal(byId('dlg-visu'));
}

function takeVisu(event) {
  event.preventDefault();
  const form = byId('visu-form');
  const fields = {};
  for (const name of ['name', 'host', 'port', 'password']) fields[name] = field(form, name).value;
  if (!looksLikeIpAddress(fields.host)) {
    setError('visu-error', 'Bitte eine gültige IP-Adresse eintragen (z. B. 192.168.10.251).');
    return;
  }
  const existing = workingVisus.find((visu) => visu.id === editingVisuId) ?? null;
  workingVisus = replaceOrAppend(workingVisus, takeOverVisu(fields, existing, newId()));
  renderVisuList();
  closeDialog(byId('dlg-visu'));
}

function updateCameraHint() {
  const form = byId('cam-form');
  const vendor = field(form, 'vendor').value;
  byId('cam-path-hint').textContent = CAMERA_HINTS.get(vendor) ?? CAMERA_HINTS.get('other');
}

function openCameraDialog(camera) {
  const form = byId('cam-form');
  editingCameraId = camera ? camera.id : null;
  byId('cam-dlg-title').textContent = camera ? 'Kamera bearbeiten' : 'Kamera hinzufügen';
  byId('cam-dlg-plant').textContent = plantNameForSubDialog();
  form.reset();
  field(form, 'name').value = camera?.name ?? '';
  field(form, 'vendor').value = camera?.vendor ?? 'mobotix';
  field(form, 'host').value = camera?.host ?? '';
  field(form, 'port').value = String(camera?.port ?? 80);
  field(form, 'username').value = camera?.username ?? '';
  field(form, 'password').value = camera?.password ?? '';
  field(form, 'password').placeholder = passwordPlaceholder(camera);
  field(form, 'path').value = camera?.path ?? '';
  byId('cam-adv').open = Boolean(camera?.path);
  updateCameraHint();
  show(byId('cam-delete'), camera != null);
  setError('cam-error', null);
  showModal(byId('dlg-cam'));
}

function takeCamera(event) {
  event.preventDefault();
  const form = byId('cam-form');
  const fields = {};
  for (const name of ['name', 'vendor', 'host', 'port', 'username', 'password', 'path']) fields[name] = field(form, name).value;
  if (!looksLikeIpAddress(fields.host)) {
    setError('cam-error', 'Bitte eine gültige IP-Adresse eintragen (z. B. 192.168.10.60).');
    return;
  }
  const existing = workingCameras.find((camera) => camera.id === editingCameraId) ?? null;
  workingCameras = replaceOrAppend(workingCameras, takeOverCamera(fields, existing, newId()));
  renderCameraList();
  closeDialog(byId('dlg-cam'));
}

export function wirePlantDialogs() {
  byId('btn-add').addEventListener('click', () => openPlantDialog(null));
  byId('empty-add').addEventListener('click', () => openPlantDialog(null));
  byId('conf-file').addEventListener('change', onConfigFile);
  // A required field inside the closed details could not show its hint.
  field(byId('plant-form'), 'wgConfig').addEventListener('invalid', () => {
    byId('conf-details').open = true;
  });
  byId('plant-form').addEventListener('submit', savePlant);
  byId('btn-cancel').addEventListener('click', () => closeDialog(byId('dlg')));
  byId('btn-delete').addEventListener('click', deletePlant);

  byId('visu-add').addEventListener('click', () => openVisuDialog(null));
  byId('visu-form').addEventListener('submit', takeVisu);
  byId('visu-cancel').addEventListener('click', () => closeDialog(byId('dlg-visu')));
  byId('visu-delete').addEventListener('click', () => {
    workingVisus = workingVisus.filter((visu) => visu.id !== editingVisuId);
    renderVisuList();
    closeDialog(byId('dlg-visu'));
  });

  byId('cam-add').addEventListener('click', () => openCameraDialog(null));
  byId('cam-form').addEventListener('submit', takeCamera);
  byId('cam-cancel').addEventListener('click', () => closeDialog(byId('dlg-cam')));
  byId('cam-delete').addEventListener('click', () => {
    workingCameras = workingCameras.filter((camera) => camera.id !== editingCameraId);
    renderCameraList();
    closeDialog(byId('dlg-cam'));
  });
  field(byId('cam-form'), 'vendor').addEventListener('change', () => {
    updateCameraHint();
    if (field(byId('cam-form'), 'vendor').value === 'other') byId('cam-adv').open = true;
  });
}
