import { test } from "node:test";
import assert from "node:assert/strict";
import { writable, get } from "svelte/store";
import { createPlaybackModel, cardState, playableLength } from "../../src/lib/playback.js";
import { fakeTimers } from "./fake-timers.js";

const video = (id, extra = {}) => ({ id, name: "V " + id, kind: "local_video", duration_secs: 60, tags: [], ...extra });
const audio = (id, extra = {}) => ({ id, name: "A " + id, kind: "local_audio", duration_secs: 30, tags: [], ...extra });

// A model over a fake clock and a recording backend; `refuse` names commands that fail.
function setup(items, { refuse = {}, preview = false } = {}) {
  const clock = fakeTimers(1_000_000);
  const calls = [];
  const notices = [];
  const logged = [];
  const stores = { currentMediaId: writable(null), currentAudioId: writable(null), previewMode: writable(preview) };
  let reloads = 0;
  const invoke = (cmd, args = {}) => {
    calls.push([cmd, args]);
    return cmd in refuse ? Promise.reject(refuse[cmd]) : Promise.resolve(null);
  };
  const model = createPlaybackModel({
    invoke,
    ...stores,
    clock,
    now: clock.now,
    notify: (n) => notices.push(n),
    log: (tag, e) => logged.push([tag, e]),
    reload: async () => void reloads++,
  });
  model.setSceneMedia(items);
  model.start();
  const sent = (...names) => calls.filter(([c]) => names.includes(c));
  const hooks = () => sent("webhook_fire").map(([, a]) => [a.event, a.clipId]);
  const card = (id) => cardState(model.state, items.find((m) => m.id === id) ?? { id });
  const clear = () => calls.splice(0);
  return { model, clock, calls, sent, hooks, card, clear, notices, logged, stores, reloads: () => reloads };
}

test("firing a video: start position from the in marker, progress on the tick, a second fire takes over", async () => {
  const t = setup([video("v1", { in_marker_secs: 12.5 }), video("v2")]);
  await t.model.fireClip("v1");
  assert.deepEqual(t.sent("play_to_ndi"), [["play_to_ndi", { id: "v1", startSecs: 12.5 }]]);
  assert.deepEqual(t.hooks(), [["start", "v1"]]);
  assert.equal(get(t.stores.currentMediaId), "v1");
  t.clock.advance(500);
  // 12.5 s + 0.5 s into a 60 s file.
  assert.equal(t.card("v1").playProgress, 13 / 60);
  assert.equal(t.card("v1").isActive, true);

  t.clear();
  await t.model.fireClip("v2");
  assert.deepEqual(t.calls, [
    ["play_to_ndi", { id: "v2" }],
    ["webhook_fire", { event: "stop", clipId: "v1" }],
    ["webhook_fire", { event: "start", clipId: "v2" }],
  ]);
  assert.equal(t.card("v1").isActive, false);
  assert.equal(t.card("v2").playProgress, 0);
  // On air at most at 1 until an end event, a stop or an api-stop.
  t.clock.advance(120_000);
  assert.equal(t.card("v2").playProgress, 1);
  assert.equal(t.card("v2").isActive, true);
  t.model.onClipEnded("v2");
  assert.equal(get(t.stores.currentMediaId), null);
  assert.equal(t.card("v2").isActive, false);
});

test("a fire the backend refuses marks nothing live, sends no webhook and tells the operator", async () => {
  const t = setup([video("v1"), audio("a1"), audio("blip", { duration_secs: 0.5 })], {
    refuse: { play_to_ndi: "no local file for this media item" },
  });
  for (const id of ["v1", "a1", "blip"]) assert.equal(await t.model.fireClip(id), false);
  assert.deepEqual(t.hooks(), []);
  for (const id of ["v1", "a1", "blip"]) assert.deepEqual(
    { active: t.card(id).isActive, flash: t.card(id).flash },
    { active: false, flash: false },
  );
  assert.equal(get(t.stores.currentMediaId), null);
  assert.equal(get(t.stores.currentAudioId), null);
  assert.equal(t.notices.length, 3);
  assert.deepEqual(t.notices[0], {
    source: "Playback",
    severity: "error",
    message: '"V v1" did not start: no local file for this media item',
  });
  assert.deepEqual(t.logged[0], ["[play_to_ndi]", "no local file for this media item"]);
});

