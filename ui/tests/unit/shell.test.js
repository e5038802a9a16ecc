import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The shell's bridge as the page sees it: postMessage resolves with a JSON text.
function fakeShell(answer) {
  const calls = [];
  globalThis.window = {
    webkit: {
      messageHandlers: {
        vantiro: {
          postMessage: async (message) => {
            calls.push(message);
            return JSON.stringify(answer(message));
          },
        },
      },
    },
  };
  return calls;
}

describe('shell bridge', () => {
  beforeEach(() => vi.resetModules());
  afterEach(() => {
    delete globalThis.window;
  });

  it('resolves with the value and sends empty arguments as {}', async () => {
    const calls = fakeShell(() => ({ ok: true, value: [1, 2] }));
    const { invoke, inDesktopShell } = await import('../../src/shell/core.js');
    expect(inDesktopShell()).toBe(true);
    await expect(invoke('list_plants')).resolves.toEqual([1, 2]);
    expect(calls).toEqual([{ cmd: 'list_plants', args: {} }]);
  });

  it('rejects with the error text', async () => {
    fakeShell(() => ({ ok: false, error: 'Kraftwerk nicht gefunden' }));
    const { invoke } = await import('../../src/shell/core.js');
    await expect(invoke('connect', { plantId: 'x' })).rejects.toBe('Kraftwerk nicht gefunden');
  });

  it('delivers events only to the handlers of that event', async () => {
    const calls = fakeShell((message) => ({ ok: true, value: message.args.handler ?? null }));
    const { listen } = await import('../../src/shell/event.js');
    const seen = [];
    const stop = await listen('open-import', (event) => seen.push(event));
    await listen('other', () => seen.push('wrong'));
    window.__vantiroEvent('open-import', JSON.stringify('/tmp/a.vantiro'));
    expect(seen).toEqual([{ event: 'open-import', id: 1, payload: '/tmp/a.vantiro' }]);
    expect(calls[0]).toEqual({ cmd: 'plugin:event|listen', args: { event: 'open-import', handler: 1 } });
    await stop();
    window.__vantiroEvent('open-import', '"/tmp/b.vantiro"');
    expect(seen).toHaveLength(1);
    expect(calls.at(-1)).toEqual({ cmd: 'plugin:event|unlisten', args: { event: 'open-import', eventId: 1 } });
  });

  it('answers demo commands outside the shell', async () => {
    const { demoCommand, DESKTOP_ONLY } = await import('../../src/logic/demo.js');
    const plants = await demoCommand('list_plants');
    expect(plants.map((plant) => plant.name)).toEqual(['Kraftwerk Standort 1', 'Kraftwerk Standort 2']);
    expect((await demoCommand('service_info')).status.active).toBe(false);
    await expect(demoCommand('connect')).rejects.toBe(DESKTOP_ONLY);
  });
});

describe('pollEvery', () => {
  it('skips ticks while the previous step is unanswered', async () => {
    vi.useFakeTimers();
    const { pollEvery } = await import('../../src/logic/poll.js');
    let release;
    const step = vi.fn(() => new Promise((resolve) => (release = resolve)));
    const timer = pollEvery(3000, step);
    await vi.advanceTimersByTimeAsync(9000);
    expect(step).toHaveBeenCalledTimes(1);
    release();
    await vi.advanceTimersByTimeAsync(3000);
    expect(step).toHaveBeenCalledTimes(2);
    clearInterval(timer);
    vi.useRealTimers();
  });
});
