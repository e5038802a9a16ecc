// A timer that runs one step at a time: a tick whose previous step has not
// finished yet is skipped, so slow answers never pile up.
export function pollEvery(ms, step, timers = globalThis) {
  let running = false;
  return timers.setInterval(async () => {
    if (running) return;
    running = true;
    try {
      await step();
    } catch (error) {
      console.debug('Abfrage fehlgeschlagen:', error);
    } finally {
      running = false;
    }
  }, ms);
}
