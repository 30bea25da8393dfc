import { test } from "node:test";
import assert from "node:assert/strict";
import { waitFor, settleMicrotasks } from "./harness.js";
import { useOverlayPage, sentOf } from "./overlay-page.js";

const open = useOverlayPage();

const STORED = {
  announce_name: "Studio",
  download_path: "/data/dl",
  proxy_media_path: "/data/proxy",
  thumbnail_cache_path: "",
  api_port: 7878,
  proxy_encoder: "libx264",
  output_width: 1920,
  output_height: 1080,
  qzm_video_codec: "h264",
  qzm_bitrate_kbps: 8000,
  qzm_gop_size: 30,
  qzm_fec_n: 4,
  ndi_enabled: false,
  warn_jobs_at_exit: true,
};
const table = (settings = {}, extra = {}) => ({
  get_settings: { result: { ...STORED, ...settings } },
  get_available_encoders: { result: ["libx264", "libx265"] },
  get_available_qzm_codecs: { result: ["raw", "h264", "h265"] },
  ...extra,
});
const loaded = (page) => page.locator("fieldset:not([disabled])").waitFor();
const saves = async (page) => (await sentOf(page, ["update_settings"])).map(([, a]) => a.settings);
const field = (page, name) => page.getByRole("spinbutton", { name });
const text = (page, name) => page.getByRole("textbox", { name });
const footer = (page) => page.locator("footer");

async function retype(page, locator, value) {
  await locator.click();
  await page.keyboard.press("Control+A");
  if (value === "") await page.keyboard.press("Backspace");
  else await page.keyboard.type(value);
}

test("a number field saves the whole number typed: once settled within its bounds, or on leaving it", async () => {
  const { page, context, errors } = await open("settings", table());
  await loaded(page);
  await page.clock.runFor(2000);
  assert.equal((await saves(page)).length, 0);

  await page.evaluate(() => window.__fake.gate("update_settings"));
  await retype(page, field(page, "Height"), "1080");
  await page.clock.runFor(1499);
  assert.equal((await saves(page)).length, 0);
  await page.clock.runFor(1);
  await waitFor(page, () => window.__fake.count("update_settings") === 1);
  assert.deepEqual(await saves(page), [STORED]);
  await footer(page).getByText("Saving…").waitFor();
  await page.evaluate(() => window.__fake.release("update_settings"));
  await footer(page).getByText("Saved").waitFor();
  await page.clock.runFor(2000);
  await waitFor(page, () => document.querySelector("footer").textContent.trim() === "");

  // Key by key on a slow page, 700 ms apart: neither 100 nor 1000 is stored, only 10000.
  await retype(page, field(page, "Bitrate"), "");
  for (const key of "10000") {
    await page.keyboard.press(key);
    await page.clock.runFor(700);
  }
  await page.clock.runFor(800);
  await waitFor(page, () => window.__fake.count("update_settings") === 2);
  await page.clock.runFor(5000);
  assert.deepEqual((await saves(page)).slice(1).map((r) => r.qzm_bitrate_kbps), [10000]);

  // Leaving the field saves what it holds at once, and only once.
  await retype(page, field(page, "Bitrate"), "6000");
  await page.keyboard.press("Tab");
  await waitFor(page, () => window.__fake.count("update_settings") === 3);
  await page.clock.runFor(5000);
  assert.deepEqual((await saves(page)).slice(2).map((r) => r.qzm_bitrate_kbps), [6000]);
  // Below its bounds the number is kept back while typed, and saved as typed on leaving.
  await retype(page, field(page, "GOP size"), "0");
  await page.clock.runFor(5000);
  assert.equal((await saves(page)).length, 3);
  await page.keyboard.press("Tab");
  await waitFor(page, () => window.__fake.count("update_settings") === 4);
  assert.equal((await saves(page))[3].qzm_gop_size, 0);

  // A save scheduled before closing still goes out.
  await retype(page, text(page, "Announce name"), "Booth");
  await page.keyboard.press("Escape");
  await waitFor(page, () => window.__host.closed === 1);
  await page.clock.runFor(600);
  await waitFor(page, () => window.__fake.count("update_settings") === 5);
  assert.equal((await saves(page))[4].announce_name, "Booth");
  assert.deepEqual(errors, []);
  await context.close();
});

