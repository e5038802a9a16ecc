// The camera views' rules that need no DOM: what the area shows, the picture
// addresses, the pan/tilt/zoom controls, the click and wheel geometry.
import { vendorName } from './text.js';

// What the camera area shows; a different key means a rebuild.
export function cameraKey(view, baseUrl, cameras) {
  return `${view}\n${baseUrl}\n${JSON.stringify(cameras)}`;
}

// Picture times of one page: the current time in milliseconds, but never the
// same or an earlier value twice, so that every picture has an address of its
// own (the proxy ends a dropped picture by its address).
export function pictureClock(now = Date.now) {
  let last = -Infinity;
  return () => {
    last = Math.max(Math.floor(now()), last + 1);
    return last;
  };
}

export function pictureAddress(baseUrl, kind, cameraId, time) {
  return `${baseUrl}/${kind}/${encodeURIComponent(cameraId)}?t=${time}`;
}

// The request that tells the proxy the page has dropped that picture.
export function pictureEndAddress(baseUrl, kind, cameraId, time) {
  return `${baseUrl}/end/${kind}/${encodeURIComponent(cameraId)}?t=${time}`;
}

export function tileCaption(camera) {
  return `${vendorName(camera.vendor)} · ${camera.host}`;
}

export function singleTitle(camera) {
  return `${camera.name} · ${vendorName(camera.vendor)} ${camera.host}`;
}

export function hasPtz(camera) {
  return camera.vendor === 'axis' || camera.vendor === 'reolink';
}

// The panel's buttons in their order; the house only for Axis.
export function ptzButtons(isAxis) {
  const buttons = [
    { icon: 'left', title: 'Nach links schwenken', action: { kind: 'move', pan: -10, tilt: 0 } },
    { icon: 'up', title: 'Nach oben neigen', action: { kind: 'move', pan: 0, tilt: 10 } },
    { icon: 'down', title: 'Nach unten neigen', action: { kind: 'move', pan: 0, tilt: -10 } },
    { icon: 'right', title: 'Nach rechts schwenken', action: { kind: 'move', pan: 10, tilt: 0 } },
    { icon: 'zoom-out', title: 'Herauszoomen', action: { kind: 'zoom', steps: -1000 } },
    { icon: 'zoom-in', title: 'Hineinzoomen', action: { kind: 'zoom', steps: 1000 } },
  ];
  if (isAxis) buttons.push({ icon: 'home', title: 'Grundstellung', action: { kind: 'home' } });
  return buttons;
}

// The preset selection's entries (value and label); none for an empty list.
export function presetOptions(presets) {
  if (!Array.isArray(presets) || presets.length === 0) return [];
  return [
    { value: '', label: 'Preset anfahren …' },
    ...presets.map((preset) => ({
      value: String(preset.no),
      label: typeof preset.name === 'string' && preset.name !== '' ? preset.name : `Preset ${preset.no}`,
    })),
  ];
}

export function pictureTooltip(isAxis) {
  return isAxis ? 'Klicken: Punkt in die Bildmitte holen · Mausrad: zoomen' : 'Mausrad: zoomen';
}

// The centre action for a click at (clientX, clientY) into a picture of
// natural size w × h shown fitted and centred in `box` (left, top, width,
// height); null while the size is unknown or for a click beside the picture.
export function centerAction(clientX, clientY, box, w, h) {
  if (!(w > 0) || !(h > 0)) return null;
  const scale = Math.min(box.width / w, box.height / h);
  if (!(scale > 0)) return null;
  const x = (clientX - box.left - (box.width - w * scale) / 2) / scale;
  const y = (clientY - box.top - (box.height - h * scale) / 2) / scale;
  if (x < 0 || y < 0 || x > w || y > h) return null;
  return { kind: 'center', x: Math.round(x), y: Math.round(y), w, h };
}

// The wheel rule: a zoom of 500 steps in (wheel up) or out, and nothing for a
// wheel event within `quietMs` of the last one that sent a zoom. A wheel
// without a vertical turn (a sideways swipe) zooms nothing.
export function wheelZoom(quietMs = 300) {
  let lastSent = -Infinity;
  return (deltaY, now) => {
    if (deltaY === 0 || now - lastSent < quietMs) return null;
    lastSent = now;
    return { kind: 'zoom', steps: deltaY < 0 ? 500 : -500 };
  };
}
