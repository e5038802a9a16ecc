// A small store: one frozen state, changed only by commit, and renderers
// that follow from it.
//
// commit(change): `change` is an object of fields to set, or a function that
// edits a copy of the state (it may also return fields to set). A field that
// the initial state does not have is refused, so a misspelt field fails at
// once. Each commit that changes something runs one render pass: every
// renderer, in the order of subscription, with the new state and the state
// the previous pass rendered (null on the first pass). A commit that changes
// nothing renders nothing. A commit made while a pass runs takes effect at
// once and is rendered by a pass of its own after the current one.
export function createStore(initial) {
  const fields = new Set(Object.keys(initial));
  let state = Object.freeze({ ...initial });
  let rendered = null;
  let rendering = false;
  let renderAgain = false;
  const renderers = [];

  function renderPasses() {
    rendering = true;
    try {
      do {
        renderAgain = false;
        const previous = rendered;
        const current = state;
        rendered = current;
        for (const render of [...renderers]) render(current, previous);
      } while (renderAgain);
    } finally {
      rendering = false;
      renderAgain = false;
    }
  }

  function commit(change) {
    const draft = { ...state };
    const returned = typeof change === 'function' ? change(draft) : change;
    const next = returned ? Object.assign(draft, returned) : draft;
    for (const key of Object.keys(next)) {
      if (!fields.has(key)) throw new Error(`unbekanntes Zustandsfeld „${key}“`);
    }
    if (Object.keys(next).every((key) => Object.is(next[key], state[key]))) return;
    state = Object.freeze(next);
    if (rendering) renderAgain = true;
    else renderPasses();
  }

  function subscribe(render) {
    renderers.push(render);
    return () => {
      const index = renderers.indexOf(render);
      if (index >= 0) renderers.splice(index, 1);
    };
  }

  return {
    get state() {
      return state;
    },
    commit,
    subscribe,
  };
}
