import { test } from "node:test";
import assert from "node:assert/strict";
import { fakeTimers } from "./fake-timers.js";
import { createAutosave } from "../../src/lib/autosave.js";
import { readNumberField, loadedForm, refusedField, cleanupButtonText, cleanupDoneText } from "../../src/lib/settings-form.js";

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
