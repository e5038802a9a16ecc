// The sidebar: plant list with its status lines and the sub-list of the
// selected plant; also the plant bar above the main area. What a click on a
// row or an entry does is handed in by the controls.
import { byId, el, icon, show } from './dom.js';
import { selectedPlant, statusContext } from './state.js';
import { plantInitials, searchTerms } from '../logic/text.js';
import { plantMatches, plantStatus, visusOf, camerasOf, isCameraView, visuOfView, ownVisuName } from '../logic/plants.js';
import { features } from './features.js';

let actions = { selectPlant: () => {}, switchView: () => {} };

export function wirePlantList({ selectPlant, switchView }) {
  actions = { selectPlant, switchView };
}

function subItem(state, view, iconName, name) {
  const item = el('li', { class: state.view === view ? 'sub-item active' : 'sub-item', title: name }, icon(iconName), el('span', { text: name }));
  item.addEventListener('click', (event) => {
    event.stopPropagation();
    actions.switchView(view);
  });
  return item;
}

function subList(state, plant) {
  const cameras = features.cameras ? camerasOf(plant) : [];
  const visus = visusOf(plant);
  if (cameras.length === 0 && visus.length === 0) return null;
  const list = el('ul');
  list.append(subItem(state, 'vnc', 'monitor', ownVisuName(plant)));
  for (const visu of visus) list.append(subItem(state, `vnc:${visu.id}`, 'monitor', visu.name));
  if (cameras.length > 0) {
    list.append(subItem(state, 'grid', 'grid', 'Alle Kameras'));
    for (const camera of cameras) list.append(subItem(state, `cam:${camera.id}`, 'camera', camera.name));
  }
  return el('li', { class: 'sub-list' }, list);
}

function plantRow(state, plant, ctx) {
  const status = plantStatus(plant, ctx);
  const row = el(
    'li',
    { class: plant.id === state.selectedPlantId ? 'plant active' : 'plant', title: plant.name },
    el('div', { class: 'avatar', text: plantInitials(plant.name) }),
    el(
      'div',
      { class: 'plant-text' },
      el('div', { class: 'name', text: plant.name }),
      el('div', { class: 'line' }, el('span', { class: status.dot ? `sdot ${status.dot}` : 'sdot' }), el('span', { class: 'st', text: status.text })),
    ),
  );
  row.addEventListener('click', () => actions.selectPlant(plant.id));
  return row;
}

export function matchingPlants(state) {
  const terms = searchTerms(state.searchQuery);
  return state.plants.filter((plant) => plantMatches(plant, terms));
}

function renderPlantBar(state) {
  const plant = selectedPlant(state);
  show(byId('plant-bar'), plant !== null);
  if (!plant) return;
  byId('plant-avatar').textContent = plantInitials(plant.name);
  byId('plant-title').textContent = plant.name;
  const camView = isCameraView(state.view);
  const shownView = camView ? state.lastVncView : state.view;
  const visu = visuOfView(plant, shownView) ?? visuOfView(plant, 'vnc');
  byId('plant-sub').textContent = `${visu.name} ${visu.host}:${visu.port}`;
  const cameras = camerasOf(plant);
  show(byId('view-tabs'), features.cameras && cameras.length > 0);
  byId('tab-cams-count').textContent = String(cameras.length);
  const vncTab = byId('tab-vnc');
  vncTab.querySelector('.label').textContent = visu.name;
  vncTab.classList.toggle('active', !camView);
  byId('tab-cams').classList.toggle('active', camView);
}

// The rows are rebuilt only when what they show has changed, so that a pass
// for something else never swaps a row away under a click.
const LIST_FIELDS = ['plants', 'selectedPlantId', 'view', 'searchQuery', 'sessionPlantId', 'vncState', 'cameraBaseUrl', 'camerasOpening', 'serviceInfo'];

function renderRows(state) {
  const list = byId('plant-list');
  const shown = matchingPlants(state);
  const total = state.plants.length;
  byId('plant-count').textContent = shown.length < total ? `${shown.length}/${total}` : String(total);
  const items = [];
  if (total === 0) items.push(el('li', { class: 'list-empty', text: 'Noch kein Kraftwerk angelegt.' }));
  else if (shown.length === 0) items.push(el('li', { class: 'list-empty', text: 'Kein Kraftwerk gefunden.' }));
  const ctx = statusContext(state);
  for (const plant of shown) {
    items.push(plantRow(state, plant, ctx));
    if (plant.id === state.selectedPlantId) {
      const sub = subList(state, plant);
      if (sub) items.push(sub);
    }
  }
  list.replaceChildren(...items);
}

export function renderPlantList(state, previous) {
  if (previous === null || LIST_FIELDS.some((field) => state[field] !== previous[field])) renderRows(state);
  renderPlantBar(state);
}
