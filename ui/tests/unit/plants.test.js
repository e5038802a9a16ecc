import { describe, expect, it } from 'vitest';
import {
  plantMatches,
  plantStatus,
  visuOfView,
  visuEntrySub,
  cameraEntrySub,
  viewsAfterSave,
  isCameraView,
} from '../../src/logic/plants.js';
import { searchTerms } from '../../src/logic/text.js';

const plant = {
  id: 'p1',
  name: 'Groß Kraftwerk',
  vncHost: '192.168.10.250',
  vncPort: 5900,
  vncName: '  ',
  visus: [{ id: 'v1', name: 'Wehranlage', host: '192.168.10.251', port: 5901, hasPassword: false }],
  cameras: [
    { id: 'c1', name: 'Rechen', vendor: 'axis', host: '192.168.10.60', port: 80, username: 'root', hasPassword: true },
    { id: 'c2', name: 'Einlauf', vendor: 'mobotix', host: '192.168.10.61', port: 8080, username: '', hasPassword: false },
  ],
};

const idle = { sessionPlantId: null, vncState: 'idle', camerasOpen: false, camerasOpening: false, servicePlantId: null };

describe('search', () => {
  it.each([
    ['', true],
    ['gross', false],
    ['groß', true],
    ['wehr', true],
    ['axis', true],
    ['sonstige', false],
    ['rechen 10.61', true],
    ['rechen nord', false],
  ])('%j matches: %s', (query, matches) => {
    expect(plantMatches(plant, searchTerms(query))).toBe(matches);
  });

  it('treats a row without visus as having none', () => {
    const { visus: _gone, ...bare } = plant;
    expect(plantMatches(bare, searchTerms('wehr'))).toBe(false);
  });
});

describe('plantStatus', () => {
  it.each([
    ['idle row', idle, { dot: '', text: 'VNC 192.168.10.250 · 2 Visualisierungen · 2 Kameras' }],
    ['connecting', { ...idle, sessionPlantId: 'p1', vncState: 'connecting' }, { dot: 'busy', text: 'Verbinde …' }],
    ['cameras opening', { ...idle, sessionPlantId: 'p1', camerasOpening: true }, { dot: 'busy', text: 'Verbinde …' }],
    ['connected', { ...idle, sessionPlantId: 'p1', vncState: 'connected' }, { dot: 'on', text: 'Verbunden' }],
    [
      'connected through the service',
      { ...idle, sessionPlantId: 'p1', vncState: 'connected', servicePlantId: 'p1' },
      { dot: 'on', text: 'Verbunden · Nur-VPN' },
    ],
    ['cameras open', { ...idle, sessionPlantId: 'p1', camerasOpen: true }, { dot: 'on', text: 'Kameras geöffnet' }],
    ['service only', { ...idle, servicePlantId: 'p1' }, { dot: 'svc', text: 'Nur VPN aktiv' }],
    ['session of another plant', { ...idle, sessionPlantId: 'p2', vncState: 'connected' }, { dot: '', text: 'VNC 192.168.10.250 · 2 Visualisierungen · 2 Kameras' }],
  ])('%s', (_name, ctx, status) => {
    expect(plantStatus(plant, ctx)).toEqual(status);
  });

  it('counts one camera in the singular and leaves out empty parts', () => {
    const one = { ...plant, visus: [], cameras: [plant.cameras[0]] };
    expect(plantStatus(one, idle).text).toBe('VNC 192.168.10.250 · 1 Kamera');
    expect(plantStatus({ ...plant, visus: undefined, cameras: [] }, idle).text).toBe('VNC 192.168.10.250');
  });
});

describe('views', () => {
  it('names the own visualisation "Visualisierung" when vncName is blank', () => {
    expect(visuOfView(plant, 'vnc')).toEqual({ id: null, name: 'Visualisierung', host: '192.168.10.250', port: 5900 });
    expect(visuOfView({ ...plant, vncName: ' Leitstand ' }, 'vnc').name).toBe('Leitstand');
    expect(visuOfView(plant, 'vnc:v1').port).toBe(5901);
    expect(visuOfView(plant, 'vnc:gone')).toBeNull();
  });

  it('knows camera views', () => {
    expect(['grid', 'cam:c1', 'vnc', 'vnc:v1'].map(isCameraView)).toEqual([true, true, false, false]);
  });

  it.each([
    ['kept', { view: 'vnc:v1', lastVncView: 'vnc:v1' }, plant, { view: 'vnc:v1', lastVncView: 'vnc:v1' }],
    ['removed visu', { view: 'vnc:v9', lastVncView: 'vnc:v9' }, plant, { view: 'vnc', lastVncView: 'vnc' }],
    ['removed visu under a camera view', { view: 'grid', lastVncView: 'vnc:v9' }, plant, { view: 'grid', lastVncView: 'vnc' }],
    ['removed camera', { view: 'cam:c9', lastVncView: 'vnc' }, plant, { view: 'grid', lastVncView: 'vnc' }],
    ['no cameras left', { view: 'cam:c1', lastVncView: 'vnc' }, { ...plant, cameras: [] }, { view: 'vnc', lastVncView: 'vnc' }],
    ['grid without cameras', { view: 'grid', lastVncView: 'vnc' }, { ...plant, cameras: [] }, { view: 'vnc', lastVncView: 'vnc' }],
  ])('after a save: %s', (_name, views, saved, expected) => {
    expect(viewsAfterSave(views, saved)).toEqual(expected);
  });
});

describe('dialog entry lines', () => {
  it.each([
    [{ host: '10.0.0.2', port: 5900, password: null, hasPassword: false }, 'VNC 10.0.0.2:5900'],
    [{ host: '10.0.0.2', port: 5900, password: null, hasPassword: true }, 'VNC 10.0.0.2:5900 · Kennwort gespeichert'],
    [{ host: '10.0.0.2', port: 5901, password: 'neu', hasPassword: true }, 'VNC 10.0.0.2:5901 · Kennwort neu'],
  ])('visualisation %j', (visu, sub) => {
    expect(visuEntrySub(visu)).toBe(sub);
  });

  it.each([
    [plant.cameras[0], 'Axis · 192.168.10.60 · root · Kennwort gespeichert'],
    [plant.cameras[1], 'Mobotix · 192.168.10.61:8080'],
    [{ vendor: 'reolink', host: 'fe80::2', port: 80, username: 'admin', password: 'x', hasPassword: false }, 'Reolink · fe80::2 · admin · Kennwort neu'],
  ])('camera %#', (camera, sub) => {
    expect(cameraEntrySub(camera)).toBe(sub);
  });
});
