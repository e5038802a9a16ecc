// Export and import dialogs (features.transfer).
import { byId, el, field, show, showModal, closeDialog } from './dom.js';
import { store, showError, showNotice } from './state.js';
import { callCommand } from './commands.js';
import { errorMessage, fileNameOfPath } from '../logic/text.js';
import {
  EXCHANGE_FILTERS,
  exportEntrySub,
  exportProblem,
  exportDefaultPath,
  exportNotice,
  importEntrySub,
  importChoices,
  importNotice,
} from '../logic/transfer.js';
import { features } from './features.js';

function setError(id, text) {
  const box = byId(id);
  box.textContent = text ?? '';
  show(box, Boolean(text));
}

// A check box with name and sub line; a click on the texts toggles it.
function pickEntry(name, sub, extra = []) {
  const box = el('input', { type: 'checkbox' });
  const item = el(
    'li',
    {},
    el('label', { class: 'pick' }, box, el('span', { class: 'pl-text' }, el('span', { class: 'pl-name', text: name }), el('span', { class: 'pl-sub', text: sub }))),
    ...extra,
  );
  return { item, box };
}

// ---- export ----

let exportEntries = [];

function openExport() {
  const { plants } = store.state;
  if (plants.length === 0) {
    showError('Es sind noch keine Kraftwerke angelegt, die exportiert werden könnten.');
    return;
  }
  byId('export-form').reset();
  setError('export-error', null);
  exportEntries = plants.map((plant) => {
    const { item, box } = pickEntry(plant.name, exportEntrySub(plant));
    box.checked = true;
    return { plant, item, box };
  });
  byId('export-list').replaceChildren(...exportEntries.map((entry) => entry.item));
  showModal(byId('dlg-export'));
}

async function submitExport(event) {
  event.preventDefault();
  const form = byId('export-form');
  const chosen = exportEntries.filter((entry) => entry.box.checked).map((entry) => entry.plant);
  const password = field(form, 'pw').value;
  const problem = exportProblem(chosen, password, field(form, 'pw2').value);
  if (problem) {
    setError('export-error', problem);
    return;
  }
  setError('export-error', null);
  let path;
  try {
    const dialog = await import('../shell/dialog.js');
    path = await dialog.save({ title: 'Konfiguration exportieren', filters: EXCHANGE_FILTERS, defaultPath: exportDefaultPath(chosen) });
  } catch (error) {
    setError('export-error', errorMessage(error));
    return;
  }
  if (typeof path !== 'string' || path === '') return;
  const ok = byId('export-ok');
  ok.disabled = true;
  ok.textContent = 'Verschlüssele …';
  try {
    const count = await callCommand('export_plants', {
      ids: chosen.map((plant) => plant.id),
      includePasswords: field(form, 'withPw').checked,
      password,
      path,
    });
    closeDialog(byId('dlg-export'));
    showNotice(exportNotice(count, path));
  } catch (error) {
    setError('export-error', errorMessage(error));
  } finally {
    ok.disabled = false;
    ok.textContent = 'Exportieren …';
  }
}

// ---- import ----

let importPath = null;
let importStep = 'pw';
let importEntries = [];

function setImportStep(step) {
  importStep = step;
  show(byId('import-step-pw'), step === 'pw');
  show(byId('import-step-pick'), step === 'pick');
  byId('import-ok').textContent = step === 'pw' ? 'Weiter' : 'Importieren';
}

export async function cancelImport() {
  closeDialog(byId('dlg-import'));
  try {
    await callCommand('import_apply', { choices: null });
  } catch {
    // A pending import that cannot be discarded is replaced by the next one.
  }
}

