import { test } from "node:test";
import assert from "node:assert/strict";
import { usePage, waitFor, calls, emit, cardCount } from "./harness.js";

// The local API's preview frame, served by the test server: a 1×1 GIF, counted.
let frameRequests = [];
const GIF = Buffer.from("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7", "base64");
const open = usePage({
  route(url, res) {
    if (url.pathname !== "/preview/frame") return false;
    frameRequests.push(url.searchParams.get("t"));
    res.writeHead(200, { "content-type": "image/gif" });
    res.end(GIF);
    return true;
  },
});

const clip = (id, name, extra = {}) => ({
  id,
  name,
  kind: "local_video",
  source: "/media/" + id + ".mp4",
  local_path: "/media/" + id + ".mp4",
  duration_secs: 60,
  tags: [],
  available: true,
  ...extra,
});
const scene = (id, name, media_ids, extra = {}) => ({ id, name, media_ids, grid_cols: 8, grid_rows: 4, ...extra });
const library = (media, scenes = [scene("s1", "Opening", media.map((m) => m.id))], active = scenes[0]?.id) => ({
  get_full_state: { result: { media, scenes, active_scene_id: active, api_port: open.port() } },
});

const sent = async (page, ...names) =>
  (await calls(page)).filter((c) => names.includes(c.cmd)).map((c) => [c.cmd, c.args]);
const count = (page, cmd) => page.evaluate((c) => window.__fake.count(c), cmd);
const waitCount = (page, cmd, n) => waitFor(page, ([c, k]) => window.__fake.count(c) === k, [cmd, n]);
const card = (page, name) => page.getByRole("group", { name, exact: true });
const picture = (page, name) => card(page, name).locator(".picture");
const center = async (loc) => {
  const b = await loc.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2, b };
};
const tab = (page, name) => page.locator(".tab", { has: page.locator(".name", { hasText: name }) });
const tabName = (page, name) => tab(page, name).locator(".name");

async function drag(page, from, to, { steps = 6 } = {}) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps });
  await page.mouse.up();
}

