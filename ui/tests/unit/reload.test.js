import { test } from "node:test";
import assert from "node:assert/strict";
import { get } from "svelte/store";
import { mediaItems, scenes, activeSceneId, apiPort, allTags, clipsInView } from "../../src/lib/stores.js";
import { createReloader, PEAKS_BATCH } from "../../src/lib/reload.js";

// A backend holding a library and answering the reload's commands as the shell
// does: the whole state with every peak, or with a revision text in their place,
// one clip's record, chosen clips' peaks, and the tags.
function backend({ records = false } = {}) {
  const clip = (id, extra = {}) => ({
    id,
    name: "Clip " + id,
    kind: "local_audio",
    tags: ["t" + id],
    download_progress: null,
    waveform_peaks: [0.25, 0.5, Number(id.slice(1)) / 10],
    available: true,
    ...extra,
  });
  const lib = {
    media: [clip("c1"), clip("c2"), clip("c3", { waveform_peaks: null }), clip("c4")],
    scenes: [
      { id: "s1", name: "One", media_ids: ["c1", "c2", "c3"], grid_cols: 8, grid_rows: 4 },
      { id: "s2", name: "Two", media_ids: ["c4"], grid_cols: 4, grid_rows: 2 },
    ],
    active_scene_id: "s1",
    api_port: 7878,
  };
  const calls = [];
  const copy = (v) => JSON.parse(JSON.stringify(v));
  const rev = (peaks) => "r" + JSON.stringify(peaks).length + ":" + peaks.reduce((h, p) => (h * 31 + p * 1000) % 1e9, 7);
  // With `records`, the revision form also lists by id each record unchanged
  // since the revision the caller names, as the shell does.
  const sent = { revision: 0, texts: new Map() };
  const noPeaks = new Set(); // clips whose peaks cannot be had
  const answers = {
    get_full_state: (a) => {
      const state = copy(lib);
      if (a?.peakRevisions) for (const m of state.media) if (Array.isArray(m.waveform_peaks)) m.waveform_peaks = rev(m.waveform_peaks);
      if (!(a?.peakRevisions && records)) return state;
      const held = a.since === sent.revision ? sent.texts : new Map();
      const changed = new Set(a.changed ?? []);
      sent.texts = new Map(state.media.map((m) => [m.id, JSON.stringify(m)]));
      state.media = state.media.map((m) => (held.get(m.id) === sent.texts.get(m.id) && !changed.has(m.id) ? m.id : m));
      state.revision = ++sent.revision;
      return state;
    },
    get_media_item: (a) => copy(lib.media.find((m) => m.id === a.id) ?? null),
    get_media_peaks: (a) => a.ids.map((id) => (noPeaks.has(id) ? null : copy(lib.media.find((m) => m.id === id)?.waveform_peaks ?? null))),
    get_all_tags: () => [...new Set(lib.media.flatMap((m) => m.tags))].sort(),
  };
  const failing = new Set();
  const invoke = async (cmd, args) => {
    calls.push(args && Object.keys(args).length ? [cmd, copy(args)] : [cmd]);
    if (failing.has(cmd)) throw "boom";
    return answers[cmd](args);
  };
  // What a reload with every peak would leave in the stores, as text (key order included).
  const reference = () =>
    JSON.stringify({ ...answers.get_full_state(), tags: answers.get_all_tags() });
  return { lib, clip, calls, invoke, failing, reference, noPeaks };
}

const stores = () =>
  JSON.stringify({
    media: get(mediaItems),
    scenes: get(scenes),
    active_scene_id: get(activeSceneId),
    api_port: get(apiPort),
    tags: get(allTags),
  });

