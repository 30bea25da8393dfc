import { test } from "node:test";
import assert from "node:assert/strict";
import { usePage, waitFor, calls } from "./harness.js";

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
