import { test } from "node:test";
import assert from "node:assert/strict";
import { get } from "svelte/store";
import { toFilesPath, fileUrl, thumbnailUrl, previewFrameUrl, startUri } from "../../src/lib/urls.js";
import { mmss, hhmmss, exitJobsText } from "../../src/lib/format.js";
import { viewValues, seekFromTrack, viewKeyAction, heldKeyRefusal, loadPreview, onAirPosition } from "../../src/lib/view.js";
import { playableLength, outPoint } from "../../src/lib/playback.js";
import { cardValues } from "../../src/lib/cards.js";
import { persistentStore, mediaOfScene, scenes, activeSceneId, mediaItems, activeScene, sceneMedia } from "../../src/lib/stores.js";

test("file paths become percent-encoded /files paths", () => {
  const cases = [
    ["/home/op/clips/a.mp4", "/home/op/clips/a.mp4"],
    ["/clips/my clip #1?.mp4", "/clips/my%20clip%20%231%3F.mp4"],
    ["/clips/100%.mp4", "/clips/100%25.mp4"],
    ["/clips/back\\slash.mp4", "/clips/back%5Cslash.mp4"],
    ["relative/x.jpg", "/relative/x.jpg"],
    ["/clips/ruže.jpg", "/clips/ru%C5%BEe.jpg"],
  ];
  for (const [input, want] of cases) assert.equal(toFilesPath(input), want, input);
  assert.equal(fileUrl(7878, "/a b.mp4"), "http://localhost:7878/files/a%20b.mp4");
});

test("thumbnail, preview frame and start URLs", () => {
  assert.equal(
    thumbnailUrl(9000, { thumbnail_path: "/t/x#y.jpg", thumbnail_version: 3 }),
    "http://localhost:9000/files/t/x%23y.jpg?v=3",
  );
  assert.equal(thumbnailUrl(9000, { thumbnail_path: "/t/x.jpg" }), "http://localhost:9000/files/t/x.jpg?v=0");
  assert.equal(thumbnailUrl(9000, { thumbnail_path: null }), null);
  assert.equal(previewFrameUrl(7878, 1234), "http://localhost:7878/preview/frame?t=1234");
  assert.equal(startUri(7878, "abc-1"), "http://localhost:7878/start/abc-1");
});

test("time formats", () => {
  assert.equal(mmss(0), "00:00");
  assert.equal(mmss(59.99), "00:59");
  assert.equal(mmss(125), "02:05");
  assert.equal(mmss(6000), "100:00");
  assert.equal(mmss(null), "--:--");
  assert.equal(mmss(undefined), "--:--");
  assert.equal(hhmmss(new Date(2024, 0, 1, 7, 3, 9)), "07:03:09");
  assert.equal(hhmmss(new Date(2024, 0, 1, 23, 59, 0)), "23:59:00");
});