test("scene tabs: rename, remove with confirmation, add, reorder by dragging", async () => {
  const media = [clip("a", "One"), clip("b", "Two"), clip("c", "Three")];
  const scenes = [scene("sA", "A", ["a", "b"]), scene("sB", "B", []), scene("sC", "C", ["c"])];
  const { page, context, errors } = await open(library(media, scenes));
  await tab(page, "A").waitFor();

  // Double-click: the name becomes a field with its text selected; Enter renames with the trimmed text.
  await tabName(page, "A").dblclick();
  const field = page.locator(".tab input");
  assert.equal(await field.evaluate((el) => [el === document.activeElement, el.selectionStart, el.selectionEnd].join()), "true,0,1");
  await field.fill("  Intro  ");
  await field.press("Enter");
  await waitCount(page, "get_full_state", 2);
  // Right-click opens the field too; Escape and a blank name rename nothing.
  await tabName(page, "B").click({ button: "right" });
  await page.locator(".tab input").press("Escape");
  await tabName(page, "C").dblclick();
  await page.locator(".tab input").fill("   ");
  await page.locator(".toolbar").click({ position: { x: 400, y: 10 } });
  await page.locator(".tab input").waitFor({ state: "detached" });
  assert.deepEqual(await sent(page, "rename_scene"), [["rename_scene", { id: "sA", name: "Intro" }]]);

  // An empty scene goes at once; one with clips asks first.
  await tab(page, "B").locator(".close").click();
  await waitCount(page, "remove_scene", 1);
  await tab(page, "A").locator(".close").click();
  const dialog = page.getByRole("dialog");
  assert.equal((await dialog.locator("p").textContent()).replace(/\s+/g, " ").trim(), "Remove A? It contains 2 items.");
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await tab(page, "C").locator(".close").click();
  assert.match(await dialog.locator("p").textContent(), /It contains 1\s+item\./);
  await page.mouse.click(5, 400); // outside the box
  await dialog.waitFor({ state: "detached" });
  await tab(page, "A").locator(".close").click();
  await dialog.getByRole("button", { name: "Remove" }).click();
  await waitCount(page, "remove_scene", 2);
  assert.deepEqual(await sent(page, "remove_scene"), [
    ["remove_scene", { id: "sB" }],
    ["remove_scene", { id: "sA" }],
  ]);

  // "+" names the scene after the count and makes the last scene active.
  const before = await count(page, "get_full_state");
  const selected = (await sent(page, "set_active_scene")).length;
  await page.getByRole("button", { name: "+" }).click();
  await waitCount(page, "get_full_state", before + 2);
  assert.deepEqual((await sent(page, "add_scene", "set_active_scene")).slice(selected), [
    ["add_scene", { name: "Scene 4" }],
    ["set_active_scene", { id: "sC" }],
  ]);

  // Dragging: forward lands after the target, backward before it; a press without 5 px selects.
  await drag(page, await center(tabName(page, "A")), await center(tabName(page, "B")));
  await drag(page, await center(tabName(page, "C")), await center(tabName(page, "A")));
  const b = await center(tabName(page, "B"));
  await drag(page, b, { x: b.x + 3, y: b.y });
  await waitCount(page, "reorder_scenes", 2);
  await waitCount(page, "set_active_scene", selected + 2);
  assert.deepEqual(await sent(page, "reorder_scenes"), [
    ["reorder_scenes", { sceneIds: ["sB", "sA", "sC"] }],
    ["reorder_scenes", { sceneIds: ["sC", "sA", "sB"] }],
  ]);
  assert.deepEqual((await sent(page, "set_active_scene")).at(-1), ["set_active_scene", { id: "sB" }]);

  // With one scene left, "×" does nothing.
  await page.evaluate((s) => window.__fake.set("get_full_state", { result: s }), {
    media,
    scenes: [scenes[0]],
    active_scene_id: "sA",
    api_port: 1,
  });
  await emit(page, "media-updated", "");
  await waitFor(page, () => document.querySelectorAll(".tab").length === 1);
  await tab(page, "A").locator(".close").click();
  await page.waitForTimeout(50);
  assert.equal(await dialog.count(), 0);
  assert.equal(await count(page, "remove_scene"), 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test("refused scene and reorder commands reach the operator with the backend's text; a stale reorder is retried once", async () => {
  const media = [clip("a", "One"), clip("b", "Two"), clip("c", "Three")];
  const scenes = [scene("sA", "A", ["a", "b", "c"]), scene("sB", "B", [])];
  const refusal = { error: "the library could not be saved: disk full" };
  const { page, context } = await open({
    ...library(media, scenes),
    rename_scene: refusal,
    add_scene: refusal,
    remove_scene: refusal,
    reorder_scenes: refusal,
  });
  const notice = (text) => page.locator(".line .msg", { hasText: text }).waitFor();
  await tabName(page, "A").dblclick();
  await page.locator(".tab input").fill("Intro");
  await page.locator(".tab input").press("Enter");
  await notice("Renaming the scene failed: the library could not be saved: disk full");
  await page.getByRole("button", { name: "+" }).click();
  await notice("Adding a scene failed: the library could not be saved: disk full");
  await tab(page, "B").locator(".close").click();
  await notice("Removing the scene failed: the library could not be saved: disk full");
  // The scene order is refused twice: the retry after the reload is refused as well.
  await drag(page, await center(tabName(page, "A")), await center(tabName(page, "B")));
  await notice("Reordering the scenes failed: the library could not be saved: disk full");
  assert.equal(await count(page, "reorder_scenes"), 2);

  // A clip reorder refused because a clip came in meanwhile: the page reloads, moves the
  // same clip in the fresh list and sends that.
  const fresh = [...media, clip("d", "Four")];
  await page.evaluate(
    ([state]) => {
      let first = true;
      const real = window.__RUZE__.invoke;
      window.__RUZE__.invoke = (cmd, args) => {
        if (cmd === "reorder_media_in_scene" && first) {
          first = false;
          real(cmd, args);
          window.__fake.set("get_full_state", { result: state });
          return Promise.reject("the list is not a reordering of the scene's clips");
        }
        return real(cmd, args);
      };
    },
    [{ media: fresh, scenes: [scene("sA", "A", ["d", "a", "b", "c"]), scenes[1]], active_scene_id: "sA", api_port: 1 }],
  );
  await page.locator(".messages-box").locator('[data-tip*="Close"]').click();
  await drag(page, await center(card(page, "One").locator(".name")), await center(card(page, "Three")));
  await waitCount(page, "reorder_media_in_scene", 2);
  assert.deepEqual((await sent(page, "reorder_media_in_scene")).map(([, a]) => a.mediaIds), [
    ["b", "c", "a"],
    ["d", "b", "c", "a"],
  ]);
  await card(page, "Four").waitFor();
  assert.equal(await page.locator(".line .msg", { hasText: "Reordering the clips" }).count(), 0);
  await context.close();
});

test("overlay buttons: Settings, Stream Info and Endpoints exclude each other; Manage Clip closes only Settings", async () => {
  const { page, context } = await open(library([clip("a", "One")]));
  const lit = async () => {
    const out = [];
    for (const [name, loc] of [
      ["manage", page.getByRole("button", { name: "Manage Clip" })],
      ["settings", page.locator('[data-tip="Settings"]')],
      ["info", page.locator('[data-tip="Stream Info"]')],
      ["endpoints", page.getByRole("button", { name: "Endpoints" })],
    ])
      if (/\blit\b/.test(await loc.getAttribute("class"))) out.push(name);
    return out.join(" ") + " | " + (await page.locator(".overlay").count());
  };
  // A toggle ignores clicks until the overlay it opened has settled (the bay is aria-busy until then).
  const click = async (loc) => {
    await page.locator('.bay[aria-busy="true"]').waitFor({ state: "detached" });
    await loc.click();
  };
  await click(page.locator('[data-tip="Settings"]'));
  assert.equal(await lit(), "settings | 1");
  await click(page.locator('[data-tip="Stream Info"]'));
  assert.equal(await lit(), "info | 1");
  await click(page.getByRole("button", { name: "Endpoints" }));
  assert.equal(await lit(), "endpoints | 1");
  await click(page.getByRole("button", { name: "Manage Clip" }));
  assert.equal(await lit(), "manage endpoints | 2");
  assert.equal(await page.getByRole("button", { name: "Manage Clip" }).getAttribute("data-tip"), "Click to revert to Thumbnail Grid view");
  await click(page.locator('[data-tip="Settings"]'));
  assert.equal(await lit(), "settings | 1");
  await click(page.getByRole("button", { name: "Manage Clip" }));
  assert.equal(await lit(), "manage | 1");
  await click(page.getByRole("button", { name: "Manage Clip" }));
  assert.equal(await lit(), " | 0");
  await context.close();
});

test("search and tag filter", async () => {
  const media = [
    clip("a", "Drum loop", { tags: ["music", "mu"] }),
    clip("b", "Muse intro", { tags: ["Muse"] }),
    clip("c", "Loop two", { tags: ["mu"] }),
  ];
  const { page, context } = await open({ ...library(media), get_all_tags: { result: ["music", "Muse", "mu", "talk"] } });
  await cardCount(page, 3);
  const names = () => page.locator(".card .name").allTextContents();

  await page.getByPlaceholder("Search...").fill("LOOP");
  assert.deepEqual(await names(), ["Drum loop", "Loop two"]);
  await page.getByPlaceholder("Search...").fill("zzz");
  await page.getByText("No items match the current filter.").waitFor();
  await page.getByPlaceholder("Search...").fill("");

  const tags = page.getByPlaceholder("Filter by tag...");
  await tags.click();
  await tags.pressSequentially("Mu");
  assert.deepEqual(await page.locator(".suggestions").getByRole("option").allTextContents(), ["music", "Muse", "mu"]);
  await tags.press("Enter");
  assert.deepEqual(await page.locator(".chip").allTextContents(), ["mu×"]);
  assert.deepEqual(await names(), ["Drum loop", "Loop two"]);
  assert.equal(await page.locator(".suggestions").getByRole("option").count(), 0);
  // The list opens again only with the next focus; a press on a suggestion adds it.
  const input = page.locator(".tag-input");
  await input.pressSequentially("mus");
  assert.equal(await page.locator(".suggestions").getByRole("option").count(), 0);
  await page.getByPlaceholder("Search...").click();
  await page.clock.runFor(150);
  await input.click();
  assert.deepEqual(await page.locator(".suggestions").getByRole("option").allTextContents(), ["music", "Muse"]);
  await page.getByRole("option", { name: "music" }).click();
  assert.deepEqual(await page.locator(".chip").allTextContents(), ["mu×", "music×"]);
  assert.deepEqual(await names(), ["Drum loop"]);
  // Escape clears the field; Backspace in the empty field removes the last tag; × removes one.
  await input.pressSequentially("ta");
  await input.press("Escape");
  assert.equal(await input.inputValue(), "");
  await input.press("Backspace");
  assert.deepEqual(await page.locator(".chip").allTextContents(), ["mu×"]);
  await page.locator(".chip button").click();
  assert.deepEqual(await names(), ["Drum loop", "Muse intro", "Loop two"]);
  await context.close();
});

test("grid sizes: every choice can be chosen; a stored pair without an option keeps its columns", async () => {
  const media = [clip("a", "One"), clip("b", "Two")];
  const { page, context } = await open(
    library(media, [scene("s1", "Opening", ["a", "b"], { grid_cols: 5, grid_rows: 5 }), scene("s2", "Other", [], { grid_cols: 4, grid_rows: 2 })]),
  );
  await cardCount(page, 2);
  const select = page.locator("select");
  assert.deepEqual(await select.locator("option").allTextContents(), ["8 × 4", "6 × 3", "4 × 3", "4 × 2"]);
  assert.equal(await select.inputValue(), "8 × 4");
  const columns = await page.locator(".cells").evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(" ").length);
  assert.equal(columns, 5);
  for (const label of ["6 × 3", "4 × 2", "4 × 3", "8 × 4"]) await select.selectOption(label);
  await waitCount(page, "set_scene_grid", 4);
  assert.deepEqual((await sent(page, "set_scene_grid")).map(([, a]) => [a.cols, a.rows]), [[6, 3], [4, 2], [4, 3], [8, 4]]);
  assert.ok((await sent(page, "set_scene_grid")).every(([, a]) => a.sceneId === "s1"));
  await waitCount(page, "get_full_state", 5);
  await page.getByRole("tab", { name: "Other" }).click();
  assert.equal(await select.inputValue(), "4 × 2");
  // An empty scene shows the help layer.
  await page.getByRole("heading", { name: "This scene is empty" }).waitFor();
  await page.getByAltText("DORV Ruze").waitFor();
  await context.close();
});

test("drops: files one by one until a refusal, links from the shell and onto the page", async () => {
  const { page, context } = await open(library([clip("a", "One")]));
  await cardCount(page, 1);
  await emit(page, "file-drop", { paths: ["/m/1.mp4", "/m/2.mp4"], position: { x: 0, y: 0 } });
  await waitCount(page, "get_full_state", 2);
  assert.deepEqual(await sent(page, "add_local_media"), [
    ["add_local_media", { path: "/m/1.mp4" }],
    ["add_local_media", { path: "/m/2.mp4" }],
  ]);

  await page.evaluate(() => {
    const add = window.__fake;
    let n = 0;
    add.set("add_local_media", { result: null });
    // Refuse the second path of the next drop only.
    const real = window.__RUZE__.invoke;
    window.__RUZE__.invoke = (cmd, args) =>
      cmd === "add_local_media" && ++n === 2 ? (real(cmd, args), Promise.reject("not a media file")) : real(cmd, args);
  });
  await emit(page, "file-drop", { paths: ["/m/a.mp4", "/m/b.txt", "/m/c.mp4"], position: { x: 0, y: 0 } });
  await waitCount(page, "add_local_media", 4);
  // The operator reads the refusal; what was added before it shows after a reload.
  await page.locator(".line .msg", { hasText: 'Adding "b.txt" failed: not a media file' }).waitFor();
  await waitCount(page, "get_full_state", 3);
  assert.deepEqual((await sent(page, "add_local_media")).slice(2).map(([, a]) => a.path), ["/m/a.mp4", "/m/b.txt"]);

  // A refused link still reloads; text that is no link is ignored.
  await page.evaluate(() => window.__fake.set("add_remote_media", { error: "only http and https links can be added" }));
  await emit(page, "url-dropped", "  https://example.com/v/1  ");
  await page.locator(".line .msg", { hasText: "Adding the link failed: only http and https links can be added" }).waitFor();
  await waitCount(page, "get_full_state", 4);
  await emit(page, "url-dropped", "ftp://example.com/x");
  await emit(page, "url-dropped", null);
  await page.evaluate(() => {
    const target = document.querySelector(".content");
    const drop = (type, text) => {
      const data = new DataTransfer();
      data.setData(type, text);
      target.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true }));
    };
    drop("text/uri-list", "# from a browser\r\nhttps://example.com/v/2\r\nhttps://example.com/v/3");
    drop("text/plain", "just words");
    drop("text/plain", "see\n  http://example.com/v/4 ");
  });
  await waitCount(page, "get_full_state", 6);
  assert.deepEqual((await sent(page, "add_remote_media")).map(([, a]) => a.url), [
    "https://example.com/v/1",
    "https://example.com/v/2",
    "http://example.com/v/4",
  ]);
  const over = await page.evaluate(() => {
    const ev = new DragEvent("dragover", { bubbles: true, cancelable: true });
    document.querySelector(".grid").dispatchEvent(ev);
    return ev.defaultPrevented;
  });
  assert.equal(over, true);
  await context.close();
});

