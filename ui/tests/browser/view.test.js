import { test } from "node:test";
import assert from "node:assert/strict";
import { usePage, waitFor, calls, emit } from "./harness.js";

const open = usePage();

const sent = async (page, names) =>
  (await calls(page)).filter((c) => names.includes(c.cmd)).map((c) => [c.cmd, c.args]);
const PLAYER = ["pause_media", "seek_media", "rewind_media", "set_in_marker", "set_out_marker", "reset_thumbnail"];

test("View screen without a clip: empty title, --:-- duration, keys drive the player", async () => {
  const { page, context } = await open({
    get_playback_position: { result: 4 },
    get_playback_state: { result: "paused" },
  });
  await page.keyboard.press("v");
  await page.getByRole("button", { name: "← Bay" }).waitFor();
  assert.equal(await page.locator(".time.pos").textContent(), "00:00");
  assert.equal(await page.locator(".time.dur").textContent(), "--:--");
  assert.equal(await page.locator(".name").textContent(), "");
  assert.equal(await page.locator(".fill").evaluate((e) => e.style.width), "0%");
  assert.equal(await page.getByRole("slider").getAttribute("aria-valuenow"), "0");

  await page.clock.runFor(250);
  await page.locator(".time.pos", { hasText: "00:04" }).waitFor();
  await page.locator(".state", { hasText: "paused" }).waitFor();
  await page.getByRole("button", { name: "▶" }).waitFor();

  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowRight");
  const spacePrevented = await page.evaluate(() => {
    const ev = new KeyboardEvent("keydown", { key: " ", bubbles: true, cancelable: true });
    document.body.dispatchEvent(ev);
    return ev.defaultPrevented;
  });
  assert.equal(spacePrevented, true);
  // Marker and thumbnail keys need a clip on air; the unknown t key sends nothing.
  for (const k of ["i", "o", "r", "t", "I"]) await page.keyboard.press(k);
  await waitFor(page, () => window.__fake.count("pause_media") === 1);
  assert.deepEqual(await sent(page, PLAYER), [
    ["seek_media", { secs: 0 }],
    ["seek_media", { secs: 14 }],
    ["pause_media", {}],
  ]);

  // A click on the track does nothing without a duration; the video area and buttons do.
  await page.getByRole("slider").click();
  await page.mouse.click(640, 380);
  await page.getByRole("button", { name: "▶" }).click();
  await page.getByRole("button", { name: "Rewind" }).click();
  await waitFor(page, () => window.__fake.count("rewind_media") === 1);
  assert.deepEqual((await sent(page, PLAYER)).slice(3), [
    ["pause_media", {}],
    ["pause_media", {}],
    ["rewind_media", {}],
  ]);

  // A refused command changes nothing on the screen.
  await page.evaluate(() => window.__fake.set("seek_media", { error: "no file loaded" }));
  await page.keyboard.press("ArrowRight");
  await page.locator(".time.pos", { hasText: "00:04" }).waitFor();

  // The poll stops with the View screen.
  await page.getByRole("button", { name: "← Bay" }).click();
  await page.getByRole("button", { name: "Messages" }).waitFor();
  const polls = await page.evaluate(() => window.__fake.count("get_playback_position"));
  await page.clock.runFor(1000);
  assert.equal(await page.evaluate(() => window.__fake.count("get_playback_position")), polls);
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.evaluate(() => window.__fake.count("seek_media")), 3);
  await context.close();
});

