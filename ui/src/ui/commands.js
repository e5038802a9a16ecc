import { invoke, inDesktopShell } from '../shell/core.js';
import { demoCommand } from '../logic/demo.js';

// Decided once at load: the shell injects its bridge before page scripts run.
export const desktopMode = inDesktopShell();

export function callCommand(command, args = {}) {
  return desktopMode ? invoke(command, args) : demoCommand(command, args);
}