test("context menu: entries, placement, its commands and the info dialog", async () => {
  const media = [
    clip("v", "Video", { fps_num: 30000, fps_den: 1001, width: 1920, height: 1080, tags: ["intro"], proxy_path: "/p/v_proxy.mp4" }),
    clip("y", "Tube", { kind: "you_tube", local_path: null, source: "https://youtube.com/watch?v=1", duration_secs: null }),
    clip("m", "Music", { kind: "local_audio", duration_secs: 30 }),
  ];
  const { page, context } = await open({ ...library(media), regenerate_proxy: { error: "busy" } });
  await cardCount(page, 3);
  const menu = page.getByRole("menu");
  const entries = () => menu.getByRole("menuitem").evaluateAll((els) => els.map((e) => e.lastChild.textContent));

  await picture(page, "Video").click({ button: "right", position: { x: 30, y: 40 } });
  const pic = (await picture(page, "Video").boundingBox());
  const mb = await menu.boundingBox();
  assert.deepEqual([Math.round(mb.x), Math.round(mb.y)], [Math.round(pic.x + 30), Math.round(pic.y + 40)]);
  assert.deepEqual(await entries(), [
    "Regenerate Thumbnail",
    "Regenerate Proxy",
    "Info",
    "Copy API URI",
    "Rename",
    "Remove from Scene",
  ]);
  await menu.getByRole("menuitem", { name: "Regenerate Thumbnail" }).click();
  await menu.waitFor({ state: "detached" });
  await waitCount(page, "get_full_state", 2);
  // A refused command reloads nothing.
  await picture(page, "Video").click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Regenerate Proxy" }).click();
  await waitCount(page, "regenerate_proxy", 1);
  // ... and tells the operator.
  await page.locator(".line .msg", { hasText: "Making the proxy failed: busy" }).waitFor();
  await page.locator(".messages-box").locator('[data-tip*="Close"]').click();
  // Near the bottom right corner the menu stays 6 px inside the window.
  await page.mouse.click(1275, 755, { button: "right" }); // the catcher layer is not open: nothing
  assert.equal(await menu.count(), 0);
  await picture(page, "Tube").click({ button: "right" });
  assert.deepEqual((await entries()).slice(0, 2), ["Download", "Info"]);
  // A right-click on the menu acts on the entry under the pointer.
  await menu.getByRole("menuitem", { name: "Download" }).click({ button: "right" });
  await waitCount(page, "retry_download", 1);
  await picture(page, "Tube").click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Copy API URI" }).click();
  await waitCount(page, "write_clipboard", 1);
  assert.deepEqual(await sent(page, "regenerate_thumbnail", "regenerate_proxy", "retry_download", "write_clipboard"), [
    ["regenerate_thumbnail", { id: "v" }],
    ["regenerate_proxy", { id: "v" }],
    ["retry_download", { id: "y" }],
    ["write_clipboard", { text: `http://localhost:${open.port()}/start/y` }],
  ]);
  assert.equal(await count(page, "get_full_state"), 3);

  // A click on the layer under the menu closes it.
  await picture(page, "Music").click({ button: "right" });
  await page.mouse.click(640, 600);
  await menu.waitFor({ state: "detached" });

  // Info, closed by Escape; Escape closes the menu first when both could be open.
  await picture(page, "Video").click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Info" }).click();
  const info = page.getByRole("dialog", { name: "Video" });
  assert.deepEqual(await info.locator(".line").allTextContents(), [
    "Kind: local_video",
    "Origin: /media/v.mp4",
    "Duration: 1m 0s",
    "Original Resolution: 1920x1080 (fps: 29.97)",
    "Proxy: v_proxy.mp4",
    "Tags: intro",
  ]);
  await page.keyboard.press("Escape");
  await info.waitFor({ state: "detached" });

  // Remove from Scene stops the audio clip that plays before it goes.
  await picture(page, "Music").click();
  await waitCount(page, "webhook_fire", 1);
  await picture(page, "Music").click({ button: "right" });
  await menu.getByRole("menuitem", { name: "Remove from Scene" }).click();
  await waitCount(page, "remove_media_from_scene", 1);
  assert.deepEqual(await sent(page, "stop_mix_clip", "remove_media_from_scene"), [
    ["stop_mix_clip", { id: "m" }],
    ["remove_media_from_scene", { sceneId: "s1", mediaId: "m" }],
  ]);
  await context.close();
});

