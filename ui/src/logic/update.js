// The rules of the update check and the update dialog, without the page.

export const FIRST_CHECK_MS = 8000;
export const CHECK_EVERY_MS = 21600000;
export const CHECK_TIMEOUT_MS = 4000;

// An update is new when no update was found before or its version differs
// from the one found before.
export function isNewUpdate(previous, update) {
  return previous == null || previous.version !== update.version;
}

// What a successful check changes: an update becomes the found one; no
// update clears the one found before (a withdrawn release is not offered).
export function afterCheck(previous, update) {
  if (!update) return { foundUpdate: null, updateState: 'current', isNew: false };
  return { foundUpdate: update, updateState: 'available', isNew: isNewUpdate(previous, update) };
}

// Whether a check's update opens the dialog by itself: only a scheduled
// check that found a new version while nothing else has the user's attention.
export function opensByItself({ manual, isNew, sessionActive, serviceActive, dialogOpen }) {
  return !manual && isNew && !sessionActive && !serviceActive && !dialogOpen;
}

export function chipText(update) {
  return `Update ${update.version}`;
}

// The version row of the info dialog.
export function versionRow(updateState, found, installing) {
  const states = {
    checking: '· Prüfe …',
    current: '· aktuell',
    available: found ? `· Update ${found.version} verfügbar` : '',
    unreachable: '· Update-Server nicht erreichbar',
    unknown: '',
  };
  const available = updateState === 'available' && found != null;
  return {
    stateText: states[updateState] ?? '',
    accent: available,
    buttonText: available ? 'Jetzt installieren' : 'Nach Updates suchen',
    buttonDisabled: updateState === 'checking' || installing,
  };
}

// Counts the download's progress events; `width` is the bar's width in
// percent, or null while the total is unknown.
export function createProgress() {
  let total = 0;
  let received = 0;
  let width = null;
  return {
    apply(event) {
      if (event?.event === 'Started') {
        total = Number(event.data?.contentLength ?? 0) || 0;
      } else if (event?.event === 'Progress') {
        received += Number(event.data?.chunkLength ?? 0) || 0;
        if (total !== 0) width = Math.min(100, Math.round((received / total) * 100));
      } else if (event?.event === 'Finished') {
        width = 100;
      }
      return width;
    },
    get width() {
      return width;
    },
  };
}

// Runs `promise` with a time limit; past it, the result is a rejection.
export function withTimeout(promise, ms, message) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(message), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}