test("saves go out one at a time, the last value winning; closing keeps a number still being typed", async () => {
  const { page, context } = await open("settings", table());
  await loaded(page);
  await page.evaluate(() => window.__fake.gate("update_settings"));
  await retype(page, field(page, "Height"), "1082");
  await page.keyboard.press("Tab");
  await waitFor(page, () => window.__fake.count("update_settings") === 1);
  // Two more changes while the first save is under way: one save after it, with both.
  await retype(page, field(page, "Width"), "1000");
  await page.keyboard.press("Tab");
  await retype(page, field(page, "Width"), "1280");
  await page.keyboard.press("Tab");
  await page.clock.runFor(3000);
  assert.equal(await page.evaluate(() => window.__fake.count("update_settings")), 1);
  await page.evaluate(() => window.__fake.release("update_settings"));
  await waitFor(page, () => window.__fake.count("update_settings") === 2);
  await page.evaluate(() => window.__fake.release("update_settings"));
  await page.clock.runFor(3000);
  const [first, second, ...more] = await saves(page);
  assert.deepEqual([first.output_height, first.output_width], [1082, 1920]);
  assert.deepEqual([second.output_height, second.output_width], [1082, 1280]);
  assert.deepEqual(more, []);

  // Steps of the field's arrows are one change: saved once they settle.
  await field(page, "GOP size").focus();
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => {
      const f = document.querySelector('input[aria-label="GOP size"]');
      f.stepUp();
      f.dispatchEvent(new Event("input", { bubbles: true }));
      f.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await page.clock.runFor(300);
  }
  await page.clock.runFor(1500);
  await waitFor(page, () => window.__fake.count("update_settings") === 3);
  await page.evaluate(() => window.__fake.release("update_settings"));
  assert.equal((await saves(page))[2].qzm_gop_size, 33);

  // Escape while a number is half typed (below its bounds, not yet left): it is saved as typed.
  await retype(page, field(page, "Bitrate"), "12");
  await page.keyboard.press("Escape");
  await waitFor(page, () => window.__host.closed === 1);
  await page.clock.runFor(5000);
  await settleMicrotasks(page);
  const all = await saves(page);
  assert.equal(all.length, 4);
  assert.equal(all[3].qzm_bitrate_kbps, 12);
  await context.close();
});

test("a half-typed number is never saved, and holds back the other fields' saves until it reads as a number", async () => {
  const { page, context } = await open("settings", table());
  await loaded(page);
  const cases = [
    ["", "enter a number"],
    ["70000", "at most 65535"],
  ];
  for (const [typed, note] of cases) {
    await retype(page, field(page, "Port"), typed);
    await page.locator('.field-note[data-field="api_port"]', { hasText: note }).waitFor();
    await page.clock.runFor(1000);
    assert.equal((await saves(page)).length, 0, typed);
  }
  await retype(page, text(page, "Announce name"), "Booth");
  await page.clock.runFor(1000);
  assert.equal((await saves(page)).length, 0);

  await retype(page, field(page, "Port"), "9000");
  assert.equal(await page.locator('.field-note[data-field="api_port"]').count(), 0);
  await page.clock.runFor(1500);
  await waitFor(page, () => window.__fake.count("update_settings") === 1);
  const [saved] = await saves(page);
  assert.equal(saved.api_port, 9000);
  assert.equal(saved.announce_name, "Booth");
  await context.close();
});

