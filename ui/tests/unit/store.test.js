import { describe, expect, it } from 'vitest';
import { createStore } from '../../src/ui/store.js';
import { initialState, setError, setNotice, setVncState } from '../../src/ui/state.js';

function recording(initial) {
  const store = createStore(initial);
  const passes = [];
  store.subscribe((state, previous) => passes.push({ state, previous }));
  return { store, passes };
}

describe('store', () => {
  it('renders once per commit with the new and the previously rendered state', () => {
    const { store, passes } = recording({ a: 1, b: 2 });
    store.commit({ a: 5 });
    store.commit((draft) => {
      draft.a += 1;
      draft.b = 7;
    });
    expect(passes.map(({ state }) => ({ ...state }))).toEqual([{ a: 5, b: 2 }, { a: 6, b: 7 }]);
    expect(passes[0].previous).toBeNull();
    expect(passes[1].previous).toBe(passes[0].state);
  });

  it('renders nothing for a commit that changes nothing', () => {
    const { store, passes } = recording({ a: 1 });
    store.commit({ a: 1 });
    store.commit(() => {});
    expect(passes).toEqual([]);
  });

  it('refuses a field the state does not have and keeps the state', () => {
    const { store, passes } = recording({ a: 1 });
    expect(() => store.commit({ b: 1 })).toThrow('b');
    expect(() => store.commit((draft) => { draft.a = 2; draft.typo = 3; })).toThrow('typo');
    expect(store.state).toEqual({ a: 1 });
    expect(passes).toEqual([]);
  });

  it('gives out a frozen state', () => {
    const store = createStore({ a: 1 });
    expect(() => {
      store.state.a = 2;
    }).toThrow(TypeError);
  });

  it('renders a commit made during a pass in a pass of its own, after every renderer has run', () => {
    const store = createStore({ a: 0, shown: '' });
    const log = [];
    store.subscribe((state) => {
      log.push(`first ${state.a}/${state.shown}`);
      if (state.shown !== String(state.a)) store.commit({ shown: String(state.a) });
    });
    store.subscribe((state) => log.push(`second ${state.a}/${state.shown}`));
    store.commit({ a: 1 });
    expect(log).toEqual(['first 1/', 'second 1/', 'first 1/1', 'second 1/1']);
  });

  it('stops calling an unsubscribed renderer', () => {
    const store = createStore({ a: 0 });
    let calls = 0;
    const unsubscribe = store.subscribe(() => (calls += 1));
    store.commit({ a: 1 });
    unsubscribe();
    store.commit({ a: 2 });
    expect(calls).toBe(1);
  });
});

describe('page state changes', () => {
  const draftWith = (fields) => ({ ...initialState(), ...fields });

  it('the session plant follows the visualisation state and the cameras', () => {
    const cases = [
      [{ vncState: 'idle' }, 'idle', null],
      [{ vncState: 'connected' }, 'connecting', 'p1'],
      [{ cameraBaseUrl: 'http://127.0.0.1:1' }, 'idle', 'p1'],
      [{ camerasOpening: true }, 'idle', 'p1'],
    ];
    for (const [fields, vncState, sessionPlantId] of cases) {
      const draft = draftWith({ selectedPlantId: 'p1', sessionPlantId: 'old', ...fields });
      setVncState(draft, vncState);
      expect(draft.sessionPlantId).toBe(sessionPlantId);
    }
  });

  it('setting the banner or the session state drops the chip text and the poll tooltip', () => {
    for (const change of [(d) => setError(d, 'kaputt'), (d) => setNotice(d, 'gut'), (d) => setVncState(d, 'idle')]) {
      const draft = draftWith({ chipText: 'Verbunden · ↓ 1.0 MB  ↑ 1.0 MB', chipTooltip: 'Diagnose-Protokoll: -' });
      change(draft);
      expect([draft.chipText, draft.chipTooltip]).toEqual([null, null]);
    }
    const draft = draftWith({});
    setVncState(draft, 'connecting', 'Baue VPN-Tunnel auf …');
    expect(draft.chipText).toBe('Baue VPN-Tunnel auf …');
  });

  it('an error and a notice replace each other; an empty error hides the banner', () => {
    const draft = draftWith({});
    setNotice(draft, 'exportiert');
    setError(draft, new Error('kaputt'));
    expect([draft.errorText, draft.noticeText]).toEqual(['kaputt', null]);
    setNotice(draft, 'exportiert');
    expect([draft.errorText, draft.noticeText]).toEqual([null, 'exportiert']);
    setError(draft, '');
    expect([draft.errorText, draft.noticeText]).toEqual([null, null]);
  });
});
