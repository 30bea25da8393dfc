import { test } from "node:test";
import assert from "node:assert/strict";
import { usePage, waitFor } from "./harness.js";

const open = usePage();

const clip = (id, name) => ({ id, name, kind: "local_video", tags: [], available: true, local_path: "/m/" + id + ".mp4" });
const FULL = {
  media: [clip("a", "Opener"), { ...clip("b", "Closer"), in_marker_secs: 2, duration_secs: 10 }],
  scenes: [{ id: "s1", name: "Scene 1", media_ids: ["a", "b"], grid_cols: 8, grid_rows: 4 }],
  active_scene_id: "s1",
  api_port: 7878,
};

test("the Bay opens each overlay, closes it with Escape, and hands Manage Clip the scene and its reload", async () => {
  const { page, context, errors } = await open({
    get_full_state: { result: FULL },
    get_settings: { error: "reading state: boom" },
    get_endpoints: { result: [] },
    get_stream_info: { error: "not yet" },
  });
  await page.getByText("Scene 1").first().waitFor();
  const overlays = [
    ["Settings", "Settings", "reading state: boom"],
    ["Stream Info", "Stream Info", "not yet"],
    ["Endpoints — trigger external gear on clip events", "Endpoints", "No endpoints yet."],
  ];
  for (const [button, label, shown] of overlays) {
    await page.locator(`[data-tip="${button}"]`).click();
    const panel = page.getByRole("region", { name: label });
    await panel.getByText(shown).first().waitFor();
    await page.keyboard.press("Escape");
    await panel.waitFor({ state: "detached" });
  }

  await page.getByRole("button", { name: "Manage Clip" }).click();
  const editor = page.getByRole("region", { name: "Manage Clip" });
  await editor.getByText("Select a clip to preview").waitFor();
  assert.deepEqual(await editor.locator(".filmstrip .card").evaluateAll((cs) => cs.map((c) => c.dataset.tip)), [
    "Opener",
    "Closer",
  ]);
  await editor.locator(".filmstrip .card").nth(1).click();
  await editor.locator(".name", { hasText: "Closer" }).waitFor();
  assert.match(await editor.locator("video").getAttribute("src"), /^http:\/\/localhost:7878\/files\/m\/b\.mp4#t=2$/);
  const reloads = await page.evaluate(() => window.__fake.count("get_full_state"));
  await editor.locator("video").evaluate((v) => v.dispatchEvent(new Event("loadedmetadata")));
  // The reload after "c" is held back: the Bay's copy of the clip has lost its markers already,
  // so the next fire sends no start.
  await page.evaluate(() => window.__fake.gate("get_full_state"));
  await page.keyboard.press("c");
  await waitFor(page, (n) => window.__fake.count("get_full_state") > n, reloads);
  await page.locator('[data-tip*="Close preview"]').click();
  await editor.waitFor({ state: "detached" });
  await page.locator('.cell[data-clip-id="b"] .picture').click();
  await waitFor(page, () => window.__fake.count("play_to_ndi") === 1);
  assert.deepEqual(await page.evaluate(() => window.__fake.calls.find((c) => c.cmd === "play_to_ndi").args), { id: "b" });
  await page.evaluate(() => window.__fake.release("get_full_state"));
  assert.deepEqual(errors, []);
  await context.close();
});

test("a second click that waited while an overlay was being built does not close it; Manage Clip's filmstrip draws only the cards it shows", async () => {
  const many = Array.from({ length: 400 }, (_, i) => clip("c" + i, "Clip " + i));
  const { page, context } = await open({
    get_full_state: { result: { ...FULL, media: many, scenes: [{ ...FULL.scenes[0], media_ids: many.map((m) => m.id) }] } },
    get_settings: { result: {} },
  });
  await page.getByText("Scene 1").first().waitFor();
  // Two clicks in one task: the second arrives before the overlay's first paint.
  for (const title of ["Toggle Media Preview", "Settings"]) {
    await page.locator(`[data-tip="${title}"]`).evaluate((b) => (b.click(), b.click()));
    await page.locator(".overlay").waitFor();
    await page.keyboard.press("Escape");
    await page.locator(".overlay").waitFor({ state: "detached" });
  }
  await page.locator('[data-tip="Toggle Media Preview"]').click();
  const strip = page.locator(".filmstrip");
  await strip.locator(".card").first().waitFor();
  const shown = await strip.locator(".card").count();
  assert.ok(shown > 5 && shown < 40, String(shown));
  await strip.evaluate((e) => (e.scrollLeft = e.scrollWidth));
  await strip.locator('[data-tip="Clip 399"]').waitFor();
  assert.equal(await strip.locator('[data-tip="Clip 0"]').count(), 0);
  // The toggle works again once the overlay has painted.
  await page.locator('[data-tip="Click to revert to Thumbnail Grid view"]').click();
  await page.locator(".overlay").waitFor({ state: "detached" });
  await context.close();
});