test("context menu placement keeps 6 px from the window's edges", async () => {
  const { page, context } = await open(library([clip("a", "One")]), { viewport: { width: 400, height: 300 } });
  await cardCount(page, 1);
  await page.evaluate(() => {
    const el = document.querySelector(".picture");
    el.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 395, clientY: 295 }));
  });
  const b = await page.getByRole("menu").boundingBox();
  assert.equal(Math.round(b.x + b.width), 394);
  assert.equal(Math.round(b.y + b.height), 294);
  await context.close();
});

test("press, long press and Instant mode; the right button never fires", async () => {
  const { page, context } = await open(library([clip("a", "One"), clip("n", "No length", { duration_secs: null })]));
  await cardCount(page, 2);
  const fires = async () => (await sent(page, "play_to_ndi")).length;
  const { x, y } = await center(picture(page, "One"));

  // A click fires; so does one on a clip without a duration.
  await page.mouse.click(x, y);
  await picture(page, "No length").click();
  await waitCount(page, "play_to_ndi", 2);
  assert.equal(await picture(page, "No length").locator(".countdown").count(), 0);
  assert.equal(await picture(page, "No length").locator(".dur").count(), 0);

  // Held 500 ms (by the timer and by the events' own times): the menu opens at the press point
  // and the release fires nothing.
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.clock.runFor(500);
  const menu = page.getByRole("menu");
  const mb = await menu.boundingBox();
  assert.deepEqual([Math.round(mb.x), Math.round(mb.y)], [Math.round(x), Math.round(y)]);
  await page.waitForTimeout(550);
  await page.mouse.up();
  await page.waitForTimeout(30);
  assert.equal(await fires(), 2);
  await page.keyboard.press("Escape");


  // 11 px of movement cancels the long press; the release fires.
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 8, y + 5);
  await page.mouse.move(x + 11, y + 5);
  await page.clock.runFor(600);
  assert.equal(await menu.count(), 0);
  await page.mouse.up();
  await waitCount(page, "play_to_ndi", 3);

  // A right-click opens the menu and fires nothing.
  await page.mouse.click(x, y, { button: "right" });
  await menu.waitFor();
  await page.keyboard.press("Escape");
  await page.clock.runFor(600);
  assert.equal(await fires(), 3);

  // Instant: the press fires, the click that follows does nothing; the right button still fires nothing.
  await page.getByRole("switch").check();
  await page.mouse.move(x, y);
  await page.mouse.down();
  await waitCount(page, "play_to_ndi", 4);
  await page.clock.runFor(600);
  assert.equal(await menu.count(), 0);
  await page.mouse.up();
  await page.mouse.click(x, y, { button: "right" });
  await menu.waitFor();
  await page.keyboard.press("Escape");
  await page.mouse.click(x, y, { button: "middle" });
  await page.waitForTimeout(30);
  assert.equal(await fires(), 4);
  // Instant mode survives a reload of the page.
  await page.reload();
  assert.equal(await page.getByRole("switch").isChecked(), true);
  await context.close();
});

