// The shell's native dialogs. open and save resolve with a path or null.
import { invoke } from './core.js';

export function open(options = {}) {
  return invoke('plugin:dialog|open', { options });
}

export function save(options = {}) {
  return invoke('plugin:dialog|save', { options });
}

export function message(text, options = {}) {
  return invoke('plugin:dialog|message', { message: text, ...options });
}