test("audio: looping at the out marker, a natural end, and clips of other scenes", async () => {
  const t = setup([
    audio("loop", { in_marker_secs: 2, out_marker_secs: 10, loop_mode: true }),
    audio("once", { out_marker_secs: 4 }),
  ]);
  await t.model.fireClip("loop");
  await t.model.fireClip("once");
  assert.deepEqual(t.sent("play_to_ndi").map(([, a]) => a), [{ id: "loop", startSecs: 2 }, { id: "once" }]);
  assert.equal(get(t.stores.currentAudioId), "once");
  t.clear();

  t.clock.advance(3500); // once: position 3.5 of 4
  assert.equal(t.card("once").playProgress, 3.5 / 30);
  t.clock.advance(500); // once reaches its out marker: gone, without a command
  assert.equal(t.card("once").isActive, false);
  assert.equal(t.card("loop").playProgress, 6 / 30);
  t.clock.advance(4000); // loop at position 10: back to 2
  assert.equal(t.card("loop").playProgress, 2 / 30);
  assert.equal(t.model.state.audioStarts.get("loop"), t.clock.now() - 2000);
  t.clock.advance(500);
  assert.equal(t.card("loop").playProgress, 2.5 / 30);
  assert.deepEqual(t.calls, []);

  // An api-play of a clip this scene does not hold is dropped at the next tick.
  t.model.onApiPlay({ id: "elsewhere", audioOnly: true, startSecs: 1 });
  assert.equal(get(t.stores.currentAudioId), "elsewhere");
  assert.equal(t.model.state.audioStarts.has("elsewhere"), true);
  t.clock.advance(500);
  assert.equal(t.model.state.audioStarts.has("elsewhere"), false);
});

test("short audio clips flash for their length, at least 120 ms; a second fire restarts the time", async () => {
  for (const [extra, ms] of [
    [{ duration_secs: 0.6 }, 600],
    [{ duration_secs: 0.05 }, 120],
    [{ duration_secs: 5, in_marker_secs: 4.7 }, 300],
  ]) {
    const t = setup([audio("s", extra)]);
    await t.model.fireClip("s");
    t.clock.advance(ms - 1);
    assert.equal(t.card("s").flash, true, JSON.stringify(extra));
    t.clock.advance(1);
    assert.equal(t.card("s").flash, false, JSON.stringify(extra));
    // Short clips never show progress.
    assert.equal(t.card("s").playProgress, null);
  }
  const t = setup([audio("s", { duration_secs: 0.6 })]);
  await t.model.fireClip("s");
  t.clock.advance(400);
  await t.model.fireClip("s");
  t.clock.advance(400);
  assert.equal(t.card("s").flash, true);
  t.clock.advance(200);
  assert.equal(t.card("s").flash, false);
  // A long clip does not flash.
  const long = setup([audio("l", { duration_secs: 1 })]);
  await long.model.fireClip("l");
  assert.equal(long.card("l").flash, false);
});

test("Stop All stops the video and empties the mix; every clip it stops gets a stop", async () => {
  const t = setup([video("v"), audio("a1"), audio("a2"), audio("a3")]);
  await t.model.fireClip("v");
  await t.model.fireClip("a1");
  await t.model.fireClip("a2");
  await t.model.fireClip("a3");
  t.model.pauseAudioClip("a3");
  t.clear();
  t.model.stopAll();
  assert.deepEqual(t.calls, [
    ["stop_video", {}],
    ["webhook_fire", { event: "stop", clipId: "v" }],
    ["stop_audio", {}],
    ["webhook_fire", { event: "stop", clipId: "a1" }],
    ["webhook_fire", { event: "stop", clipId: "a2" }],
    ["webhook_fire", { event: "stop", clipId: "a3" }],
  ]);
  for (const id of ["v", "a1", "a2", "a3"]) assert.equal(t.card(id).isActive, false, id);
  assert.equal(get(t.stores.currentMediaId), null);
  assert.equal(get(t.stores.currentAudioId), null);
  // With nothing fired, Stop All sends the stops without webhooks.
  t.clear();
  t.model.stopAll();
  assert.deepEqual(t.calls, [["stop_video", {}], ["stop_audio", {}]]);
});

