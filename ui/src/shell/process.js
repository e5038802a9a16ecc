import { invoke } from './core.js';

export function relaunch() {
  return invoke('plugin:process|restart');
}