export async function openImport(path) {
  if (!features.transfer) return;
  let chosen = path;
  if (chosen === undefined || chosen === null) {
    const dialog = await import('../shell/dialog.js');
    chosen = await dialog.open({ title: 'Konfiguration importieren', multiple: false, directory: false, filters: EXCHANGE_FILTERS });
  }
  if (typeof chosen !== 'string' || chosen === '') return;
  const dialog = byId('dlg-import');
  if (dialog.open) await cancelImport();
  importPath = chosen;
  byId('import-form').reset();
  setError('import-error', null);
  setImportStep('pw');
  byId('import-file').textContent = fileNameOfPath(chosen);
  showModal(dialog);
  field(byId('import-form'), 'pw').focus();
}

function importEntry(row) {
  const extra = [];
  let select = null;
  if (row.error) {
    extra.push(el('div', { class: 'pl-err', text: `Wird nicht importiert: ${row.error}` }));
  } else if (row.conflict) {
    select = el(
      'select',
      {},
      el('option', { value: 'replace', text: 'Ersetzen' }),
      el('option', { value: 'keep', text: 'Beide behalten' }),
      el('option', { value: 'skip', text: 'Überspringen' }),
    );
    extra.push(el('span', { class: 'tag', text: 'schon vorhanden' }), select);
  }
  const { item, box } = pickEntry(row.name, importEntrySub(row), extra);
  box.checked = !row.error;
  box.disabled = Boolean(row.error);
  if (row.error) item.classList.add('invalid');
  if (select) {
    select.addEventListener('change', () => {
      box.checked = select.value !== 'skip';
    });
    box.addEventListener('change', () => {
      if (!box.checked) select.value = 'skip';
      else if (select.value === 'skip') select.value = 'replace';
    });
  }
  return { index: row.index, item, box, select };
}

async function submitImportPassword() {
  const password = field(byId('import-form'), 'pw').value;
  if (password === '') {
    setError('import-error', 'Bitte das Passwort der Exportdatei eingeben.');
    return;
  }
  const ok = byId('import-ok');
  ok.disabled = true;
  ok.textContent = 'Entschlüssele …';
  try {
    const rows = await callCommand('import_open', { path: importPath, password });
    setError('import-error', null);
    importEntries = rows.map(importEntry);
    byId('import-list').replaceChildren(...importEntries.map((entry) => entry.item));
    setImportStep('pick');
  } catch (error) {
    setError('import-error', errorMessage(error));
    ok.textContent = 'Weiter';
  } finally {
    ok.disabled = false;
  }
}

async function submitImportChoice() {
  const choices = importChoices(
    importEntries.map((entry) => ({
      index: entry.index,
      ticked: entry.box.checked,
      disabled: entry.box.disabled,
      choice: entry.select ? entry.select.value : null,
    })),
  );
  if (choices.every((choice) => choice.action === 'skip')) {
    setError('import-error', 'Bitte mindestens ein Kraftwerk auswählen.');
    return;
  }
  let result;
  try {
    result = await callCommand('import_apply', { choices });
  } catch (error) {
    setError('import-error', errorMessage(error));
    return;
  }
  closeDialog(byId('dlg-import'));
  store.commit((draft) => {
    draft.plants = result.plants;
    if (draft.selectedPlantId === null) draft.selectedPlantId = draft.plants[0]?.id ?? null;
    draft.cameraKey = '';
  });
  showNotice(importNotice(result));
}

export function wireTransfer() {
  byId('btn-export').addEventListener('click', openExport);
  byId('export-form').addEventListener('submit', submitExport);
  byId('export-cancel').addEventListener('click', () => closeDialog(byId('dlg-export')));
  byId('export-all').addEventListener('click', () => exportEntries.forEach((entry) => (entry.box.checked = true)));
  byId('export-none').addEventListener('click', () => exportEntries.forEach((entry) => (entry.box.checked = false)));

  byId('btn-import').addEventListener('click', () => openImport().catch((error) => showError(errorMessage(error))));
  byId('import-form').addEventListener('submit', (event) => {
    event.preventDefault();
    if (importStep === 'pw') submitImportPassword();
    else submitImportChoice();
  });
  byId('import-cancel').addEventListener('click', cancelImport);
  byId('dlg-import').addEventListener('cancel', (event) => {
    event.preventDefault();
    cancelImport();
  });
}