test("scrub and volume gestures with their values", async () => {
  const media = [clip("v", "Video", { duration_secs: 100 }), clip("q", "Quiet", { volume_scale: 0.3 }), clip("i", "Idle")];
  const { page, context } = await open(library(media));
  await cardCount(page, 3);
  await picture(page, "Video").click();
  await waitCount(page, "webhook_fire", 1);
  await card(page, "Video").locator(".controls").waitFor();

  // Scrubbing the video on air: a position per move, the last once more with force.
  const { x, y, b } = await center(picture(page, "Video"));
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 10, y, { steps: 2 });
  await page.mouse.move(x + b.width / 4, y);
  assert.equal(await picture(page, "Video").locator(".countdown").textContent(), "00:25");
  await page.mouse.up();
  await waitFor(page, () => window.__fake.calls.some((c) => c.args.force));
  const scrubs = (await sent(page, "play_to_ndi")).slice(1).map(([, a]) => a);
  const perPx = 100 / b.width;
  assert.deepEqual(
    scrubs.map((a) => [a.id, Math.round(a.startSecs * 100) / 100, a.force ?? false]),
    [
      // The first step (5 px) is below the 6 px that start a scrub.
      ["v", Math.round(10 * perPx * 100) / 100, false],
      ["v", 25, false],
      ["v", 25, true],
    ],
  );
  // No fire on the release of a gesture, and no webhook for a scrub.
  await page.waitForTimeout(30);
  assert.equal(await count(page, "webhook_fire"), 1);

  // Half the picture's height upwards on a card at 0.3: 0.8, shown as 80%.
  const q = await center(picture(page, "Quiet"));
  await page.mouse.move(q.x, q.y);
  await page.mouse.down();
  await page.mouse.move(q.x, q.y - q.b.height / 4, { steps: 2 });
  await page.mouse.move(q.x, q.y - q.b.height / 2);
  assert.equal(await picture(page, "Quiet").locator(".countdown").textContent(), "80%");
  assert.equal(await picture(page, "Quiet").locator(".volbar div").evaluate((e) => e.style.height), "80%");
  await page.mouse.up();
  const vols = (await sent(page, "set_clip_volume")).map(([, a]) => a);
  assert.deepEqual(vols.at(-1), { id: "q", vol: 0.8 });
  assert.ok(vols.every((a) => a.id === "q" && a.vol > 0.3));
  assert.equal(await picture(page, "Quiet").locator(".volbar div").evaluate((e) => e.style.height), "80%");
  assert.equal(await count(page, "play_to_ndi"), 4);

  // Sideways on a card that is not on air starts no gesture: the release fires it.
  const i = await center(picture(page, "Idle"));
  await drag(page, i, { x: i.x + 20, y: i.y }, { steps: 4 });
  await waitCount(page, "play_to_ndi", 5);
  assert.deepEqual((await sent(page, "play_to_ndi")).at(-1), ["play_to_ndi", { id: "i" }]);
  await context.close();
});