test("a refused value shows the refusal beside its field; later saves carry the last good value", async () => {
  const refusal = "invalid settings: output_width must be an even number above 0, not 1919";
  const { page, context } = await open("settings", table({}, { update_settings: { error: refusal } }));
  await loaded(page);
  await retype(page, field(page, "Width"), "1919");
  await page.clock.runFor(1500);
  await page.locator('.field-note[data-field="output_width"]', { hasText: refusal }).waitFor();
  assert.equal(await footer(page).textContent(), "");
  assert.equal(await field(page, "Width").inputValue(), "1919");
  assert.equal((await saves(page))[0].output_width, 1919);

  await page.evaluate(() => window.__fake.set("update_settings", { result: null }));
  await retype(page, text(page, "Announce name"), "Booth");
  await page.clock.runFor(600);
  await waitFor(page, () => window.__fake.count("update_settings") === 2);
  assert.equal((await saves(page))[1].output_width, 1920);
  await footer(page).getByText("Saved").waitFor();

  // Any other failure goes to the footer.
  await page.evaluate(() => window.__fake.set("update_settings", { error: "writing /data/state.json: disk full" }));
  await page.getByRole("switch", { name: "Enable NDI" }).click();
  await page.clock.runFor(600);
  await footer(page).getByText("writing /data/state.json: disk full").waitFor();
  await context.close();

  // A refusal of a field that is hidden (the link's rate while raw) shows in the footer.
  const rate = "invalid settings: qzm_bitrate_kbps must be above 0";
  const hidden = await open(
    "settings",
    table({ qzm_video_codec: "raw", qzm_bitrate_kbps: 0 }, { update_settings: { error: rate } }),
  );
  await loaded(hidden.page);
  await retype(hidden.page, text(hidden.page, "Announce name"), "Booth");
  await hidden.page.clock.runFor(600);
  await footer(hidden.page).getByText(rate).waitFor();
  await hidden.context.close();
});

