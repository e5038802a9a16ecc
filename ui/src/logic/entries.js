// The plant dialog's rules for taking over form input into the plant that
// save_plant receives. A visualisation's or camera's `password` is null to
// keep the stored one, a text to replace it; the editor never sends "".
import { DEFAULT_VNC_PORT, DEFAULT_CAMERA_PORT } from './plants.js';

function portOr(value, fallback) {
  const port = Number(value);
  return Number.isFinite(port) && port !== 0 ? port : fallback;
}

// A typed password wins; otherwise the one typed earlier in this dialog.
function chosenPassword(field, earlier) {
  if (typeof field === 'string' && field !== '') return field;
  if (typeof earlier === 'string' && earlier !== '') return earlier;
  return null;
}

export function takeOverVisu(fields, existing, newId) {
  return {
    id: existing?.id ?? newId,
    name: String(fields.name ?? '').trim(),
    host: String(fields.host ?? '').trim(),
    port: portOr(fields.port, DEFAULT_VNC_PORT),
    password: chosenPassword(fields.password, existing?.password),
    hasPassword: Boolean(existing?.hasPassword),
  };
}

export function takeOverCamera(fields, existing, newId) {
  const path = String(fields.path ?? '').trim();
  return {
    id: existing?.id ?? newId,
    name: String(fields.name ?? '').trim(),
    vendor: fields.vendor || 'mobotix',
    host: String(fields.host ?? '').trim(),
    port: portOr(fields.port, DEFAULT_CAMERA_PORT),
    username: String(fields.username ?? '').trim(),
    password: chosenPassword(fields.password, existing?.password),
    hasPassword: Boolean(existing?.hasPassword),
    path: path === '' ? null : path,
  };
}

// Working copies start without a typed password, so every stored one stays.
export function workingCopies(list) {
  return (Array.isArray(list) ? list : []).map((entry) => ({ ...entry, password: null }));
}

export function replaceOrAppend(list, entry) {
  const index = list.findIndex((item) => item.id === entry.id);
  if (index < 0) return [...list, entry];
  const copy = [...list];
  copy[index] = entry;
  return copy;
}

export function plantToSave(fields, { id, visus, cameras }) {
  const name = String(fields.vncName ?? '').trim();
  return {
    id,
    name: String(fields.name ?? '').trim(),
    wgConfig: String(fields.wgConfig ?? ''),
    vncHost: String(fields.vncHost ?? '').trim(),
    vncPort: Number(fields.vncPort),
    vncPassword: fields.vncPassword ? String(fields.vncPassword) : null,
    vncName: name === '' ? null : name,
    visus,
    cameras,
  };
}

// The plant row with the VNC password of one visualisation set (a text) or
// removed (null). For a further visualisation the removal is sent as "",
// every other entry goes without a password so its stored one stays.
export function rowWithVncPassword(row, visuId, password) {
  const copy = structuredClone(row);
  if (visuId == null) {
    copy.vncPassword = password;
    return copy;
  }
  copy.visus = (Array.isArray(copy.visus) ? copy.visus : []).map((visu) => {
    const { password: _dropped, ...rest } = visu;
    return visu.id === visuId ? { ...rest, password: password ?? '' } : rest;
  });
  if (Array.isArray(copy.cameras)) {
    copy.cameras = copy.cameras.map(({ password: _dropped, ...rest }) => rest);
  }
  return copy;
}

export function newId() {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