test("card controls, loop and rename", async () => {
  const { page, context } = await open(library([clip("v", "Video"), clip("a", "Song", { kind: "local_audio", loop_mode: true })]));
  await cardCount(page, 2);
  await picture(page, "Song").click();
  const controls = card(page, "Song").locator(".controls");
  await controls.locator('[data-tip*="Pause"]').click();
  await controls.locator('[data-tip*="Resume"]').click();
  await waitCount(page, "play_to_ndi", 2);
  await controls.locator('[data-tip*="Stop"]').click();
  await controls.waitFor({ state: "detached" });
  assert.deepEqual((await sent(page, "play_to_ndi", "stop_mix_clip")).map(([c, a]) => c + " " + (a.startSecs ?? "")), [
    "play_to_ndi ",
    "stop_mix_clip ",
    "play_to_ndi 0",
    "stop_mix_clip ",
  ]);
  await card(page, "Song").locator('[data-tip*="Loop on"]').click();
  await waitCount(page, "set_loop_mode", 1);
  assert.deepEqual((await sent(page, "set_loop_mode"))[0][1], { id: "a", enabled: false });
  assert.equal(await count(page, "play_to_ndi"), 2);

  // Double-click on the name: a focused field; Enter renames with the trimmed name once, and
  // the page reloads that clip.
  await page.evaluate((v) => window.__fake.set("get_media_item", { result: v }), clip("v", "Video"));
  await card(page, "Video").locator(".name").dblclick();
  const field = card(page, "Video").locator("input.rename");
  assert.equal(await field.evaluate((el) => el === document.activeElement), true);
  await field.fill("  Opener ");
  await field.press("Enter");
  await field.waitFor({ state: "detached" });
  await waitCount(page, "rename_media", 1);
  const renamedReload = () => window.__fake.calls.some((c) => c.cmd === "get_media_item" && c.args.id === "v");
  await waitFor(page, renamedReload);
  // From the menu; Escape cancels and leaves the Bay's own Escape alone.
  await picture(page, "Video").click({ button: "right" });
  await page.getByRole("menuitem", { name: "Rename" }).click();
  await field.press("Escape");
  await field.waitFor({ state: "detached" });
  // Leaving a blank field renames nothing.
  await card(page, "Video").locator(".name").dblclick();
  await field.fill("  ");
  await page.locator(".toolbar").click({ position: { x: 400, y: 10 } });
  await field.waitFor({ state: "detached" });
  await page.waitForTimeout(30);
  assert.deepEqual(await sent(page, "rename_media"), [["rename_media", { id: "v", name: "Opener" }]]);
  assert.equal(await count(page, "play_to_ndi"), 2);
  await context.close();
});

