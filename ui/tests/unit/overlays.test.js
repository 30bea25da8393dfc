import { test } from "node:test";
import assert from "node:assert/strict";
import { fakeTimers } from "./fake-timers.js";
import { createAutosave } from "../../src/lib/autosave.js";
import { readNumberField, loadedForm, refusedField, cleanupButtonText, cleanupDoneText } from "../../src/lib/settings-form.js";
import { endpointTitle, nextFilter, bodyError } from "../../src/lib/endpoints-form.js";
import {
  timeText,
  frameStep,
  visibleWindow,
  progressIndex,
  waveformBars,
  placeholderPeaks,
  followItem,
  editorIgnoresKeyFrom,
} from "../../src/lib/clip-editor.js";

test("autosave: one save per pause, none before ready, a skipped save waits for the next change", async () => {
  const timers = fakeTimers();
  const log = [];
  let allow = true;
  const a = createAutosave({
    timers,
    save: async () => log.push("save"),
    canSave: () => allow,
    onState: (s) => log.push(s.saved ? "saved" : s.saving ? "saving" : "idle"),
  });
  a.schedule();
  timers.advance(1000);
  assert.deepEqual(log, []);
  a.setReady();
  for (let i = 0; i < 4; i++) {
    a.schedule();
    timers.advance(300);
  }
  assert.deepEqual(log, []);
  timers.advance(300);
  await Promise.resolve();
  assert.deepEqual(log, ["saving", "save", "saved"]);
  timers.advance(2000);
  assert.deepEqual(log.slice(3), ["idle"]);

  allow = false;
  a.schedule();
  timers.advance(600);
  timers.advance(5000);
  assert.equal(log.length, 4);
});

test("number fields: only whole numbers within the field's kind are taken", () => {
  const cases = [
    ["api_port", "8080", { value: 8080 }],
    ["api_port", " 8080 ", { value: 8080 }],
    ["api_port", "", { error: "enter a number" }],
    ["api_port", "65536", { error: "at most 65535" }],
    ["qzm_fec_n", "256", { error: "at most 255" }],
    ["output_width", "-2", { error: "enter a whole number" }],
    ["output_width", "19.5", { error: "enter a whole number" }],
    ["output_width", "1e3", { error: "enter a whole number" }],
    ["output_width", "0", { value: 0 }],
  ];
  for (const [key, text, want] of cases) assert.deepEqual(readNumberField(key, text), want, key + " " + text);
});

test("settings texts: loaded form, refusals, cleanup button and report", () => {
  const r = loadedForm({ proxy_encoder: "", qzm_video_codec: "H264", extra: 1 }, ["libx264"], ["raw", "h264"]);
  assert.deepEqual(r.encoders, ["libx264"]);
  assert.equal(r.form.qzm_video_codec, "raw");
  assert.equal("extra" in r.form, false);

  assert.equal(refusedField("invalid settings: api_port must be above 0"), "api_port");
  assert.equal(refusedField("invalid settings: bogus_key must be"), null);
  assert.equal(refusedField("writing state.json: disk full"), null);

  const report = (total, notIn) => ({ orphan_proxy_count: total, items_not_in_scenes: notIn });
  const buttons = [
    [report(0, 0), null],
    [report(1, 0), "Remove 1 file"],
    [report(0, 2), "Remove 2 unused items from pool"],
    [report(2, 1), "Remove 2 files + 1 unused item from pool"],
  ];
  for (const [rep, want] of buttons) assert.equal(cleanupButtonText(rep), want);
  assert.equal(cleanupDoneText({ files_removed: 1, items_removed: 0 }), "Done — 1 file deleted.");
  assert.equal(
    cleanupDoneText({ files_removed: 0, items_removed: 2 }),
    "Done — 0 files deleted, 2 items removed from pool.",
  );
});

test("clip editor: time text, frame step, window and bars", () => {
  const times = [
    [75.5, "01:15.500"],
    [2.5, "00:02.500"],
    [1.001, "00:01.001"],
    [6000.25, "100:00.250"],
    [null, "00:00.000"],
    [NaN, "00:00.000"],
    [-3, "00:00.000"],
  ];
  for (const [secs, want] of times) assert.equal(timeText(secs), want, String(secs));
  assert.equal(frameStep({ fps_num: 30000, fps_den: 1001 }), 1001 / 30000);
  assert.equal(frameStep({ fps_num: 25, fps_den: 0 }), 1 / 30);
  assert.equal(frameStep({}), 1 / 30);

  // Window: count from the zoom, start held inside the peaks, halves rounding up.
  assert.deepEqual(visibleWindow(200, 1, 0.5), { start: 0, count: 200 });
  assert.deepEqual(visibleWindow(200, 4, 0.5), { start: 75, count: 50 });
  assert.deepEqual(visibleWindow(200, 4, 0.99), { start: 150, count: 50 });
  assert.deepEqual(visibleWindow(5, 2, 0.5), { start: 2, count: 2 }); // 2.5 - 1 = 1.5 rounds to 2
  assert.equal(progressIndex(1, 4, 200, 75), -25);
  assert.equal(progressIndex(1, 0, 200, 0), -1);

  const bars = waveformBars([0.1, 0.9, 0.2, 0.4, 0.3, 0.8], 0, 6, 3);
  assert.deepEqual(bars, [
    { first: 0, value: 0.9 },
    { first: 2, value: 0.4 },
    { first: 4, value: 0.8 },
  ]);
  assert.equal(placeholderPeaks().length, 200);
  assert.ok(Math.abs(placeholderPeaks()[0] - (0.15 + 0.6 * Math.abs(Math.sin(1.7)))) < 1e-12);
});

test("clip editor: which clip is shown, which keys it takes", () => {
  const a = { id: "a", local_path: "/m/a.mp4" };
  const b = { id: "b", local_path: "/m/b.mp4" };
  const aMarked = { ...a, in_marker_secs: 1 };
  const aProxied = { ...a, proxy_path: "/p/a_proxy.mp4" };
  assert.equal(followItem(a, b, false, []), b);
  assert.equal(followItem(a, null, false, []), null);
  assert.equal(followItem(a, b, true, [aMarked]), aMarked);
  assert.equal(followItem(a, b, true, [aProxied]), a);
  assert.equal(followItem(a, b, true, [b]), a);

  const el = (tagName, type, extra = {}) => ({ tagName, type, ...extra });
  assert.equal(editorIgnoresKeyFrom(el("INPUT", "range")), false);
  assert.equal(editorIgnoresKeyFrom(el("INPUT", "text")), true);
  assert.equal(editorIgnoresKeyFrom(el("INPUT", "checkbox")), true);
  assert.equal(editorIgnoresKeyFrom(el("TEXTAREA")), true);
  assert.equal(editorIgnoresKeyFrom(el("DIV", undefined, { isContentEditable: true })), true);
  assert.equal(editorIgnoresKeyFrom(el("BUTTON")), false);
});

test("endpoint titles and the filter cycle", () => {
  assert.equal(endpointTitle({ name: "  ", url: " panel-7 " }), "panel-7");
  assert.equal(endpointTitle({ name: "", url: "" }), "New endpoint");
  assert.equal(nextFilter("audio_only"), "both");
  assert.equal(nextFilter(undefined), "video_only");
  assert.equal(nextFilter("sideways"), "both");
  assert.equal(bodyError(" \n "), null);
  assert.notEqual(bodyError("{"), null);
});
