// Answers of the page outside the desktop app, so that it can be looked at
// in a plain browser.
import { INACTIVE_SERVICE_STATUS } from './session.js';

export const DESKTOP_ONLY = 'Nur in der Desktop-App verfügbar';

const DEMO_PLANTS = [
  {
    id: '1',
    name: 'Kraftwerk Standort 1',
    wgConfig: '',
    vncHost: '192.168.10.250',
    vncPort: 5900,
    vncPassword: null,
    visus: [{ id: 'v1', name: 'Wehranlage', host: '192.168.10.251', port: 5900, hasPassword: false }],
    cameras: [
      { id: 'c1', name: 'Rechen', vendor: 'mobotix', host: '192.168.10.60', port: 80, username: 'admin', hasPassword: true },
      { id: 'c2', name: 'Turbinenhaus', vendor: 'axis', host: '192.168.10.61', port: 80, username: 'root', hasPassword: true },
    ],
  },
  {
    id: '2',
    name: 'Kraftwerk Standort 2',
    wgConfig: '',
    vncHost: '192.168.20.250',
    vncPort: 5900,
    vncPassword: null,
    visus: [],
    cameras: [],
  },
];

export async function demoCommand(command) {
  if (command === 'list_plants') return structuredClone(DEMO_PLANTS);
  if (command === 'service_info') return { status: structuredClone(INACTIVE_SERVICE_STATUS) };
  throw DESKTOP_ONLY;
}
