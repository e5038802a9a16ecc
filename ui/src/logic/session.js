// Texts and states of the connection chip, the status poll and the viewer's
// ends. Pure: the frame passes in the state it holds.
import { megabytes } from './text.js';

export const INACTIVE_SERVICE_STATUS = Object.freeze({
  active: false,
  plantId: null,
  plantName: null,
  addresses: [],
  routes: [],
  fullTunnel: false,
  dns: [],
  warning: null,
  handshakeSecsAgo: null,
  rxBytes: 0,
  txBytes: 0,
  error: null,
});

// What the chip shows. `title` undefined means: leave the tooltip as it is.
export function chipState({ vncState, camerasOpen, camerasOpening, serviceActive, errorText, text }) {
  const busy = vncState === 'connecting' || camerasOpening;
  const connected = vncState === 'connected' || camerasOpen;
  const vpnOnly = !busy && !connected && serviceActive;
  if (errorText && !busy) {
    return { className: 'chip err', text: 'Fehler', title: `${errorText}\n(Klicken zum Anzeigen)`, pointer: true };
  }
  const kind = busy ? 'busy' : connected || vpnOnly ? 'on' : 'off';
  let label = text;
  if (!label) {
    if (busy) label = 'Verbinde …';
    else if (connected) label = 'Verbunden';
    else if (vpnOnly) label = 'Nur VPN aktiv';
    else label = 'Nicht verbunden';
  }
  return { className: `chip ${kind}`, text: label, title: connected ? undefined : '', pointer: false };
}

export function statusChipText(status) {
  const via = status.viaService ? ' · über Nur-VPN' : '';
  return `Verbunden${via} · ↓ ${megabytes(status.rxBytes)} MB  ↑ ${megabytes(status.txBytes)} MB`;
}

export function statusTooltip(status) {
  const viewer = status.localVncPort ? `Externer VNC-Viewer: 127.0.0.1:${status.localVncPort}\n` : '';
  return `${viewer}Diagnose-Protokoll: ${status.logPath ?? '-'}`;
}

export function tunnelLostMessage(status) {
  return typeof status.error === 'string' && status.error !== ''
    ? `VPN-Tunnel getrennt: ${status.error}`
    : 'Der VPN-Tunnel wurde getrennt.';
}

// A VNC server's reason is outside input: the banner shows it as one line of
// text of at most this many characters.
export const MAX_REASON_LENGTH = 200;

function reasonLine(reason) {
  if (typeof reason !== 'string') return '';
  const line = reason.replace(/[\s\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g, ' ').trim();
  const chars = Array.from(line);
  return chars.length <= MAX_REASON_LENGTH ? line : `${chars.slice(0, MAX_REASON_LENGTH - 1).join('').trimEnd()}…`;
}

export function securityFailureMessage(reason, hadStoredPassword) {
  const line = reasonLine(reason);
  const cause = line !== '' ? `: ${line}` : '';
  const advice = hadStoredPassword
    ? 'Das gespeicherte Kennwort wurde entfernt – bitte erneut verbinden.'
    : 'Bitte erneut verbinden und Kennwort prüfen.';
  return `VNC-Anmeldung fehlgeschlagen${cause}. ${advice}`;
}

export function loginLabel(plant, visu) {
  return visu && visu.id != null ? `${plant.name} – ${visu.name}` : plant.name;
}

// The busy overlay's two steps for one phase ("vpn", "vnc" or "login").
export function busySteps(step, label = 'Visualisierung öffnen') {
  return {
    title: step === 'login' ? 'Anmeldung …' : 'Verbinde …',
    vpnClass: step === 'vpn' ? 'active' : 'done',
    vncClass: step === 'vpn' ? '' : 'active',
    vncLabel: label,
  };
}

// The detail line of the VPN-only bar.
export function handshakeText(secs) {
  if (secs === null || secs === undefined) return 'noch kein Handshake';
  if (secs > 180) return `letzter Handshake vor ${Math.round(secs / 60)} min – Verbindung prüfen`;
  return 'Verbindung steht';
}

export function serviceDetail(status) {
  const reach = status.fullTunnel
    ? `gesamter Verkehr${status.dns.length > 0 ? ` · DNS ${status.dns.join(', ')}` : ''}`
    : `erreichbar: ${status.routes.join(', ')}`;
  const warning = status.warning ? ` · ${status.warning}` : '';
  return `Adresse ${status.addresses.join(', ')} · ${reach} · ${handshakeText(status.handshakeSecsAgo)} · ↓ ${megabytes(status.rxBytes)} MB ↑ ${megabytes(status.txBytes)} MB${warning}`;
}

