import { test } from "node:test";
import assert from "node:assert/strict";
import {
  GRID_OPTIONS,
  chosenGridOption,
  filterMedia,
  tagSuggestions,
  addTag,
  moveTo,
  reorderWithRetry,
  visibleRows,
  edgeScrollStep,
  menuEntries,
  placeMenu,
  infoLines,
  outputBadges,
  droppedLink,
} from "../../src/lib/bay.js";
import { keepUnchanged } from "../../src/lib/reload.js";
import { cardValues, waveformBars, progressIndex, placeholderPeaks } from "../../src/lib/cards.js";

test("every grid size has its own label and is found by its pair", () => {
  const labels = GRID_OPTIONS.map((o) => o.label);
  assert.equal(new Set(labels).size, labels.length);
  assert.deepEqual(
    GRID_OPTIONS.map((o) => [o.cols, o.rows]),
    [[8, 4], [6, 3], [4, 3], [4, 2]],
  );
  for (const o of GRID_OPTIONS) assert.equal(chosenGridOption(o.cols, o.rows), o);
  assert.equal(chosenGridOption(5, 5), null);
});

test("filter: name text ignoring case, every chosen tag exactly", () => {
  const items = [
    { id: "1", name: "Drum Loop", tags: ["music", "mu"] },
    { id: "2", name: "Muse intro", tags: ["Muse"] },
    { id: "3", name: "loop two", tags: ["mu"] },
  ];
  const ids = (q, tags) => filterMedia(items, q, tags).map((m) => m.id);
  assert.deepEqual(ids("", []), ["1", "2", "3"]);
  assert.deepEqual(ids("LOOP", []), ["1", "3"]);
  assert.deepEqual(ids("", ["mu"]), ["1", "3"]);
  assert.deepEqual(ids("drum", ["mu"]), ["1"]);
  assert.deepEqual(ids("", ["muse"]), []);

  assert.deepEqual(tagSuggestions(["music", "Muse", "talk"], [], "Mu"), ["music", "Muse"]);
  assert.deepEqual(tagSuggestions(["music", "Muse"], ["music"], "mu"), ["Muse"]);
  assert.deepEqual(tagSuggestions(["music"], [], ""), []);
  assert.deepEqual(addTag([], "  Mu "), ["mu"]);
  assert.deepEqual(addTag(["mu"], "MU"), ["mu"]);
  assert.deepEqual(addTag(["mu"], "   "), ["mu"]);
});

test("moving an id: forward lands after the target, backward before it", () => {
  for (const [src, target, want] of [
    ["A", "B", ["B", "A", "C"]],
    ["C", "A", ["C", "A", "B"]],
    ["A", "C", ["B", "C", "A"]],
    ["B", "B", ["A", "B", "C"]],
    ["A", "X", ["A", "B", "C"]],
  ])
    assert.deepEqual(moveTo(["A", "B", "C"], src, target), want, `${src} onto ${target}`);
});

test("edge scrolling grows towards and past the grid's edges", () => {
  const [top, bottom] = [100, 700];
  for (const [y, want] of [
    [400, 0],
    [160, 0],
    [130, -6],
    [100, -12],
    [70, -18],
    [640, 0],
    [670, 6],
    [730, 18],
  ])
    assert.equal(edgeScrollStep(y, top, bottom), want, String(y));
});

test("context menu entries by clip, and placement inside the window", () => {
  const labels = (item) => menuEntries(item).map((e) => e.label ?? "—");
  assert.deepEqual(labels({ kind: "local_video", local_path: "/m/a.mp4" }), [
    "Regenerate Thumbnail",
    "Regenerate Proxy",
    "Info",
    "Copy API URI",
    "Rename",
    "—",
    "Remove from Scene",
  ]);
  assert.deepEqual(labels({ kind: "you_tube" }).slice(0, 2), ["Download", "Info"]);
  assert.equal(labels({ kind: "vimeo", local_path: "/d/v.mp4" })[2], "Re-download");
  assert.equal(labels({ kind: "remote_video", proxy_path: "/p" })[0], "Regenerate Thumbnail");

  assert.deepEqual(placeMenu(100, 100, 200, 300, 1280, 800), { left: 100, top: 100 });
  assert.deepEqual(placeMenu(1200, 700, 200, 300, 1280, 800), { left: 1074, top: 494 });
  // Wider than the window: kept 6 px from the left edge.
  assert.deepEqual(placeMenu(50, 10, 1400, 100, 1280, 800), { left: 6, top: 10 });
});