test("View screen loads the clip on air into the preview and keeps i, o and r to it", async () => {
  const media = [
    {
      id: "a",
      name: "One",
      kind: "local_video",
      source: "/m/a.mp4",
      local_path: "/m/a.mp4",
      duration_secs: 60,
      in_marker_secs: 2,
      tags: [],
      available: true,
    },
  ];
  const { page, context } = await open({
    get_full_state: { result: { media, scenes: [{ id: "s1", name: "S", media_ids: ["a"], grid_cols: 8, grid_rows: 4 }], active_scene_id: "s1", api_port: 7878 } },
    get_playback_position: { result: 7.5 },
    get_preview_clip: { result: null },
  });
  const loads = async () => (await sent(page, ["load_preview"])).map(([, a]) => a.id);

  // Without a clip on air the screen stops the player, and i says why it does nothing.
  await page.keyboard.press("v");
  await waitFor(page, () => window.__fake.count("load_preview") === 1);
  assert.deepEqual(await loads(), [null]);
  await page.keyboard.press("i");
  await page.locator(".notice", { hasText: "No clip on air: the in marker was not set." }).waitFor();
  await page.getByRole("button", { name: "← Bay" }).click();

  // A fired clip is loaded when the screen opens; the screen lets it go when it closes.
  await page.locator(".card .picture").first().click();
  await waitFor(page, () => window.__fake.count("play_to_ndi") === 1);
  await page.keyboard.press("v");
  await waitFor(page, () => window.__fake.calls.filter((c) => c.cmd === "load_preview").length === 3);
  assert.deepEqual(await loads(), [null, null, "a"]);
  await page.locator(".name", { hasText: "One" }).waitFor();

  // Until the player holds that clip, i, o and r change nothing and say why.
  for (const k of ["i", "o", "r"]) await page.keyboard.press(k);
  await page.locator(".notice", { hasText: "does not hold the clip on air: the thumbnail was not reset." }).waitFor();
  assert.deepEqual(await sent(page, PLAYER), []);
  const warned = await page.evaluate(() => window.__fake.count("get_preview_clip"));
  assert.equal(warned, 3);

  // Held: i and o store the player's position as it is now, r resets the thumbnail.
  await page.evaluate(() => window.__fake.set("get_preview_clip", { result: "a" }));
  await page.keyboard.press("i");
  await waitFor(page, () => window.__fake.count("set_in_marker") === 1);
  await page.evaluate(() => window.__fake.set("get_playback_position", { result: 9.25 }));
  await page.keyboard.press("o");
  await page.keyboard.press("r");
  await waitFor(page, () => window.__fake.count("reset_thumbnail") === 1);
  assert.deepEqual(await sent(page, PLAYER), [
    ["set_in_marker", { id: "a", secs: 7.5 }],
    ["set_out_marker", { id: "a", secs: 9.25 }],
    ["reset_thumbnail", { id: "a" }],
  ]);

  // A player without a position (it holds nothing playable) sets no marker.
  await page.evaluate(() => window.__fake.set("get_playback_position", { result: null }));
  await page.keyboard.press("i");
  await page.locator(".notice", { hasText: "The preview has no position yet: the in marker was not set." }).waitFor();
  assert.equal(await page.evaluate(() => window.__fake.count("set_in_marker")), 1);

  await page.getByRole("button", { name: "← Bay" }).click();
  await waitFor(page, () => window.__fake.count("load_preview") === 4);
  assert.deepEqual((await loads()).at(-1), null);
  await context.close();
});

