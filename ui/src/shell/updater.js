// The shell's updater. A check answers null or
// {version, currentVersion, date, body}; the download reports its progress
// as events {event: "Started"|"Progress"|"Finished", data} to `onEvent`.
import { invoke } from './core.js';
import { listen } from './event.js';

const DOWNLOAD_EVENT = 'updater://download';

export function check({ timeout } = {}) {
  return invoke('plugin:updater|check', timeout == null ? {} : { timeout });
}

export async function downloadAndInstall(onEvent) {
  const stop = await listen(DOWNLOAD_EVENT, (event) => onEvent(event.payload));
  try {
    await invoke('plugin:updater|download_and_install');
  } finally {
    stop().catch(() => {});
  }
}
