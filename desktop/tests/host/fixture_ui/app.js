// The fixture page's script: small helpers the host tests drive through the page's global
// interface, the same way the real page does.
'use strict';
(function () {
  const { invoke } = window.__QUIL__.core;
  const { listen } = window.__QUIL__.event;
  const received = new Map();
  window.fixture = {
    ready: true,
    inlineScriptRan: () => window.inlineScriptRan === true,
    // Resolves with {ok, value} so a test can read both outcomes as data.
    call: (cmd, args) => invoke(cmd, args).then((value) => ({ ok: true, value }),
                                                (error) => ({ ok: false, error })),
    collect: async (name) => {
      received.set(name, []);
      await listen(name, (e) => received.get(name).push(e.payload));
      return true;
    },
    received: (name) => received.get(name) || [],
    tryFetch: (url) => fetch(url).then((r) => 'status ' + r.status, (e) => 'refused: ' + e),
    // Round trips of a command and fetches of an asset, timed in the page.
    bench: async (cmd, asset, n) => {
      const stats = (t) => {
        t.sort((a, b) => a - b);
        const sum = t.reduce((a, b) => a + b, 0);
        return { perSecond: 1000 * t.length / sum, p99: t[Math.min(t.length - 1, Math.floor(t.length * 0.99))] };
      };
      const calls = [], fetches = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        await invoke(cmd, {});
        calls.push(performance.now() - t0);
      }
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        const r = await fetch(asset, { cache: 'no-store' });
        await r.arrayBuffer();
        fetches.push(performance.now() - t0);
      }
      return { invoke: stats(calls), fetch: stats(fetches) };
    },
  };
})();