test("reordering by dragging a label, with edge scrolling; off while a filter is set", async () => {
  const media = Array.from({ length: 48 }, (_, i) => clip("c" + i, "Clip " + i));
  const { page, context } = await open(library(media), { viewport: { width: 1000, height: 500 } });
  await card(page, "Clip 0").waitFor();
  const grid = page.locator(".grid");
  const gb = await grid.boundingBox();
  const label = await center(card(page, "Clip 0").locator(".label"));

  // Held near the bottom edge, the grid scrolls by up to 12 px a frame.
  await page.mouse.move(label.x, label.y);
  await page.mouse.down();
  await page.mouse.move(label.x + 10, label.y + 10);
  assert.match(await card(page, "Clip 0").evaluate((e) => e.parentElement.className), /drag-source/);
  await page.mouse.move(label.x, gb.y + gb.height - 10);
  await page.clock.runFor(160);
  const scrolled = await grid.evaluate((e) => e.scrollTop);
  assert.ok(scrolled > 50 && scrolled <= 10 * 12 + 12, String(scrolled));
  // Then onto a card further down.
  const target = await center(card(page, "Clip 20"));
  await page.mouse.move(target.x, target.y);
  await page.clock.runFor(20);
  assert.match(await card(page, "Clip 20").evaluate((e) => e.parentElement.className), /drop-target/);
  await page.mouse.up();
  await waitCount(page, "reorder_media_in_scene", 1);
  const ids = media.map((m) => m.id).filter((id) => id !== "c0");
  ids.splice(20, 0, "c0");
  assert.deepEqual((await sent(page, "reorder_media_in_scene"))[0][1], { sceneId: "s1", mediaIds: ids });
  const after = await grid.evaluate((e) => e.scrollTop);
  await page.clock.runFor(100);
  assert.equal(await grid.evaluate((e) => e.scrollTop), after);
  // The release after a drag fired nothing.
  assert.equal(await count(page, "play_to_ndi"), 0);

  // Backward: before the target.
  await grid.evaluate((e) => (e.scrollTop = 0));
  await drag(page, await center(card(page, "Clip 2").locator(".name")), await center(card(page, "Clip 1")));
  await waitCount(page, "reorder_media_in_scene", 2);
  assert.deepEqual((await sent(page, "reorder_media_in_scene"))[1][1].mediaIds.slice(0, 4), ["c0", "c2", "c1", "c3"]);

  // With search text the label ignores drags.
  await page.getByPlaceholder("Search...").fill("Clip");
  assert.doesNotMatch(await card(page, "Clip 3").locator(".label").getAttribute("class"), /grab/);
  await drag(page, await center(card(page, "Clip 3").locator(".name")), await center(card(page, "Clip 4")));
  await page.clock.runFor(50);
  assert.equal(await count(page, "reorder_media_in_scene"), 2);
  await context.close();
});

test("the video on air shows the live picture, refreshed every 100 ms; it stops with the clip", async () => {
  frameRequests = [];
  const { page, context } = await open(library([clip("v", "Video"), clip("a", "Song", { kind: "local_audio" })]));
  await cardCount(page, 2);
  await picture(page, "Song").click();
  await waitCount(page, "webhook_fire", 1);
  assert.equal(await page.locator("img.live").count(), 0);

  await picture(page, "Video").click();
  const live = card(page, "Video").locator("img.live");
  await live.waitFor({ state: "attached" });
  const srcs = [await live.getAttribute("src")];
  for (let i = 0; i < 3; i++) {
    await page.clock.runFor(100);
    srcs.push(await live.getAttribute("src"));
  }
  const base = `http://localhost:${open.port()}/preview/frame?t=`;
  const stamps = srcs.map((s) => (assert.ok(s.startsWith(base), s), Number(s.slice(base.length))));
  assert.deepEqual(stamps.slice(1).map((t, k) => t - stamps[k]), [100, 100, 100]);
  await waitFor(page, () => document.querySelector("img.live.shown") !== null);
  assert.ok(frameRequests.length >= 1);

  await card(page, "Video").locator('[data-tip*="Stop"]').click();
  await live.waitFor({ state: "detached" });
  const n = frameRequests.length;
  await page.clock.runFor(500);
  assert.ok(frameRequests.length <= n + 1);
  await context.close();
});

test("a refused fire leaves the card off air, sends no webhook and tells the operator", async () => {
  const { page, context } = await open({
    ...library([clip("v", "Video")]),
    play_to_ndi: { error: "no local file for this media item" },
  });
  await cardCount(page, 1);
  await picture(page, "Video").click();
  await page.locator(".line .msg", { hasText: '"Video" did not start: no local file for this media item' }).waitFor();
  assert.doesNotMatch(await card(page, "Video").getAttribute("class"), /active/);
  assert.equal(await count(page, "webhook_fire"), 0);
  assert.doesNotMatch((await page.getByRole("button", { name: "■ Stop All" }).getAttribute("class")) ?? "", /lit/);

  // A play through the API shows on the card without any command from the page.
  await emit(page, "api-play", { id: "v", audioOnly: false, startSecs: 30 });
  await card(page, "Video").locator(".controls").waitFor();
  assert.match(await page.getByRole("button", { name: "■ Stop All" }).getAttribute("class"), /lit/);
  await page.clock.runFor(500);
  assert.equal(await picture(page, "Video").locator(".countdown").textContent(), "00:29");
  await emit(page, "api-stop", null);
  await card(page, "Video").locator(".controls").waitFor({ state: "detached" });
  assert.equal(await count(page, "webhook_fire"), 0);
  await context.close();
});