test("info lines", () => {
  const base = { kind: "you_tube", tags: [] };
  assert.deepEqual(infoLines(base), ["Kind: youtube", "Tags: --"]);
  assert.deepEqual(
    infoLines({
      kind: "local_video",
      source: "/media/in/a.mov",
      duration_secs: 125.9,
      width: 1920,
      height: 1080,
      fps_num: 30000,
      fps_den: 1001,
      proxy_path: "/media/proxy/a_123_proxy.mp4",
      tags: ["intro", "music"],
    }),
    [
      "Kind: local_video",
      "Origin: /media/in/a.mov",
      "Duration: 2m 5s",
      "Original Resolution: 1920x1080 (fps: 29.97)",
      "Proxy: a_123_proxy.mp4",
      "Tags: intro, music",
    ],
  );
  const fps = (num, den) => infoLines({ kind: "local_video", width: 1, height: 1, fps_num: num, fps_den: den, tags: [] })[1];
  assert.equal(fps(25, 1), "Original Resolution: 1x1 (fps: 25)");
  assert.equal(fps(24, 0), "Original Resolution: 1x1 (fps: 24)");
  assert.equal(fps(24, null), "Original Resolution: 1x1 (fps: 24)");
  assert.deepEqual(infoLines({ kind: "local_audio", duration_secs: 0, tags: [] }), ["Kind: local_audio", "Tags: --"]);
});

test("output badges", () => {
  assert.deepEqual(outputBadges(null), []);
  const st = {
    shm_available: true,
    qzm_shm_receivers: 1,
    qzm_video_receivers: 0,
    qzm_audio_receivers: 0,
    ndi_available: true,
    shm_latency_ms: 0.4,
    udp_latency_ms: 2.5,
  };
  assert.deepEqual(outputBadges(st), [
    { id: "shm", lit: true, text: "SHM 0.4ms", title: "SHM receivers: 1 · 0.4ms one-way" },
    { id: "udp", lit: false, text: "UDP", title: "UDP receivers: 0 · 2.5ms (RTT/2)" },
    { id: "ndi", lit: true, text: "NDI", title: "NDI output" },
  ]);
  const none = outputBadges({ ...st, shm_available: false, qzm_video_receivers: 3, udp_latency_ms: null, ndi_available: false });
  assert.deepEqual(none, [
    { id: "udp", lit: true, text: "UDP", title: "UDP receivers: 3" },
    { id: "ndi", lit: false, text: "NDI", title: "NDI output" },
  ]);
});

test("a dropped link is the first line that starts with http", () => {
  assert.equal(droppedLink("# comment\r\n  https://a.example/x  \nhttps://b"), "https://a.example/x");
  assert.equal(droppedLink("ftp://a\nfile:///tmp/x"), null);
  assert.equal(droppedLink(undefined), null);
});

test("a reload keeps the objects of unchanged clips", () => {
  const prev = [
    { id: "a", name: "A", tags: ["x"], waveform_peaks: [0.1, 0.2], download_progress: null },
    { id: "b", name: "B", tags: [], waveform_peaks: null, download_progress: 0.2 },
  ];
  const next = JSON.parse(JSON.stringify(prev));
  next[1].download_progress = 0.3;
  next.push({ id: "c", name: "C", tags: [] });
  const out = keepUnchanged(prev, next);
  assert.equal(out[0], prev[0]);
  assert.deepEqual(out[1], next[1]);
  assert.notEqual(out[1], prev[1]);
  assert.equal(out[2], next[2]);
  // A changed clip with the same peaks keeps the old list.
  const moved = JSON.parse(JSON.stringify(prev));
  moved[0].download_progress = 0.5;
  const kept = keepUnchanged(prev, moved)[0];
  assert.equal(kept.download_progress, 0.5);
  assert.equal(kept.waveform_peaks, prev[0].waveform_peaks);
  // A changed peak, a key gone or a tag added all count as changes.
  const peak = JSON.parse(JSON.stringify(prev));
  peak[0].waveform_peaks[1] = 0.3;
  assert.equal(keepUnchanged(prev, peak)[0], peak[0]);
  const { download_progress, ...fewer } = prev[0];
  void download_progress;
  assert.equal(keepUnchanged(prev, [fewer])[0], fewer);
});