test("a failed load shows its error, keeps the form read-only and never saves", async () => {
  for (const failing of ["get_settings", "get_available_encoders", "get_available_qzm_codecs"]) {
    const { page, context } = await open("settings", table({}, { [failing]: { error: "reading state: boom" } }));
    await footer(page).getByText("reading state: boom").waitFor();
    assert.equal(await page.locator("fieldset[disabled]").count(), 1, failing);
    assert.equal(await text(page, "Announce name").inputValue(), "", failing);
    await text(page, "Announce name").evaluate((el) => {
      el.value = "typed anyway";
      el.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await page.clock.runFor(2000);
    assert.equal((await saves(page)).length, 0, failing);
    await context.close();
  }
});

test("loading: a stored encoder stays selectable, an unsendable codec shows as raw, an odd FEC is kept", async () => {
  const { page, context } = await open(
    "settings",
    table(
      { proxy_encoder: "h264_nvenc", qzm_video_codec: "h265", qzm_fec_n: 3 },
      { get_available_qzm_codecs: { result: ["raw", "h264"] } },
    ),
  );
  await loaded(page);
  const encoder = page.getByRole("combobox", { name: "Proxy encoder" });
  assert.deepEqual(await encoder.locator("option").allTextContents(), ["h264_nvenc", "libx264", "libx265"]);
  assert.equal(await encoder.inputValue(), "h264_nvenc");
  const codec = page.getByRole("combobox", { name: "Codec" });
  assert.deepEqual(await codec.locator("option").allTextContents(), ["RAW (NV12)", "H.264"]);
  assert.equal(await codec.inputValue(), "raw");
  assert.equal(await page.getByRole("spinbutton", { name: "Bitrate" }).count(), 0);

  // Switching to H.264 shows the link fields; the odd FEC shows no choice and is saved back as it was.
  await codec.selectOption("h264");
  await page.getByRole("spinbutton", { name: "GOP size" }).waitFor();
  assert.equal(await page.getByRole("combobox", { name: "FEC" }).inputValue(), "");
  await page.clock.runFor(600);
  await waitFor(page, () => window.__fake.count("update_settings") === 1);
  const [saved] = await saves(page);
  assert.equal(saved.qzm_video_codec, "h264");
  assert.equal(saved.qzm_fec_n, 3);
  assert.equal(saved.proxy_encoder, "h264_nvenc");

  await codec.selectOption("raw");
  assert.equal(await page.getByRole("spinbutton", { name: "Bitrate" }).count(), 0);
  await page.getByRole("combobox", { name: "Codec" }).selectOption("h264");
  await page.getByRole("combobox", { name: "FEC" }).selectOption("8");
  await page.clock.runFor(600);
  await waitFor(page, () => window.__fake.count("update_settings") === 2);
  assert.equal((await saves(page))[1].qzm_fec_n, 8);
  await context.close();

  // No encoder list and no stored encoder: a free text field.
  const second = await open("settings", table({ proxy_encoder: "" }, { get_available_encoders: { result: [] } }));
  await loaded(second.page);
  await text(second.page, "Proxy encoder").waitFor();
  await second.context.close();
});

test("the folder picker starts in the field's folder; a chosen folder is saved, a cancel changes nothing", async () => {
  const { page, context } = await open("settings", table());
  await loaded(page);
  const browse = (i) => page.locator('[data-tip*="Browse"]').nth(i);

  await page.evaluate(() => window.__fake.set("pick_directory", { result: null }));
  await browse(0).click();
  await page.clock.runFor(1000);
  assert.equal(await text(page, "Downloads").inputValue(), "/data/dl");
  assert.equal((await saves(page)).length, 0);

  await page.evaluate(() => window.__fake.set("pick_directory", { error: "no display" }));
  await browse(2).click();
  await page.clock.runFor(1000);
  assert.equal((await saves(page)).length, 0);
  assert.equal(await footer(page).textContent(), "");

  await page.evaluate(() => window.__fake.set("pick_directory", { result: "/mnt/media/new dl" }));
  await browse(0).click();
  await waitFor(page, () => document.querySelector('input[aria-label="Downloads"]').value === "/mnt/media/new dl");
  await page.clock.runFor(600);
  await waitFor(page, () => window.__fake.count("update_settings") === 1);
  assert.equal((await saves(page))[0].download_path, "/mnt/media/new dl");
  assert.deepEqual(await sentOf(page, ["pick_directory"]), [
    ["pick_directory", { current: "/data/dl" }],
    ["pick_directory", { current: null }],
    ["pick_directory", { current: "/data/dl" }],
  ]);
  await context.close();
});

test("maintenance: scan counts, the remove button, the cleanup report and the reload", async () => {
  const report = {
    scene_count: 1,
    pool_item_count: 5,
    items_in_scenes: 4,
    items_not_in_scenes: 1,
    orphan_proxy_count: 1,
    orphan_peak_count: 2,
    orphan_thumb_count: 0,
    orphan_download_count: 0,
  };
  const { page, context } = await open(
    "settings",
    table({}, { scan_orphans: { result: report }, cleanup_orphans: { result: { files_removed: 1, items_removed: 0 } } }),
  );
  await loaded(page);
  await page.getByRole("button", { name: "Scan library" }).click();
  const lines = page.locator(".report-line");
  await lines.first().waitFor();
  assert.deepEqual(await lines.evaluateAll((ls) => ls.map((l) => [...l.children].map((c) => c.textContent))), [
    ["1 scene", "5 items in pool", "4 in scenes", "1 not in any scene"],
    ["Orphaned files:", "1 proxy", "2 waveforms", "0 thumbnails", "0 downloads"],
  ]);
  assert.deepEqual(
    await lines.locator(".warn").allTextContents(),
    ["1 not in any scene", "1 proxy", "2 waveforms"],
  );

  await page.evaluate(() => window.__fake.gate("cleanup_orphans"));
  await page.getByRole("button", { name: "Remove 3 files + 1 unused item from pool" }).click();
  await page.getByRole("button", { name: "Cleaning…" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Scan library" }).isDisabled(), true);
  await page.evaluate(() => window.__fake.release("cleanup_orphans"));
  await page.getByText("Done — 1 file deleted.").waitFor();
  assert.equal(await page.locator(".report-line").count(), 1);
  await waitFor(page, () => window.__host.refreshed === 1);

  // A clean library; then a failing scan shows its text in the footer.
  await page.evaluate((r) => window.__fake.set("scan_orphans", { result: r }), {
    ...report,
    items_not_in_scenes: 0,
    orphan_proxy_count: 0,
    orphan_peak_count: 0,
  });
  await page.getByRole("button", { name: "Scan library" }).click();
  await page.getByText("Library is clean.").waitFor();
  assert.equal(await page.getByText("Done —").count(), 0);
  await page.evaluate(() => window.__fake.set("scan_orphans", { error: "library busy" }));
  await page.getByRole("button", { name: "Scan library" }).click();
  await footer(page).getByText("library busy").waitFor();
  await settleMicrotasks(page);
  await context.close();
});