test("media-updated: the stores match a reload with every peak, fetching only what changed", async () => {
  mediaItems.set([]);
  const be = backend();
  const r = createReloader(be.invoke);
  const step = async (payload) => {
    be.calls.length = 0;
    await r.mediaUpdated(payload);
    assert.equal(stores(), be.reference(), `after media-updated ${JSON.stringify(payload)}`);
    return be.calls;
  };

  await r.full();
  assert.equal(stores(), be.reference());
  assert.deepEqual(be.calls.slice(0, 2), [
    ["get_full_state", { peakRevisions: true }],
    ["get_media_peaks", { ids: ["c1", "c2", "c4"] }],
  ]);

  // A clip's progress moves: only its record is fetched, the other clips keep their objects.
  const before = get(mediaItems);
  be.lib.media[0].download_progress = 0.5;
  assert.deepEqual(await step("c1"), [["get_media_item", { id: "c1" }]]);
  assert.notEqual(get(mediaItems)[0], before[0]);
  assert.equal(get(mediaItems)[0].waveform_peaks, before[0].waveform_peaks);
  for (const i of [1, 2, 3]) assert.equal(get(mediaItems)[i], before[i]);

  // Nothing changed: the store keeps its list. New peaks and tags: the tags are read again.
  const list = get(mediaItems);
  await step("c2");
  assert.equal(get(mediaItems), list);
  be.lib.media[2].waveform_peaks = [0.9];
  be.lib.media[2].tags = ["new"];
  assert.deepEqual(await step("c3"), [["get_media_item", { id: "c3" }], ["get_all_tags"]]);
  // The next full reload fetches the peaks that the clip's reload brought, once.
  assert.deepEqual((await step("")).filter((c) => c[0] === "get_media_peaks"), [["get_media_peaks", { ids: ["c3"] }]]);

  // A new clip: the whole state, with the new clip's peaks only.
  be.lib.media.push(be.clip("c5"));
  be.lib.scenes[0].media_ids.push("c5");
  assert.deepEqual(await step("c5"), [
    ["get_full_state", { peakRevisions: true }],
    ["get_media_peaks", { ids: ["c5"] }],
    ["get_all_tags"],
  ]);

  // A removed clip: its record is gone, so the whole state follows.
  be.lib.media.splice(1, 1);
  be.lib.scenes[0].media_ids.splice(1, 1);
  assert.deepEqual(await step("c2"), [["get_media_item", { id: "c2" }], ["get_full_state", { peakRevisions: true }], ["get_all_tags"]]);

  // A scene chosen through the HTTP API sends the scene's id; changed peaks are fetched again.
  be.lib.active_scene_id = "s2";
  be.lib.media[2].waveform_peaks = [0.1, 0.2];
  assert.deepEqual(await step("s2"), [
    ["get_full_state", { peakRevisions: true }],
    ["get_media_peaks", { ids: ["c4"] }],
    ["get_all_tags"],
  ]);
});

test("after the page's own change to a clip: that clip's record only, else the whole state", async () => {
  mediaItems.set([]);
  const be = backend();
  const r = createReloader(be.invoke);
  await r.full();
  be.lib.media[1].name = "Renamed";
  be.calls.length = 0;
  await r.clip("c2");
  assert.deepEqual(be.calls, [["get_media_item", { id: "c2" }]]);
  assert.equal(stores(), be.reference());
  for (const id of ["gone", "", null]) {
    be.calls.length = 0;
    await r.clip(id);
    assert.ok(be.calls.some((c) => c[0] === "get_full_state"), `a reload of the whole state for ${JSON.stringify(id)}`);
    assert.equal(stores(), be.reference());
  }
});

test("many missing peaks: the clips in view get theirs before the stores are set, the rest in batches", async () => {
  mediaItems.set([]);
  const be = backend();
  const n = 2 * PEAKS_BATCH + 10;
  be.lib.media = Array.from({ length: n }, (_, i) => be.clip("c" + i));
  be.lib.scenes[0].media_ids = be.lib.media.map((m) => m.id);
  clipsInView.set(["c5", "c6", "c300"]);
  const sets = [];
  const off = mediaItems.subscribe((list) => sets.push(list));
  try {
    await createReloader(be.invoke).full();
  } finally {
    off();
    clipsInView.set([]);
  }
  assert.equal(stores(), be.reference());
  const asked = be.calls.filter((c) => c[0] === "get_media_peaks").map((c) => c[1].ids);
  assert.deepEqual(asked[0], ["c5", "c6", "c300"]);
  assert.deepEqual(asked.slice(1).map((ids) => ids.length), [PEAKS_BATCH, PEAKS_BATCH, n - 3 - 2 * PEAKS_BATCH]);
  assert.equal(new Set(asked.flat()).size, n);
  // Shown once with the peaks in view, then once with all of them; unchanged clips keep their objects.
  assert.equal(sets.length, 3);
  const shown = sets[1];
  assert.deepEqual(
    shown.filter((m) => m.waveform_peaks !== null).map((m) => m.id),
    ["c5", "c6", "c300"],
  );
  for (const id of [5, 6, 300]) assert.equal(sets[2][id], shown[id]);

  // Nothing of it drawn yet (a first start): the active scene's first clips come first.
  mediaItems.set([]);
  be.calls.length = 0;
  be.lib.scenes[0].media_ids.reverse();
  clipsInView.set(["elsewhere"]);
  await createReloader(be.invoke).full();
  clipsInView.set([]);
  assert.equal(stores(), be.reference());
  const first = be.calls.find((c) => c[0] === "get_media_peaks")[1].ids;
  // Eight columns, an 800-px window's five rows and a margin row either side.
  assert.deepEqual(first, be.lib.scenes[0].media_ids.slice(0, 8 * 7).reverse());
});

