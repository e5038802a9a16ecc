import { describe, expect, it } from 'vitest';
import {
  chipState,
  statusChipText,
  statusTooltip,
  tunnelLostMessage,
  securityFailureMessage,
  MAX_REASON_LENGTH,
  loginLabel,
  busySteps,
  serviceDetail,
  handshakeText,
  INACTIVE_SERVICE_STATUS,
} from '../../src/logic/session.js';

const base = { vncState: 'idle', camerasOpen: false, camerasOpening: false, serviceActive: false, errorText: null };

describe('connection chip', () => {
  it.each([
    ['idle', base, 'chip off', 'Nicht verbunden'],
    ['connecting', { ...base, vncState: 'connecting' }, 'chip busy', 'Verbinde …'],
    ['cameras opening', { ...base, camerasOpening: true }, 'chip busy', 'Verbinde …'],
    ['connected', { ...base, vncState: 'connected' }, 'chip on', 'Verbunden'],
    ['cameras open', { ...base, camerasOpen: true }, 'chip on', 'Verbunden'],
    ['vpn only', { ...base, serviceActive: true }, 'chip on', 'Nur VPN aktiv'],
    ['error after the connect', { ...base, errorText: 'kaputt' }, 'chip err', 'Fehler'],
    ['error during a connect stays busy', { ...base, vncState: 'connecting', errorText: 'kaputt' }, 'chip busy', 'Verbinde …'],
    ['given text', { ...base, vncState: 'connecting', text: 'Baue VPN-Tunnel auf …' }, 'chip busy', 'Baue VPN-Tunnel auf …'],
  ])('%s', (_name, input, className, text) => {
    const state = chipState(input);
    expect(state.className).toBe(className);
    expect(state.text).toBe(text);
  });

  it('explains an error in the tooltip and clears the tooltip when not connected', () => {
    expect(chipState({ ...base, errorText: 'kaputt' })).toMatchObject({ title: 'kaputt\n(Klicken zum Anzeigen)', pointer: true });
    expect(chipState(base).title).toBe('');
    expect(chipState({ ...base, vncState: 'connected' }).title).toBeUndefined();
  });
});

describe('status poll texts', () => {
  const status = { viaService: false, rxBytes: 1572864, txBytes: 0, localVncPort: 0, logPath: null, error: null };

  it('shows traffic in megabytes with two blanks before the upload', () => {
    expect(statusChipText(status)).toBe('Verbunden · ↓ 1.5 MB  ↑ 0.0 MB');
    expect(statusChipText({ ...status, viaService: true })).toBe('Verbunden · über Nur-VPN · ↓ 1.5 MB  ↑ 0.0 MB');
  });

  it('names the external viewer port only when it is open', () => {
    expect(statusTooltip(status)).toBe('Diagnose-Protokoll: -');
    expect(statusTooltip({ ...status, localVncPort: 5999, logPath: '/var/log/vnc-diagnose.log' })).toBe(
      'Externer VNC-Viewer: 127.0.0.1:5999\nDiagnose-Protokoll: /var/log/vnc-diagnose.log',
    );
  });

  it('words a lost tunnel with or without the error', () => {
    expect(tunnelLostMessage(status)).toBe('Der VPN-Tunnel wurde getrennt.');
    expect(tunnelLostMessage({ ...status, error: '' })).toBe('Der VPN-Tunnel wurde getrennt.');
    expect(tunnelLostMessage({ ...status, error: 'Dienst weg' })).toBe('VPN-Tunnel getrennt: Dienst weg');
  });
});

describe('viewer texts', () => {
  it.each([
    ['Authentication failed', true, 'VNC-Anmeldung fehlgeschlagen: Authentication failed. Das gespeicherte Kennwort wurde entfernt – bitte erneut verbinden.'],
    [undefined, false, 'VNC-Anmeldung fehlgeschlagen. Bitte erneut verbinden und Kennwort prüfen.'],
    ['', true, 'VNC-Anmeldung fehlgeschlagen. Das gespeicherte Kennwort wurde entfernt – bitte erneut verbinden.'],
    [' \r\n\t', false, 'VNC-Anmeldung fehlgeschlagen. Bitte erneut verbinden und Kennwort prüfen.'],
    ['<b>Zu viele</b>\r\nFehlversuche\u0000\u2028!', false,
      'VNC-Anmeldung fehlgeschlagen: <b>Zu viele</b> Fehlversuche !. Bitte erneut verbinden und Kennwort prüfen.'],
    ['ä'.repeat(MAX_REASON_LENGTH), false,
      `VNC-Anmeldung fehlgeschlagen: ${'ä'.repeat(MAX_REASON_LENGTH)}. Bitte erneut verbinden und Kennwort prüfen.`],
    ['Gesperrt '.repeat(30), false,
      `VNC-Anmeldung fehlgeschlagen: ${'Gesperrt '.repeat(30).slice(0, MAX_REASON_LENGTH - 1).trimEnd()}…. Bitte erneut verbinden und Kennwort prüfen.`],
  ])('security failure %j', (reason, stored, text) => {
    expect(securityFailureMessage(reason, stored)).toBe(text);
  });

  it('labels the log-in of a further visualisation with both names', () => {
    const plant = { name: 'Nord' };
    expect(loginLabel(plant, { id: 'v1', name: 'Wehr' })).toBe('Nord – Wehr');
    expect(loginLabel(plant, { id: null, name: 'Visualisierung' })).toBe('Nord');
  });

  it.each([
    ['vpn', { title: 'Verbinde …', vpnClass: 'active', vncClass: '', vncLabel: 'Visualisierung öffnen' }],
    ['vnc', { title: 'Verbinde …', vpnClass: 'done', vncClass: 'active', vncLabel: 'Visualisierung öffnen' }],
    ['login', { title: 'Anmeldung …', vpnClass: 'done', vncClass: 'active', vncLabel: 'Visualisierung öffnen' }],
  ])('busy steps %s', (step, expected) => {
    expect(busySteps(step)).toEqual(expected);
  });
});

describe('VPN-only detail line', () => {
  it.each([
    [null, 'noch kein Handshake'],
    [0, 'Verbindung steht'],
    [180, 'Verbindung steht'],
    [181, 'letzter Handshake vor 3 min – Verbindung prüfen'],
  ])('handshake %j', (secs, text) => {
    expect(handshakeText(secs)).toBe(text);
  });

  it('shows a full tunnel without a DNS part when no server is listed', () => {
    const status = { ...INACTIVE_SERVICE_STATUS, active: true, addresses: ['10.8.0.2/32'], fullTunnel: true, handshakeSecsAgo: 5, rxBytes: 1048576 };
    expect(serviceDetail(status)).toBe('Adresse 10.8.0.2/32 · gesamter Verkehr · Verbindung steht · ↓ 1.0 MB ↑ 0.0 MB');
    expect(serviceDetail({ ...status, fullTunnel: false, routes: ['10.0.0.0/24', '10.1.0.0/24'], warning: 'DNS fehlt' })).toBe(
      'Adresse 10.8.0.2/32 · erreichbar: 10.0.0.0/24, 10.1.0.0/24 · Verbindung steht · ↓ 1.0 MB ↑ 0.0 MB · DNS fehlt',
    );
  });
});
