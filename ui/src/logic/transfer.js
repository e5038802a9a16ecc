// Rules of the export and import dialogs that need no DOM.
import { safeFileBase, plural } from './text.js';
import { cameraCountSuffix } from './plants.js';

export const EXCHANGE_FILTERS = [{ name: 'Vantiro-Konfiguration', extensions: ['vantiro'] }];
export const MIN_EXPORT_PASSWORD = 8;

export function visuCountSuffix(count) {
  return count > 0 ? ` · +${count} ${plural(count, 'Visualisierung', 'Visualisierungen')}` : '';
}

export function exportEntrySub(plant) {
  const visus = Array.isArray(plant.visus) ? plant.visus.length : 0;
  const cameras = Array.isArray(plant.cameras) ? plant.cameras.length : 0;
  return `VNC ${plant.vncHost}:${plant.vncPort}${visuCountSuffix(visus)}${cameraCountSuffix(cameras)}`;
}

export function importEntrySub(row) {
  const passwords = row.hasPassword ? ' · mit Kennwörtern' : '';
  return `VNC ${row.vncHost}:${row.vncPort}${visuCountSuffix(row.visus)}${cameraCountSuffix(row.cameras)}${passwords}`;
}

// The first problem of the export input, or null.
export function exportProblem(ids, password, repeated) {
  if (ids.length === 0) return 'Bitte mindestens ein Kraftwerk auswählen.';
  if (password.length < MIN_EXPORT_PASSWORD) return 'Das Passwort muss mindestens 8 Zeichen lang sein.';
  if (password !== repeated) return 'Die beiden Passwörter stimmen nicht überein.';
  return null;
}

export function exportDefaultPath(selectedPlants) {
  const base = selectedPlants.length === 1 ? selectedPlants[0].name : 'Vantiro Kraftwerke';
  return `${safeFileBase(base)}.vantiro`;
}

export function exportNotice(count, path) {
  return `${count} Kraftwerk${count === 1 ? '' : 'e'} exportiert: ${path}\nDas Passwort bitte getrennt von der Datei weitergeben.`;
}

// entries: {index, ticked, disabled, choice (null or "replace"/"keep"/"skip")}
export function importChoices(entries) {
  return entries.map((entry) => ({
    index: entry.index,
    action: !entry.ticked || entry.disabled ? 'skip' : entry.choice ?? 'keep',
  }));
}

export function importNotice(result) {
  const parts = [];
  if (result.added) parts.push(`${result.added} neu angelegt`);
  if (result.replaced) parts.push(`${result.replaced} ersetzt`);
  if (result.skipped) parts.push(`${result.skipped} übersprungen`);
  return `Import abgeschlossen: ${parts.join(', ')}.`;
}