test("failed loads keep the stores; answers with every peak are taken as they are", async () => {
  mediaItems.set([]);
  const be = backend();
  const r = createReloader(be.invoke);
  await r.full();
  const shown = stores();
  be.lib.media[0].waveform_peaks = [1];
  be.lib.media[0].name = "Renamed";
  for (const cmd of ["get_media_peaks", "get_full_state"]) {
    be.failing.add(cmd);
    await r.full();
    assert.equal(stores(), shown, cmd);
    be.failing.delete(cmd);
  }
  // A clip whose record cannot be read falls back to the whole state.
  be.failing.add("get_media_item");
  await r.mediaUpdated("c1");
  assert.equal(stores(), be.reference());

  // A backend answering every peak (no revision texts) needs no peak call.
  const values = createReloader(async (cmd, a) => (cmd === "get_media_peaks" ? assert.fail("no peaks call") : be.invoke(cmd, cmd === "get_full_state" ? {} : a)));
  be.lib.media[1].waveform_peaks = [0.75];
  await values.full();
  assert.equal(stores(), be.reference());
});

test("requests during a run fold into one follow-up, each resolving after a run that began after it", async () => {
  mediaItems.set([]);
  const be = backend();
  let release = null;
  let asked = 0;
  const gated = async (cmd, a) => {
    if (cmd === "get_full_state") {
      asked++;
      await new Promise((r) => (release = r));
    }
    return be.invoke(cmd, a);
  };
  const r = createReloader(gated);
  const first = r.full();
  const later = [r.full(), r.mediaUpdated(""), r.mediaUpdated("c1"), r.full()];
  await new Promise((res) => setImmediate(res));
  assert.equal(asked, 1);
  let settled = 0;
  for (const p of later) p.then(() => settled++);
  release();
  await first;
  await new Promise((res) => setImmediate(res));
  assert.equal(settled, 0);
  release();
  await Promise.all(later);
  assert.equal(asked, 2);
  // The store was empty when "c1" came, so it is not a clip the page holds: one full run covers all.
  assert.equal(be.calls.filter((c) => c[0] === "get_media_item").length, 0);
});

test("records unchanged since the last full reload come as ids and leave the stores as a whole answer would", async () => {
  mediaItems.set([]);
  const be = backend({ records: true });
  const r = createReloader(be.invoke);
  const full = async (what) => {
    be.calls.length = 0;
    await r.full();
    assert.equal(stores(), be.reference(), what);
    const call = be.calls.find((c) => c[0] === "get_full_state");
    return { call: call[1], peaks: be.calls.filter((c) => c[0] === "get_media_peaks").map((c) => c[1].ids) };
  };
  assert.deepEqual((await full("first")).call, { peakRevisions: true });
  const before = get(mediaItems);
  assert.deepEqual((await full("nothing changed")).call, { peakRevisions: true, since: 1, changed: [] });
  assert.equal(get(mediaItems), before);

  // The backend's changes, a clip the page reloaded and one it patched on its own.
  be.lib.media[0].name = "Renamed";
  be.lib.media[3].waveform_peaks = [0.5];
  be.lib.media.push(be.clip("c5"));
  be.lib.scenes[1].media_ids.push("c5");
  be.lib.media[1].tags = ["other"];
  await r.clip("c2");
  mediaItems.update((list) => list.map((m) => (m.id === "c3" ? { ...m, name: "not stored" } : m)));
  const step = await full("changes");
  assert.deepEqual(step.call, { peakRevisions: true, since: 2, changed: ["c2", "c3"] });
  assert.deepEqual(step.peaks, [["c4", "c5"]]);

  // A removed clip, and one the backend lists by id that the page no longer holds:
  // the page asks again for every record.
  be.lib.media.splice(2, 1);
  be.lib.scenes[0].media_ids.pop();
  await full("removed");
  mediaItems.update((list) => list.filter((m) => m.id !== "c1"));
  const again = be.calls.length;
  const lost = await full("not held");
  assert.equal(lost.call.since, 4);
  assert.ok(!lost.call.changed.includes("c1"));
  assert.ok(be.calls.length > again);
  assert.deepEqual(be.calls.filter((c) => c[0] === "get_full_state").at(-1), ["get_full_state", { peakRevisions: true }]);

  // Peaks fetched after the grid was shown count as the answer's; a clip whose peaks
  // could not be had is asked for whole.
  const n = 2 * PEAKS_BATCH;
  for (let i = 0; i < n; i++) be.lib.media.push(be.clip("b" + i));
  await full("many new peaks");
  assert.deepEqual((await full("after the batches")).call.changed, []);
  be.lib.media.push(be.clip("c9"));
  be.noPeaks.add("c9");
  await r.full();
  be.noPeaks.clear();
  const retried = await full("peaks had again");
  assert.deepEqual(retried.call.changed, ["c9"]);
  assert.deepEqual(retried.peaks, [["c9"]]);
});