test("card values: markers, bar fraction, remaining time, flash clips", () => {
  const v = cardValues({ duration_secs: 100, in_marker_secs: 20, out_marker_secs: 60 }, 0.4);
  assert.deepEqual(
    [v.inPct, v.outPct, v.position, v.barFraction, v.remaining, v.flashClip],
    [20, 60, 40, 0.5, 20, false],
  );
  const none = cardValues({ duration_secs: null }, null);
  assert.deepEqual([none.duration, none.remaining, none.inPct, none.outPct, none.barFraction], [null, null, 0, 100, null]);
  assert.equal(cardValues({ duration_secs: 0.6, kind: "local_audio" }, null).flashClip, true);
  // A zero duration counts as none, but still makes a flash clip.
  const zero = cardValues({ duration_secs: 0 }, 0.5);
  assert.deepEqual([zero.duration, zero.flashClip, zero.barFraction], [null, true, 0.5]);
  // Past the out marker the bar stays full and the countdown at zero.
  const past = cardValues({ duration_secs: 100, out_marker_secs: 50 }, 0.7);
  assert.deepEqual([past.barFraction, past.remaining], [1, 0]);
});

test("waveform bars: the largest peak of each share, played up to the progress index", () => {
  const peaks = Array.from({ length: 1000 }, (_, i) => (i % 5) / 10);
  const bars = waveformBars(peaks, 200, 40, -1);
  assert.equal(bars.length, 200);
  assert.ok(bars.every((b) => b.h === 0.4 * 36 && !b.played));
  assert.equal(bars[1].x, 1);

  const few = waveformBars(Array(50).fill(1), 200, 40, progressIndex(50, 0.5, false));
  assert.equal(few.length, 50);
  assert.deepEqual([few[1].x, few[1].w], [4, 3.5]);
  assert.equal(few.filter((b) => b.played).length, 26);
  assert.ok(waveformBars(Array(50).fill(0), 200, 40, progressIndex(50, null, true)).every((b) => b.played && b.h === 1));
  assert.equal(progressIndex(200, null, false), -1);

  const made = placeholderPeaks();
  assert.equal(made.length, 200);
  assert.equal(made[0], 0.15 + 0.6 * Math.abs(Math.sin(1.7)));
});

test("a refused reorder is rebuilt from the reloaded copy and sent once more", async () => {
  for (const [refusals, builds, expect] of [
    [0, [["x"]], { sent: [["x"]], reloads: 1, error: null }],
    [1, [["x"], ["y"]], { sent: [["x"], ["y"]], reloads: 2, error: null }],
    [2, [["x"], ["y"]], { sent: [["x"], ["y"]], reloads: 1, error: "no" }],
    // The clip is gone after the reload: nothing more is sent, the refusal stands.
    [1, [["x"], null], { sent: [["x"]], reloads: 1, error: "no" }],
    [0, [null], { sent: [], reloads: 0, error: null }],
  ]) {
    const sent = [];
    let reloads = 0;
    let n = 0;
    let error = null;
    await reorderWithRetry(
      () => builds[n++],
      async (a) => {
        sent.push(a);
        if (sent.length <= refusals) throw "no";
      },
      async () => void reloads++,
    ).catch((e) => (error = e));
    assert.deepEqual({ sent, reloads, error }, expect, JSON.stringify([refusals, builds]));
  }
});

test("the virtual grid draws the rows in view and one either side", () => {
  // 300 clips in 8 columns, 164-px rows, a 600-px view.
  assert.deepEqual(visibleRows({ count: 300, cols: 8, top: 0, height: 600, rowPx: 164 }), { rows: 38, first: 0, last: 5, start: 0, end: 40 });
  assert.deepEqual(visibleRows({ count: 300, cols: 8, top: 1000, height: 600, rowPx: 164 }), { rows: 38, first: 5, last: 11, start: 40, end: 88 });
  // At the end the last, partly filled row is included and nothing past it.
  assert.deepEqual(visibleRows({ count: 300, cols: 8, top: 5800, height: 600, rowPx: 164 }), { rows: 38, first: 34, last: 38, start: 272, end: 300 });
  assert.deepEqual(visibleRows({ count: 0, cols: 8, top: 0, height: 600, rowPx: 164 }), { rows: 0, first: 0, last: 0, start: 0, end: 0 });
});
