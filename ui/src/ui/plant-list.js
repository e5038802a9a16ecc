// The sidebar: plant list with live search, status lines and the sub-list
// of the selected plant; also the plant bar above the main area.
import { byId, el, icon, show } from './dom.js';
import { ui, selectedPlant, statusContext, sessionActive } from './state.js';
import { plantInitials, searchTerms } from '../logic/text.js';
import { plantMatches, plantStatus, visusOf, camerasOf, isCameraView, visuOfView, ownVisuName } from '../logic/plants.js';
import { endSession, renderMain, showError, switchView, updateButtons } from './frame.js';
import { connectVisualisation } from './visualisation.js';
import { features } from './features.js';

function subItem(view, iconName, name) {
  const item = el('li', { class: ui.view === view ? 'sub-item active' : 'sub-item', title: name }, icon(iconName), el('span', { text: name }));
  item.addEventListener('click', (event) => {
    event.stopPropagation();
    switchView(view);
  });
  return item;
}

function subList(plant) {
  const cameras = features.cameras ? camerasOf(plant) : [];
  const visus = visusOf(plant);
  if (cameras.length === 0 && visus.length === 0) return null;
  const list = el('ul');
  list.append(subItem('vnc', 'monitor', ownVisuName(plant)));
  for (const visu of visus) list.append(subItem(`vnc:${visu.id}`, 'monitor', visu.name));
  if (cameras.length > 0) {
    list.append(subItem('grid', 'grid', 'Alle Kameras'));
    for (const camera of cameras) list.append(subItem(`cam:${camera.id}`, 'camera', camera.name));
  }
  return el('li', { class: 'sub-list' }, list);
}

function plantRow(plant, ctx) {
  const status = plantStatus(plant, ctx);
  const row = el(
    'li',
    { class: plant.id === ui.selectedPlantId ? 'plant active' : 'plant', title: plant.name },
    el('div', { class: 'avatar', text: plantInitials(plant.name) }),
    el(
      'div',
      { class: 'plant-text' },
      el('div', { class: 'name', text: plant.name }),
      el('div', { class: 'line' }, el('span', { class: status.dot ? `sdot ${status.dot}` : 'sdot' }), el('span', { class: 'st', text: status.text })),
    ),
  );
  row.addEventListener('click', () => selectPlant(plant.id));
  return row;
}

export function matchingPlants() {
  const terms = searchTerms(ui.searchQuery);
  return ui.plants.filter((plant) => plantMatches(plant, terms));
}

function renderPlantBar() {
  const plant = selectedPlant();
  show(byId('plant-bar'), plant !== null);
  if (!plant) return;
  byId('plant-avatar').textContent = plantInitials(plant.name);
  byId('plant-title').textContent = plant.name;
  const camView = isCameraView(ui.view);
  const shownView = camView ? ui.lastVncView : ui.view;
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

export function renderList() {
  const list = byId('plant-list');
  const shown = matchingPlants();
  const total = ui.plants.length;
  byId('plant-count').textContent = shown.length < total ? `${shown.length}/${total}` : String(total);
  const items = [];
  if (total === 0) items.push(el('li', { class: 'list-empty', text: 'Noch kein Kraftwerk angelegt.' }));
  else if (shown.length === 0) items.push(el('li', { class: 'list-empty', text: 'Kein Kraftwerk gefunden.' }));
  const ctx = statusContext();
  for (const plant of shown) {
    items.push(plantRow(plant, ctx));
    if (plant.id === ui.selectedPlantId) {
      const sub = subList(plant);
      if (sub) items.push(sub);
    }
  }
  list.replaceChildren(...items);
  renderPlantBar();
  updateButtons();
}

export async function selectPlant(id) {
  if (id === ui.selectedPlantId) return;
  const wasRunning = ui.vncState !== 'idle';
  if (sessionActive()) await endSession();
  ui.selectedPlantId = id;
  ui.view = 'vnc';
  ui.lastVncView = 'vnc';
  showError(null);
  renderList();
  renderMain();
  if (wasRunning) connectVisualisation();
}

export function wireSearch() {
  const search = byId('plant-search');
  search.addEventListener('input', () => {
    ui.searchQuery = search.value;
    renderList();
  });
  search.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      search.value = '';
      ui.searchQuery = '';
      renderList();
    } else if (event.key === 'Enter') {
      event.preventDefault();
      const first = matchingPlants()[0];
      if (first) selectPlant(first.id);
    }
  });
}
