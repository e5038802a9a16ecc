import { describe, expect, it } from 'vitest';
import { cameraKey, pictureClock, pictureAddress, pictureEndAddress, ptzButtons, presetOptions, centerAction, wheelZoom } from '../../src/logic/cameras.js';

const cameras = [{ id: 'c1', name: 'Rechen', vendor: 'axis', host: '192.168.10.60', port: 80 }];

describe('camera key', () => {
  it('changes with the view, the base URL and any field of the camera list', () => {
    const key = cameraKey('grid', 'http://127.0.0.1:4000/t', cameras);
    expect(cameraKey('grid', 'http://127.0.0.1:4000/t', structuredClone(cameras))).toBe(key);
    const changed = [
      cameraKey('cam:c1', 'http://127.0.0.1:4000/t', cameras),
      cameraKey('grid', 'http://127.0.0.1:4001/t', cameras),
      cameraKey('grid', 'http://127.0.0.1:4000/t', [{ ...cameras[0], host: '192.168.10.61' }]),
      cameraKey('grid', 'http://127.0.0.1:4000/t', []),
    ];
    for (const other of changed) expect(other).not.toBe(key);
  });
});

describe('picture addresses', () => {
  it('encode the camera id and tell every picture apart, also within one millisecond or a clock step back', () => {
    const times = [1000, 1000, 999, 1005.7];
    const next = pictureClock(() => times.shift());
    expect([next(), next(), next(), next()]).toEqual([1000, 1001, 1002, 1005]);
    expect(pictureAddress('http://127.0.0.1:4000/t', 'live', 'a/b ü', 7)).toBe('http://127.0.0.1:4000/t/live/a%2Fb%20%C3%BC?t=7');
    expect(pictureEndAddress('http://127.0.0.1:4000/t', 'grid', 'a/b', 7)).toBe('http://127.0.0.1:4000/t/end/grid/a%2Fb?t=7');
  });
});

describe('pan/tilt/zoom panel', () => {
  it('sends the table’s actions, the house only for Axis', () => {
    const rows = ptzButtons(true).map((b) => [b.title, b.action]);
    expect(rows).toEqual([
      ['Nach links schwenken', { kind: 'move', pan: -10, tilt: 0 }],
      ['Nach oben neigen', { kind: 'move', pan: 0, tilt: 10 }],
      ['Nach unten neigen', { kind: 'move', pan: 0, tilt: -10 }],
      ['Nach rechts schwenken', { kind: 'move', pan: 10, tilt: 0 }],
      ['Herauszoomen', { kind: 'zoom', steps: -1000 }],
      ['Hineinzoomen', { kind: 'zoom', steps: 1000 }],
      ['Grundstellung', { kind: 'home' }],
    ]);
    expect(ptzButtons(false).map((b) => b.title)).not.toContain('Grundstellung');
  });

  it('lists presets in the answered order under a first empty entry', () => {
    expect(presetOptions([])).toEqual([]);
    expect(presetOptions([{ no: 3, name: 'Tor' }, { no: 1, name: '' }])).toEqual([
      { value: '', label: 'Preset anfahren …' },
      { value: '3', label: 'Tor' },
      { value: '1', label: 'Preset 1' },
    ]);
  });
});

describe('click into the picture', () => {
  // A 400 × 300 picture fitted into a 16:9 box of 800 × 450 at (100, 50):
  // scale 1.5, 600 × 450 shown, bars of 100 px left and right.
  const box = { left: 100, top: 50, width: 800, height: 450 };
  it.each([
    ['the centre', 500, 275, { kind: 'center', x: 200, y: 150, w: 400, h: 300 }],
    ['the top left corner', 200, 50, { kind: 'center', x: 0, y: 0, w: 400, h: 300 }],
    ['the bottom right corner', 800, 500, { kind: 'center', x: 400, y: 300, w: 400, h: 300 }],
    ['rounded to whole pixels', 200.8, 51.1, { kind: 'center', x: 1, y: 1, w: 400, h: 300 }],
    ['the left bar', 150, 275, null],
    ['the right bar', 850, 275, null],
    ['just left of the picture', 199, 275, null],
  ])('%s', (_, x, y, action) => {
    expect(centerAction(x, y, box, 400, 300)).toEqual(action);
  });

  it('bars above and below a wide picture, nothing while the size is unknown', () => {
    const square = { left: 0, top: 0, width: 400, height: 400 };
    expect(centerAction(200, 40, square, 1600, 900)).toBeNull();
    expect(centerAction(200, 200, square, 1600, 900)).toEqual({ kind: 'center', x: 800, y: 450, w: 1600, h: 900 });
    expect(centerAction(500, 275, box, 0, 0)).toBeNull();
  });
});

describe('wheel over the picture', () => {
  it('sends one zoom per 300 ms, in for wheel up and out for wheel down', () => {
    const zoom = wheelZoom();
    const sent = [];
    for (let i = 0; i < 10; i += 1) sent.push(zoom(-100, 1000 + i * 30));
    expect(sent.filter(Boolean)).toEqual([{ kind: 'zoom', steps: 500 }]);
    expect(zoom(100, 1299)).toBeNull();
    expect(zoom(100, 1300)).toEqual({ kind: 'zoom', steps: -500 });
    expect(zoom(0, 2000)).toBeNull();
    expect(zoom(-3, 2000)).toEqual({ kind: 'zoom', steps: 500 });
  });
});