test("pause and resume: audio keeps its position, video restarts its stamp after the answer", async () => {
  const t = setup([video("v", { duration_secs: 100 }), audio("a", { duration_secs: 30 }), audio("b", { duration_secs: 5 })]);
  await t.model.fireClip("a");
  t.clock.advance(3200);
  t.clear();
  t.model.pauseClip("a");
  assert.deepEqual(t.calls, [["stop_mix_clip", { id: "a" }], ["webhook_fire", { event: "pause", clipId: "a" }]]);
  assert.deepEqual(t.card("a"), { ...t.card("a"), isActive: true, isPaused: true, playProgress: 3.2 / 30 });
  t.clock.advance(10_000);
  t.clear();
  await t.model.resumeClip("a");
  assert.deepEqual(t.calls, [["play_to_ndi", { id: "a", startSecs: 3.2 }], ["webhook_fire", { event: "start", clipId: "a" }]]);
  t.clock.advance(300); // the next tick: 300 ms after the resume
  assert.equal(t.card("a").playProgress, 3.5 / 30);
  assert.equal(t.card("a").isPaused, false);

  // Paused after its duration ran out (before the tick dropped it): the duration is kept.
  t.clock.advance(100); // 100 ms after a tick: the ticks see b at 4.9 s, then 5.4 s
  await t.model.fireClip("b");
  t.clock.advance(5100);
  assert.equal(t.model.state.audioStarts.has("b"), true);
  t.model.pauseAudioClip("b");
  assert.equal(t.model.state.audioPausedAt.get("b"), 5);

  t.clock.advance(300); // back in step with the ticks
  await t.model.fireClip("v");
  t.clock.advance(20_000);
  t.clear();
  await t.model.pauseClip("v");
  assert.deepEqual(t.calls, [["pause_ndi", {}], ["webhook_fire", { event: "pause", clipId: "v" }]]);
  assert.equal(t.model.state.videoPausedAt, 20);
  t.clock.advance(30_000);
  assert.equal(t.card("v").playProgress, 0.2);
  await t.model.pauseClip("v"); // already paused: nothing
  t.clear();
  await t.model.resumeClip("v");
  assert.deepEqual(t.calls, [["play_to_ndi", { id: "v", startSecs: 20 }], ["webhook_fire", { event: "start", clipId: "v" }]]);
  t.clock.advance(5000);
  assert.equal(t.card("v").playProgress, 0.25);
});

test("a resume the backend refuses stays paused and sends no start", async () => {
  const r = setup([video("v"), audio("a")], { refuse: { play_to_ndi: "output gone" } });
  r.model.onApiPlay({ id: "v", audioOnly: false, startSecs: 0 });
  r.model.onApiPlay({ id: "a", audioOnly: true, startSecs: 0 });
  r.clock.advance(2000);
  await r.model.pauseClip("v");
  r.model.pauseClip("a");
  r.clear();
  await r.model.resumeClip("v");
  await r.model.resumeClip("a");
  assert.deepEqual(r.hooks(), []);
  assert.equal(r.card("v").isPaused, true);
  assert.equal(r.card("a").isPaused, true);
  assert.deepEqual(r.logged.map(([tag]) => tag), ["[resume]", "[resume_audio]"]);
  assert.equal(r.notices.length, 2);
});

test("scrubbing moves the stamp and sends the position; force only on the last move", async () => {
  const t = setup([video("v"), audio("a"), audio("idle")]);
  await t.model.fireClip("v");
  await t.model.fireClip("a");
  t.clear();
  await t.model.scrubTo("v", 30, false);
  await t.model.scrubTo("v", 31.5, true);
  await t.model.scrubTo("a", 12, false);
  await t.model.scrubTo("idle", 3, false);
  assert.deepEqual(t.calls, [
    ["play_to_ndi", { id: "v", startSecs: 30 }],
    ["play_to_ndi", { id: "v", startSecs: 31.5, force: true }],
    ["play_to_ndi", { id: "a", startSecs: 12 }],
    ["play_to_ndi", { id: "idle", startSecs: 3 }],
  ]);
  t.clock.advance(500);
  assert.equal(t.card("v").playProgress, 32 / 60);
  assert.equal(t.card("a").playProgress, 12.5 / 30);
  assert.equal(t.card("idle").isActive, false);
});

