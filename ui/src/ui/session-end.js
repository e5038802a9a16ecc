// The end of the whole session of the current plant. The parts that hold a
// session's resources (the viewer, the camera pictures) register a hook;
// ending the session commits the closed state and then runs the hooks, in
// the order they were registered, with the state the session ended from.
import { store, setVncState } from './state.js';
import { callCommand } from './commands.js';

const hooks = [];

export function onSessionEnd(hook) {
  hooks.push(hook);
}

// Completes after the back end has answered the disconnect.
export async function endSession() {
  const ended = store.state;
  store.commit((draft) => {
    draft.viewer = null;
    draft.vncTarget = null;
    draft.cameraBaseUrl = null;
    draft.camerasOpening = false;
    draft.cameraKey = '';
    setVncState(draft, 'idle');
  });
  for (const hook of hooks) hook(ended);
  try {
    await callCommand('disconnect');
  } catch {
    // The next connect drops whatever the back end still holds.
  }
}