test("exit dialog wording", () => {
  assert.equal(
    exitJobsText(1),
    "1 background job is still running (proxy / download / thumbnail). Kill them and quit, leave them running and quit, or cancel?",
  );
  assert.match(exitJobsText(3), /^3 background jobs are still running \(proxy/);
});

test("view values: fill, ticks, missing clip", () => {
  const clip = { name: "Intro", duration_secs: 120, in_marker_secs: 12, out_marker_secs: null };
  const v = viewValues(clip, 30);
  assert.equal(v.progressPct, 25);
  assert.equal(v.inPct, 10);
  assert.equal(v.outPct, null);
  assert.equal(viewValues({ ...clip, in_marker_secs: 0 }, 0).inPct, null);
  const none = viewValues(null, 7);
  assert.deepEqual(none, { name: "", duration: null, progressPct: 0, inPct: null, outPct: null });
});

test("track clicks seek in proportion, only with a duration", () => {
  assert.equal(seekFromTrack(350, 50, 400, 120), 90);
  assert.equal(seekFromTrack(10, 50, 400, 120), 0);
  assert.equal(seekFromTrack(100, 50, 400, null), null);
});

test("view keys", () => {
  const ctx = { position: 4, clipId: "c1" };
  assert.deepEqual(viewKeyAction("i", ctx), { cmd: "set_in_marker", args: { id: "c1", secs: 4 } });
  assert.deepEqual(viewKeyAction("o", ctx), { cmd: "set_out_marker", args: { id: "c1", secs: 4 } });
  assert.deepEqual(viewKeyAction("r", ctx), { cmd: "reset_thumbnail", args: { id: "c1" } });
  assert.deepEqual(viewKeyAction(" ", ctx), { cmd: "pause_media", args: {} });
  assert.deepEqual(viewKeyAction("ArrowRight", ctx), { cmd: "seek_media", args: { secs: 14 } });
  assert.deepEqual(viewKeyAction("ArrowLeft", ctx), { cmd: "seek_media", args: { secs: 0 } });
  for (const k of ["i", "o", "r"]) assert.equal(viewKeyAction(k, { position: 4, clipId: null }), null);
  assert.equal(viewKeyAction("I", ctx), null);
  assert.equal(viewKeyAction("t", ctx), null);
  assert.equal(viewKeyAction("r", { ...ctx, modified: true }), null);
});

test("i, o and r need the clip on air in the preview, and the marker keys its position", () => {
  const held = { clipId: "c1", heldId: "c1", position: 4 };
  for (const k of ["i", "o", "r"]) assert.equal(heldKeyRefusal(k, held), null);
  assert.equal(heldKeyRefusal("i", { ...held, clipId: null }), "No clip on air: the in marker was not set.");
  assert.equal(
    heldKeyRefusal("o", { ...held, heldId: "c2" }),
    "The preview does not hold the clip on air: the out marker was not set.",
  );
  assert.equal(heldKeyRefusal("r", { ...held, heldId: null }), "The preview does not hold the clip on air: the thumbnail was not reset.");
  assert.equal(heldKeyRefusal("i", { ...held, position: null }), "The preview has no position yet: the in marker was not set.");
  assert.equal(heldKeyRefusal("r", { ...held, position: null }), null);
  assert.equal(heldKeyRefusal(" ", { clipId: null }), null);
});

test("preview loads go out one after the other; one waiting its turn gives way to a newer one", async () => {
  const log = [];
  const pending = [];
  const invoke = (cmd, args) =>
    new Promise((resolve, reject) => {
      log.push(args);
      pending.push(args.id === "bad" ? () => reject(new Error("media not found")) : () => resolve(null));
    });
  const turn = () => new Promise((r) => setTimeout(r, 0));
  const a = loadPreview(invoke, "bad");
  await turn();
  const b = loadPreview(invoke, null);
  const c = loadPreview(invoke, "c", 4.5);
  await turn();
  assert.deepEqual(log, [{ id: "bad" }]);
  pending.shift()();
  await assert.rejects(a, /media not found/);
  await turn();
  // The stop that waited was overtaken by the load after it; a refused load held up nothing.
  assert.deepEqual(log, [{ id: "bad" }, { id: "c", startSecs: 4.5 }]);
  assert.equal(b, c);
  const d = loadPreview(invoke, null, 3);
  await turn();
  assert.equal(log.length, 2, "sent only once the one before was answered");
  pending.shift()();
  assert.equal(await c, null);
  await turn();
  pending.shift()();
  assert.equal(await d, null);
  assert.deepEqual(log.at(-1), { id: null });
});

test("the preview starts where the outputs are: paused, playing, past the end, looping", () => {
  const item = { id: "a", in_marker_secs: 2, out_marker_secs: 10, duration_secs: 20 };
  const at = (st, it = item, now = 100000) => onAirPosition({ currentMediaId: "a", ...st }, it, now);
  assert.equal(at({ videoStartedAt: 100000 - 2500 }), 2.5);
  assert.equal(at({ videoPaused: true, videoPausedAt: 6.25, videoStartedAt: 1 }), 6.25);
  assert.equal(at({ videoStartedAt: 100000 - 12000 }), 10, "held at the out marker");
  assert.equal(at({ videoStartedAt: 100000 - 12000 }, { ...item, loop_mode: true }), 4, "looped back into 2..10");
  assert.equal(at({ videoStartedAt: 100000 - 25000 }, { ...item, out_marker_secs: 1 }), 20, "crossed markers: to the end");
  assert.equal(at({ videoStartedAt: null }), null);
  assert.equal(onAirPosition({ currentMediaId: null, videoStartedAt: 5 }, item, 100000), null);
});

test("an out marker at or before the in marker counts as none, as on the outputs", () => {
  const clip = { duration_secs: 60, in_marker_secs: 10 };
  for (const [out, end, length] of [
    [40, 40, 30],
    [10, null, 50],
    [4, null, 50],
    [null, null, 50],
  ]) {
    const item = { ...clip, out_marker_secs: out };
    assert.equal(outPoint(item), end);
    assert.equal(playableLength(item), length);
    assert.equal(cardValues(item, null).endPoint, end ?? 60);
  }
  assert.equal(outPoint({ duration_secs: 5, out_marker_secs: 0 }), null);
});

test("scene media follows the scene's order and drops unknown ids", () => {
  const items = [{ id: "a" }, { id: "b" }, { id: "c" }];
  assert.deepEqual(mediaOfScene({ media_ids: ["c", "x", "a"] }, items), [{ id: "c" }, { id: "a" }]);
  assert.deepEqual(mediaOfScene(null, items), []);
  scenes.set([{ id: "s1", media_ids: ["b"] }]);
  mediaItems.set(items);
  activeSceneId.set("s1");
  assert.deepEqual(get(sceneMedia), [{ id: "b" }]);
  activeSceneId.set("nope");
  assert.equal(get(activeScene), null);
  assert.deepEqual(get(sceneMedia), []);
});

test("persistent store reads and writes JSON, and falls back on bad text", () => {
  const data = new Map();
  const storage = { getItem: (k) => (data.has(k) ? data.get(k) : null), setItem: (k, v) => data.set(k, v) };
  const s = persistentStore("immediateMode", false, storage);
  assert.equal(get(s), false);
  s.set(true);
  assert.equal(data.get("immediateMode"), "true");
  assert.equal(get(persistentStore("immediateMode", false, storage)), true);
  data.set("immediateMode", "{not json");
  assert.equal(get(persistentStore("immediateMode", false, storage)), false);
});