test("events: api-play, api-stop leaves paused audio paused, clip ends, levels", async () => {
  const t = setup([video("v"), audio("a"), audio("p")]);
  t.model.onApiPlay({ startSecs: 5, id: "v", audioOnly: false });
  t.model.onApiPlay({ id: "a", audioOnly: true });
  await t.model.fireClip("p");
  t.model.pauseAudioClip("p");
  t.clear();
  t.clock.advance(1000);
  assert.equal(t.card("v").playProgress, 6 / 60);
  assert.equal(t.card("a").playProgress, 1 / 30);

  t.model.onVideoLevel(0.7);
  t.model.onMixLevel(0.4);
  t.model.onMixLevel(undefined);
  t.model.onMixLevel(0.3);
  assert.deepEqual([t.card("v").audioLevel, t.card("a").audioLevel, t.card("p").audioLevel], [0.7, 0.3, 0]);

  t.model.onClipEnded("a");
  assert.equal(t.card("a").isActive, false);
  t.model.onApiStop();
  assert.equal(t.card("v").isActive, false);
  assert.equal(t.card("p").isPaused, true);
  assert.equal(get(t.stores.currentMediaId), null);
  assert.equal(get(t.stores.currentAudioId), null);
  // The page sends nothing for events.
  assert.deepEqual(t.calls, []);
});

test("volumes follow the scene; a drag overwrites its entry; loop toggles reload", async () => {
  const t = setup([video("v", { volume_scale: 0.3 }), audio("a")]);
  assert.equal(t.card("v").clipVolume, 0.3);
  assert.equal(t.card("a").clipVolume, 1);
  t.model.setVolume("v", 0.8);
  assert.equal(t.card("v").clipVolume, 0.8);
  assert.deepEqual(t.sent("set_clip_volume"), [["set_clip_volume", { id: "v", vol: 0.8 }]]);
  await t.model.toggleLoop("a", true);
  assert.deepEqual(t.sent("set_loop_mode"), [["set_loop_mode", { id: "a", enabled: true }]]);
  assert.equal(t.reloads(), 1);
  t.model.setSceneMedia([video("v", { volume_scale: 0.5 })]);
  assert.equal(t.card("v").clipVolume, 0.5);
});

test("Manage Clip follows: the fired video while open, the newer record after a reload", async () => {
  const t = setup([video("v"), audio("a")], { preview: true });
  assert.equal(t.model.manageClipId(), null);
  await t.model.fireClip("a");
  assert.equal(t.model.state.previewItem, null);
  assert.equal(t.model.manageClipId(), "a");
  await t.model.fireClip("v");
  assert.equal(t.model.state.previewItem.id, "v");
  t.model.setSceneMedia([video("v", { name: "renamed" })]);
  assert.equal(t.model.state.previewItem.name, "renamed");
  t.model.stopVideoClip();
  assert.equal(t.model.state.previewItem, null);
  assert.equal(t.model.manageClipId(), "a");
  t.model.stopAudioClip("a");
  assert.equal(t.model.manageClipId(), "v");
});

test("playable length", () => {
  for (const [item, want] of [
    [{ duration_secs: 10 }, 10],
    [{ duration_secs: 10, in_marker_secs: 2, out_marker_secs: 8 }, 6],
    [{ out_marker_secs: 1, in_marker_secs: 3 }, 0],
    [{}, 0],
    [undefined, 0],
  ])
    assert.equal(playableLength(item), want, JSON.stringify(item));
});

test("restoring what the outputs report: the video at its position or paused, the mix, or nothing", async () => {
  const t = setup([video("v1"), audio("a1"), audio("a2")]);
  t.model.restore({ video: { id: "v1", position_secs: 30, paused: false }, audio: [{ id: "a1", position_secs: 3 }, { id: "a2", position_secs: 0 }] });
  assert.equal(get(t.stores.currentMediaId), "v1");
  assert.equal(get(t.stores.currentAudioId), "a2");
  t.clock.advance(500);
  assert.equal(t.card("v1").playProgress, 30.5 / 60);
  assert.equal(t.card("a1").playProgress, 3.5 / 30);
  assert.equal(t.card("a2").isActive, true);

  t.model.restore({ video: { id: "v1", position_secs: 12, paused: true }, audio: [] });
  assert.deepEqual([t.card("v1").isPaused, t.model.state.videoPausedAt], [true, 12]);
  assert.equal(t.card("a1").isActive, false);
  assert.equal(get(t.stores.currentAudioId), null);
  // Nothing is sent for what is only reported; resuming starts where the output was paused.
  assert.deepEqual(t.calls, []);
  await t.model.resumeClip("v1");
  assert.deepEqual(t.sent("play_to_ndi"), [["play_to_ndi", { id: "v1", startSecs: 12 }]]);

  t.model.restore({ video: null, audio: [] });
  assert.equal(get(t.stores.currentMediaId), null);
});
