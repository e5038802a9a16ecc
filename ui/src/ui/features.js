// Parts of the page whose behaviour is not released yet. Their elements are
// in the page from the start and stay hidden while their switch is off. A
// build can name the switches that are on with VITE_VANTIRO_FEATURES
// (comma-separated names), which the browser check uses; a normal build has
// the released ones on.
const RELEASED = 'transfer,vpnOnly,updates,cameras';
const enabled = new Set(
  String(import.meta.env.VITE_VANTIRO_FEATURES ?? RELEASED)
    .split(',')
    .map((name) => name.trim())
    .filter((name) => name !== ''),
);

export const features = Object.freeze({
  cameras: enabled.has('cameras'),
  vpnOnly: enabled.has('vpnOnly'),
  transfer: enabled.has('transfer'),
  updates: enabled.has('updates'),
});