test("View follows whatever goes on air while it is shown; its refusals leave the Bay's grid clear", async () => {
  const item = (id, name, extra = {}) => ({
    id, name, kind: "local_video", source: `/m/${id}.mp4`, local_path: `/m/${id}.mp4`, duration_secs: 60, tags: [], available: true, ...extra,
  });
  const media = [item("a", "One", { in_marker_secs: 2 }), item("b", "Two")];
  const { page, context } = await open({
    get_full_state: { result: { media, scenes: [{ id: "s1", name: "S", media_ids: ["a", "b"], grid_cols: 8, grid_rows: 4 }], active_scene_id: "s1", api_port: 7878 } },
    get_playback_position: { result: 7.5 },
    get_preview_clip: { result: "b" },
  });
  const loads = async () => (await sent(page, ["load_preview"])).map(([, a]) => a.id);
  await page.locator(".card .picture").first().click();
  await waitFor(page, () => window.__fake.count("play_to_ndi") === 1);
  await page.keyboard.press("v");
  await page.locator(".name", { hasText: "One" }).waitFor();

  // A fire through the HTTP API: the View names the new clip and the preview loads it.
  await emit(page, "api-play", { id: "b", audioOnly: false });
  await page.locator(".name", { hasText: "Two" }).waitFor();
  await waitFor(page, () => window.__fake.calls.filter((c) => c.cmd === "load_preview").at(-1)?.args.id === "b");
  assert.deepEqual((await sent(page, ["load_preview"])).at(-1)[1], { id: "b", startSecs: 0 });

  // The same clip again, from 12 s: the preview follows to where the outputs are.
  await emit(page, "api-play", { id: "b", audioOnly: false, startSecs: 12 });
  await waitFor(page, () => window.__fake.calls.filter((c) => c.cmd === "load_preview").at(-1)?.args.startSecs === 12);
  assert.deepEqual((await sent(page, ["load_preview"])).at(-1)[1], { id: "b", startSecs: 12 });

  // The marker keys act on it, and the Bay's copy of the clip has the marker at once.
  await page.evaluate(() => window.__fake.gate("get_media_item"));
  await page.keyboard.press("i");
  await waitFor(page, () => window.__fake.count("set_in_marker") === 1);
  assert.deepEqual((await sent(page, ["set_in_marker"]))[0], ["set_in_marker", { id: "b", secs: 7.5 }]);

  // The clip ends: the View says so and stores nothing more.
  await emit(page, "qzm-clip-ended", "b");
  await waitFor(page, () => document.querySelector(".name")?.textContent === "");
  await page.locator(".notice", { hasText: 'No clip on air: "Two" ended.' }).waitFor();
  assert.equal((await loads()).at(-1), null);
  await page.keyboard.press("o");
  await page.locator(".notice", { hasText: "No clip on air: the out marker was not set." }).waitFor();
  assert.equal(await page.evaluate(() => window.__fake.count("set_out_marker")), 0);

  // Back on the Bay: no card on air, the refusal in the log but the panel closed over the grid,
  // and the next fire of "Two" starts at its new in marker.
  await page.getByRole("button", { name: "← Bay" }).click();
  await page.getByRole("button", { name: "Messages" }).waitFor();
  assert.equal(await page.locator(".messages-layer").count(), 0);
  assert.equal(await page.locator(".card.active").count(), 0);
  await page.locator(".card .picture").nth(1).click();
  await waitFor(page, () => window.__fake.count("play_to_ndi") === 2);
  assert.deepEqual((await sent(page, ["play_to_ndi"]))[1], ["play_to_ndi", { id: "b", startSecs: 7.5 }]);
  await page.getByRole("button", { name: "Messages" }).click();
  await page.getByText("No clip on air: the out marker was not set.").waitFor();
  await page.evaluate(() => window.__fake.release("get_media_item"));
  await context.close();
});

test("a preview that cannot load the clip on air is a fault: a warning kept in the Messages panel", async () => {
  const media = [
    { id: "a", name: "One", kind: "local_video", source: "/m/a.mp4", local_path: "/m/a.mp4", duration_secs: 60, tags: [], available: true },
  ];
  const { page, context } = await open({
    get_full_state: { result: { media, scenes: [{ id: "s1", name: "S", media_ids: ["a"], grid_cols: 8, grid_rows: 4 }], active_scene_id: "s1", api_port: 7878 } },
    load_preview: { error: "no local file for this media item" },
  });
  await page.locator(".card .picture").first().click();
  await waitFor(page, () => window.__fake.count("play_to_ndi") === 1);
  await page.keyboard.press("v");
  const text = "The preview could not load the clip on air: no local file for this media item";
  await page.locator(".notice", { hasText: text }).waitFor();
  // Stopped from elsewhere (the HTTP API): the screen says that too.
  await emit(page, "api-stop", null);
  await page.locator(".notice", { hasText: 'No clip on air: "One" stopped.' }).waitFor();
  await page.getByRole("button", { name: "← Bay" }).click();
  await page.locator(".messages-layer").getByText(text).waitFor();
  await context.close();
});
