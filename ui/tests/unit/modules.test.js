// The page's modules point one way: no module imports, directly or through
// others, a module that imports it back.
import { describe, expect, it } from 'vitest';
import { fileURLToPath } from 'node:url';
import { findCycle, importGraph } from './import-graph.js';

const SRC = fileURLToPath(new URL('../../src', import.meta.url));

// The page's features; only the controls and the start-up may reach them.
const FEATURES = ['plant-list', 'plant-dialog', 'visualisation', 'cameras', 'service', 'transfer', 'updates'].map((name) => `ui/${name}.js`);

describe('import graph of ui/src', () => {
  const graph = importGraph(SRC);

  it('is read from the sources, dynamic imports included', () => {
    expect(graph.get('main.js')).toEqual(['ui/start.js']);
    expect(graph.get('ui/start.js')).toContain('ui/controls.js');
    expect(graph.get('ui/start.js')).toContain('shell/event.js');
  });

  it('has no cycle', () => {
    const cycle = findCycle(graph);
    expect(cycle && cycle.join(' → ')).toBeNull();
  });

  it('no module but the controls and the start-up imports a feature', () => {
    const reaching = [...graph]
      .filter(([module, targets]) => !['ui/controls.js', 'ui/start.js'].includes(module) && targets.some((target) => FEATURES.includes(target)))
      .map(([module]) => module);
    expect(reaching).toEqual([]);
  });

  it('the cycle search finds long and short cycles', () => {
    const cases = [
      [{ a: ['b'], b: ['c'], c: ['a'] }, ['a', 'b', 'c', 'a']],
      [{ a: ['b', 'c'], b: [], c: ['c'] }, ['c', 'c']],
      [{ a: ['b', 'c'], b: ['c'], c: [] }, null],
    ];
    for (const [edges, cycle] of cases) expect(findCycle(new Map(Object.entries(edges)))).toEqual(cycle);
  });
});
