// Every control's label is drawn from the page's own text face: a symbol that
// face lacks would show as an empty box on a machine without some other font
// that has it. The face's character map is read from the built file itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { usePage, distDir, waitFor, emit } from "./harness.js";

/** The code points a TrueType font maps (cmap formats 4 and 12). */
function fontCharacters(file) {
  const b = fs.readFileSync(file);
  const tables = b.readUInt16BE(4);
  let cmap = -1;
  for (let i = 0; i < tables; i++) {
    const rec = 12 + i * 16;
    if (b.toString("latin1", rec, rec + 4) === "cmap") cmap = b.readUInt32BE(rec + 8);
  }
  assert.ok(cmap >= 0, "no cmap in " + file);
  const chars = new Set();
  const subtables = b.readUInt16BE(cmap + 2);
  for (let i = 0; i < subtables; i++) {
    const at = cmap + b.readUInt32BE(cmap + 4 + i * 8 + 4);
    const format = b.readUInt16BE(at);
    if (format === 4) {
      const segs = b.readUInt16BE(at + 6) / 2;
      const ends = at + 14;
      const starts = ends + segs * 2 + 2;
      for (let s = 0; s < segs; s++) {
        const end = b.readUInt16BE(ends + s * 2);
        for (let c = b.readUInt16BE(starts + s * 2); c <= end && c !== 0xffff; c++) chars.add(c);
      }
    } else if (format === 12) {
      const groups = b.readUInt32BE(at + 12);
      for (let g = 0; g < groups; g++) {
        const rec = at + 16 + g * 12;
        for (let c = b.readUInt32BE(rec); c <= b.readUInt32BE(rec + 4); c++) chars.add(c);
      }
    }
  }
  return chars;
}

const open = usePage();

const clip = (id, name, extra = {}) => ({
  id,
  name,
  kind: "local_video",
  local_path: "/media/" + id + ".mp4",
  duration_secs: 60,
  tags: ["live"],
  available: true,
  ...extra,
});

// Labels of the controls shown now: buttons, menu entries, tabs, options, badges, switches.
const labels = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("button, [role=menuitem], [role=tab], option, .badge, label, .chip")].map((e) =>
      e.textContent.trim(),
    ),
  );

test("no control's label uses a character the page's text face lacks", async () => {
  const face = fontCharacters(path.join(distDir, "fonts/ruze_sans.ttf"));
  assert.ok(face.has("A".codePointAt(0)) && face.size > 1000);
  const media = [
    clip("v", "Video"),
    clip("a", "Song", { kind: "local_audio" }),
    clip("t", "Tube", { kind: "you_tube", local_path: null }),
  ];
  const { page, context } = await open({
    get_full_state: {
      result: { media, scenes: [{ id: "s1", name: "Opening", media_ids: ["v", "a", "t"] }], active_scene_id: "s1", api_port: 1 },
    },
    get_all_tags: { result: ["live"] },
    list_pending_clients: { result: ["10.0.0.9"] },
  });
  const seen = new Map();
  const collect = async (where) => {
    for (const l of await labels(page)) if (l !== "") seen.set(l, where);
  };
  await page.getByRole("group", { name: "Video", exact: true }).locator(".picture").click();
  await page.getByRole("group", { name: "Song", exact: true }).locator(".picture").click();
  await page.locator(".controls").first().waitFor();
  await page.getByRole("group", { name: "Song", exact: true }).locator('[data-tip*="Pause"]').click();
  await emit(page, "dorv-notify", { source: "Test", severity: "error", message: "shown" });
  await collect("the Bay");
  await page.locator(".messages-box").locator('[data-tip*="Close"]').click();
  await page.getByRole("group", { name: "Tube", exact: true }).locator(".picture").click({ button: "right" });
  await page.getByRole("menu").waitFor();
  await collect("the clip menu");
  await page.keyboard.press("Escape");
  for (const [button, what] of [
    ["Manage Clip", "Manage Clip"],
    ["Settings", "Settings"],
    ["Stream Info", "Stream Info"],
  ]) {
    await page.locator(`[data-tip="${button === "Manage Clip" ? "Toggle Media Preview" : button}"]`).click();
    await waitFor(page, () => document.querySelector(".overlay") !== null);
    await collect(what);
    await page.keyboard.press("Escape");
    await waitFor(page, () => document.querySelector(".overlay") === null);
  }
  await page.locator('.tabs button[aria-label="Endpoints"]').click();
  await page.getByRole("button", { name: "Add" }).or(page.locator(".overlay")).first().waitFor();
  await collect("Endpoints");
  await page.keyboard.press("Escape");
  await page.keyboard.press("v");
  await page.locator(".view").waitFor();
  await collect("the View screen");

  const missing = [];
  for (const [label, where] of seen) {
    for (const ch of label) {
      if (/\s/.test(ch)) continue;
      if (!face.has(ch.codePointAt(0))) missing.push(`${JSON.stringify(ch)} U+${ch.codePointAt(0).toString(16)} in "${label}" (${where})`);
    }
  }
  assert.deepEqual(missing, []);
  await context.close();
});
