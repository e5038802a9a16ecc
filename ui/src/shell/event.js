// Subscriptions to shell events. The page chooses the handler id; the shell
// answers it and later calls window.__vantiroEvent for each event.
import { invoke, setEventReceiver } from './core.js';

const handlers = new Map();
let nextHandlerId = 1;

function parsePayload(payloadJson) {
  if (typeof payloadJson !== 'string') return payloadJson;
  try {
    return JSON.parse(payloadJson);
  } catch {
    return payloadJson;
  }
}

function deliver(eventName, payloadJson) {
  const payload = parsePayload(payloadJson);
  for (const [id, entry] of handlers) {
    if (entry.event !== eventName) continue;
    try {
      entry.handler({ event: eventName, id, payload });
    } catch (error) {
      console.error(`Fehler bei der Verarbeitung von „${eventName}“:`, error);
    }
  }
}

setEventReceiver(deliver);

export async function unlisten(event, eventId) {
  handlers.delete(eventId);
  await invoke('plugin:event|unlisten', { event, eventId });
}

// Resolves with a function that ends the subscription.
export async function listen(event, handler) {
  const id = nextHandlerId++;
  handlers.set(id, { event, handler });
  try {
    await invoke('plugin:event|listen', { event, handler: id });
  } catch (error) {
    handlers.delete(id);
    throw error;
  }
  return () => unlisten(event, id);
}
