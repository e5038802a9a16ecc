// Calls into the desktop shell. The shell injects the message handler
// `vantiro`; each call is a message {cmd, args} whose reply is a JSON text
// {"ok":true,"value":…} or {"ok":false,"error":…}.

function bridge() {
  return globalThis.window?.webkit?.messageHandlers?.vantiro ?? null;
}

export function inDesktopShell() {
  return bridge() !== null;
}

function readReply(reply) {
  if (typeof reply !== 'string') return reply;
  try {
    return JSON.parse(reply);
  } catch {
    return { ok: false, error: `Ungültige Antwort der Desktop-App: ${reply}` };
  }
}

export async function invoke(cmd, args) {
  const handler = bridge();
  if (handler === null) throw 'Nur in der Desktop-App verfügbar';
  const reply = readReply(await handler.postMessage({ cmd, args: args ?? {} }));
  if (reply && reply.ok === true) return reply.value;
  throw reply && 'error' in reply ? reply.error : 'Ungültige Antwort der Desktop-App';
}

// The shell delivers events by calling window.__vantiroEvent(name, json).
// The function exists from the first script on, so that an event sent before
// the event module has loaded is dropped quietly instead of failing in the
// shell; the event module installs the receiver.
let eventReceiver = null;

export function setEventReceiver(receiver) {
  eventReceiver = receiver;
}

if (typeof window !== 'undefined' && !Object.prototype.hasOwnProperty.call(window, '__vantiroEvent')) {
  Object.defineProperty(window, '__vantiroEvent', {
    value: (eventName, payloadJson) => {
      if (eventReceiver) eventReceiver(eventName, payloadJson);
    },
    writable: false,
    enumerable: false,
    configurable: false,
  });
}
