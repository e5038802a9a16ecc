// Pure text helpers of the user interface. No DOM access here, so the rules
// can be tested without a browser.

const VENDOR_NAMES = new Map([
  ['mobotix', 'Mobotix'],
  ['reolink', 'Reolink'],
  ['axis', 'Axis'],
  ['other', 'Sonstige'],
]);

export const CAMERA_VENDORS = Array.from(VENDOR_NAMES.keys());

export function vendorName(vendor) {
  return VENDOR_NAMES.get(vendor) ?? VENDOR_NAMES.get('other');
}

// Folding for the search: accents go, letter case goes; ß stays ß.
export function foldText(text) {
  return String(text ?? '')
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase();
}

export function searchTerms(query) {
  return foldText(query).split(/\s+/).filter((term) => term !== '');
}

export function plantInitials(name) {
  const rest = String(name ?? '').trimStart().replace(/^(?:vtr|kraftwerk)\s+/i, '');
  const parts = rest.split(/\s+/).filter((part) => part !== '');
  let initials;
  if (parts.length >= 2) {
    initials = Array.from(parts[0])[0] + Array.from(parts[1])[0];
  } else if (parts.length === 1) {
    initials = Array.from(parts[0]).slice(0, 2).join('');
  } else {
    initials = '?';
  }
  return initials.toUpperCase();
}

// The plant name proposed for a chosen WireGuard file.
export function plantNameFromFileName(fileName) {
  return String(fileName ?? '')
    .replace(/\.conf$/i, '')
    .replace(/[_-]+/g, ' ');
}

// The dialogs' quick plausibility test of a host; the back end does the real
// address check and answers its own message.
export function looksLikeIpAddress(host) {
  const trimmed = String(host ?? '').trim();
  return /^\d{1,3}(?:\.\d{1,3}){3}$/.test(trimmed) || trimmed.includes(':');
}

export function megabytes(bytes) {
  return (Number(bytes ?? 0) / 1024 / 1024).toFixed(1);
}

// File names must not carry characters that file systems refuse.
export function safeFileBase(name) {
  return String(name ?? '').replace(/[\\/:*?"<>|]+/g, '_');
}

export function fileNameOfPath(path) {
  const text = String(path ?? '');
  return text.slice(Math.max(text.lastIndexOf('\\'), text.lastIndexOf('/')) + 1);
}

export function plural(count, one, many) {
  return count === 1 ? one : many;
}

// Rejections reach the page as texts for commands, but a shell call may
// reject with anything; the user always sees text.
export function errorMessage(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && typeof error.message === 'string') return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
