// Each overlay and panel of the Bay, from the click (or key) that opens it to its
// first painted frame, with a large scene behind it; split into the click's own
// handler, the page's update after it, the wait for the next frame, and that
// frame's style, layout and paint. Run by grid.mjs once the Bay holds its clips
// and the first clip (a real video file) is on air.
//
// The reference is a click on the Bay's own "■ Stop All" measured the same way:
// a handler, the on-air card's change and a frame, with no overlay to build.

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `p50 ${at(0.5).toFixed(1)}  p99 ${at(0.99).toFixed(1)}  max ${s.at(-1).toFixed(1)} ms`;
};

// In the page: how to open, find and close each one.
function install() {
  const o = (window.__overlays = {});
  const button = (label) =>
    [...document.querySelectorAll("button")].find((e) => e.textContent.trim() === label || e.dataset.tip === label || e.getAttribute("aria-label") === label);
  const key = (k) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true }));
  const card = () => document.querySelector('[data-clip-id="clip-1"] .picture');
  const rightClick = (el) => {
    const r = el.getBoundingClientRect();
    el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2, clientX: r.left + 20, clientY: r.top + 20 }));
  };
  o.cases = {
    "Manage Clip": { open: () => button("Manage Clip").click(), shown: 'section[aria-label="Manage Clip"]', close: () => key("Escape") },
    // As an operator checks a clip and comes back to it: open again as soon as it has gone.
    "Manage Clip, reopened at once": {
      before: () => flash("Manage Clip", 'section[aria-label="Manage Clip"]'),
      open: () => button("Manage Clip").click(),
      shown: 'section[aria-label="Manage Clip"]',
      close: () => key("Escape"),
    },
    "Manage Clip, just after Messages": {
      before: () => flash("Messages", ".messages-box"),
      open: () => button("Manage Clip").click(),
      shown: 'section[aria-label="Manage Clip"]',
      close: () => key("Escape"),
    },
    Messages: { open: () => button("Messages").click(), shown: ".messages-box", close: () => key("Escape") },
    Settings: { open: () => button("Settings").click(), shown: 'section[aria-label="Settings"]', close: () => key("Escape") },
    "Stream Info": { open: () => button("Stream Info").click(), shown: 'section[aria-label="Stream Info"]', close: () => key("Escape") },
    Endpoints: { open: () => button("Endpoints").click(), shown: 'section[aria-label="Endpoints"]', close: () => key("Escape") },
    "clip menu": { open: () => rightClick(card()), shown: '[role="menu"]', close: () => key("Escape") },
    "Clip info": {
      before: () => (rightClick(card()), settled()),
      open: () => document.querySelector('[data-entry="info"]').click(),
      shown: ".modal-box.info",
      close: () => key("Escape"),
    },
    "View (key v)": { open: () => key("v"), shown: ".view", close: () => key("m"), gone: () => document.querySelector(".card") },
    "Bay again (key m)": { before: () => (key("v"), settled()), open: () => key("m"), shown: ".card", close: () => {}, gone: () => true },
    // The clip goes back on air after it, for the next round.
    "reference: ■ Stop All": {
      open: () => button("■ Stop All").click(),
      shown: '[data-clip-id="clip-0"]:not(:has(.controls))',
      close: () => document.querySelector('[data-clip-id="clip-0"] .picture').click(),
      gone: () => document.querySelector('[data-clip-id="clip-0"] .controls'),
    },
  };
  // Opens and closes a panel, and answers once the frame without it is painted.
  const flash = async (label, selector) => {
    button(label).click();
    await painted(() => document.querySelector(selector));
    key("Escape");
    await painted(() => !document.querySelector(selector));
  };
  // grid.mjs's wait: resolves after the first frame in which cond() holds has been painted.
  const painted = window.__bench.painted;
  const settled = () => painted(() => true).then(() => painted(() => true));
  // A case that never shows or never goes says so rather than stalling the run.
  const within = (p, what) =>
    Promise.race([p, new Promise((_, fail) => setTimeout(() => fail(new Error(what + " timed out")), 10000))]);
  o.time = (name) => within(timed(name), name);
  const timed = async (name) => {
    const c = o.cases[name];
    if (c.before) await c.before();
    const sent = performance.now();
    c.open();
    const handled = performance.now();
    // The page's update runs in the microtasks queued by the handler.
    await null;
    const updated = performance.now();
    const t = await painted(() => document.querySelector(c.shown));
    c.close();
    await painted(c.gone ?? (() => !document.querySelector(c.shown)));
    // The overlays ignore clicks until they have settled.
    await settled();
    return { sent, handled, updated, ...t };
  };
}

/** Times each overlay `runs` times through `evaluate(fn, arg)`; prints the figures. */
export async function overlayBench(evaluate, { runs, title }) {
  await evaluate(install);
  const names = await evaluate(() => Object.keys(window.__overlays.cases));
  const rows = Object.fromEntries(names.map((n) => [n, []]));
  // Interleaved, so that the machine's load falls on every case alike. The first
  // round opens each one for the first time since the page started.
  for (let i = 0; i < runs; i++) {
    for (const n of names) rows[n].push(await evaluate((name) => window.__overlays.time(name), n));
  }
  const p50 = (r, from, to) => stats(r.map((x) => x[to] - x[from])).split("  ")[0].slice(4);
  console.log(`${title}, ${runs} runs each`);
  console.log("  click -> first frame painted".padEnd(44), "(p50 of handler / page update / wait for frame / frame)");
  for (const n of names) {
    const r = rows[n];
    console.log(
      ("  " + n).padEnd(44),
      stats(r.map((x) => x.painted - x.sent)),
      ` (${p50(r, "sent", "handled")} / ${p50(r, "handled", "updated")} / ${p50(r, "updated", "drawn")} / ${p50(r, "drawn", "painted")})`,
    );
    console.log("    first open, then the others".padEnd(44), (r[0].painted - r[0].sent).toFixed(1), "ms, then", stats(r.slice(1).map((x) => x.painted - x.sent)));
  }
}