test("a media-updated for one clip repaints only that card", async () => {
  const peaks = Array.from({ length: 200 }, (_, i) => Math.abs(Math.sin(i / 30)));
  const media = Array.from({ length: 300 }, (_, i) =>
    clip("c" + i, "Clip " + i, { kind: "local_audio", waveform_peaks: peaks, download_progress: null }),
  );
  const { page, context } = await open(library(media), { viewport: { width: 1000, height: 700 } });
  await page.evaluate(() => {
    window.__draws = [];
    const clear = CanvasRenderingContext2D.prototype.clearRect;
    CanvasRenderingContext2D.prototype.clearRect = function (...args) {
      window.__draws.push(this.canvas.closest("[data-clip-id]").getAttribute("data-clip-id"));
      return clear.apply(this, args);
    };
  });
  // Only the rows in view and one more have cards (8 columns, 164-px rows).
  await card(page, "Clip 0").waitFor();
  const cards = await page.locator(".card").count();
  assert.ok(cards >= 32 && cards <= 48 && cards % 8 === 0, String(cards));
  await waitFor(page, (k) => document.querySelectorAll("canvas").length === k, cards);
  await page.clock.runFor(100);
  await page.evaluate(() => (window.__draws = []));

  // The clip's own record is all that is fetched; no waveform is redrawn.
  const changed = JSON.parse(JSON.stringify(media));
  changed[7].download_progress = 0.5;
  const reloads = await page.evaluate(() => window.__fake.count("get_full_state"));
  await page.evaluate((m) => window.__fake.set("get_media_item", { result: m }), changed[7]);
  await emit(page, "media-updated", "c7");
  await card(page, "Clip 7").locator(".bar.download").waitFor();
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => window.__fake.count("get_full_state")), reloads);
  assert.deepEqual(await page.evaluate(() => window.__draws), []);

  // A whole reload redraws only the waveform whose peaks changed.
  changed[9].waveform_peaks = peaks.map((p) => p / 2);
  await page.evaluate((r) => window.__fake.set("get_full_state", { result: r }), library(changed).get_full_state.result);
  await emit(page, "media-updated", "");
  await page.clock.runFor(100);
  await waitFor(page, () => window.__draws.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__draws), ["c9"]);

  // Scrolled to the end, the same cards show the last clips: none is made or moved.
  await page.evaluate(() => (window.__first = document.querySelector(".card")));
  await page.locator(".grid").evaluate((e) => (e.scrollTop = e.scrollHeight));
  await card(page, "Clip 299").waitFor();
  assert.equal(await card(page, "Clip 0").count(), 0);
  assert.ok((await page.locator(".card").count()) <= cards);
  assert.equal(await page.evaluate(() => window.__first.isConnected && window.__first === document.querySelector(".card")), true);
  await context.close();
});

test("status bar: version and the output badges from the 2 s poll", async () => {
  const status = {
    shm_available: true,
    qzm_video_receivers: 2,
    qzm_audio_receivers: 0,
    qzm_shm_receivers: 0,
    ndi_available: false,
    shm_latency_ms: null,
    udp_latency_ms: 1.5,
  };
  const { page, context } = await open({ ...library([]), get_output_status: { result: status } });
  await page.getByText("v0.1.0").waitFor();
  assert.equal(await page.locator(".badge").count(), 0);
  await page.clock.runFor(2000);
  await waitFor(page, () => document.querySelectorAll(".badge").length === 3);
  const badges = await page.locator(".badge").evaluateAll((els) =>
    els.map((e) => [e.textContent, e.dataset.tip, e.classList.contains("lit")]),
  );
  assert.deepEqual(badges, [
    ["SHM", "SHM receivers: 0", false],
    ["UDP 1.5ms", "UDP receivers: 2 · 1.5ms (RTT/2)", true],
    ["NDI", "NDI output", false],
  ]);
  await page.evaluate(() => window.__fake.set("get_output_status", { error: "down" }));
  await page.clock.runFor(2000);
  await waitFor(page, () => document.querySelectorAll(".badge").length === 0);
  // Leaving the Bay stops its polls and drops its subscriptions; the page's playback model
  // goes on following the outputs (once, not once per Bay).
  await page.keyboard.press("v");
  const polls = await count(page, "get_output_status");
  await page.clock.runFor(4000);
  assert.equal(await count(page, "get_output_status"), polls);
  assert.equal(await page.evaluate(() => window.__fake.listening("file-drop")), 0);
  assert.equal(await page.evaluate(() => window.__fake.listening("api-play")), 1);
  await context.close();
});

test("tooltips: shown after a hover, gone when the control is pressed, changes or the pointer leaves", async () => {
  const { page, context } = await open(library([clip("v", "Video")]));
  const tip = page.getByRole("tooltip");
  const manage = page.getByRole("button", { name: "Manage Clip" });
  await manage.hover();
  await page.clock.runFor(600);
  assert.equal(await tip.textContent(), "Toggle Media Preview");
  // Leaving the control takes it away.
  await page.mouse.move(5, 500);
  await tip.waitFor({ state: "detached" });

  // A press hides it, and the changed control under the still pointer shows no old text.
  await picture(page, "Video").click();
  const pause = card(page, "Video").locator('[data-tip="Pause"]');
  await pause.hover();
  await page.clock.runFor(600);
  assert.equal(await tip.textContent(), "Pause");
  await pause.click();
  await card(page, "Video").locator('[data-tip="Resume"]').waitFor();
  await page.clock.runFor(1000);
  assert.notEqual(await tip.count() && (await tip.textContent()), "Pause");
  await manage.hover();
  await page.clock.runFor(600);
  await manage.click();
  await page.clock.runFor(1000);
  assert.equal(await tip.count(), 0);
  await context.close();
});
