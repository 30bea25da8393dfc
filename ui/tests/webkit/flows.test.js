// The page's main flows in WebKitGTK (MiniBrowser through WebKitWebDriver on a
// private Xvfb): fire, pause, stop, Stop All, reorder with the waveforms kept,
// a real paste from the X clipboard, each overlay, and the approval prompt.
// Real timers: every wait is on a condition, bounded.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { By, Key } from "selenium-webdriver";
import { startWebKit, until } from "./webkit.js";
import { filesRoute, makeMedia } from "../browser/overlay-page.js";

let wk;
let media;
before(async () => {
  media = makeMedia();
  wk = await startWebKit(undefined, { route: filesRoute(media.dir) });
});
after(async () => {
  await wk?.close();
  media?.remove();
});

const peaks = Array.from({ length: 300 }, (_, i) => 0.2 + 0.7 * Math.abs(Math.sin(i / 9)));
const clip = (id, name, extra = {}) => ({
  id,
  name,
  kind: "local_video",
  local_path: "/media/" + id + ".mp4",
  duration_secs: 60,
  tags: [],
  available: true,
  ...extra,
});
const song = (id, name) => clip(id, name, { kind: "local_audio", local_path: "/media/" + id + ".wav", waveform_peaks: peaks });
const scene = (ids) => ({ id: "s1", name: "Opening", media_ids: ids, grid_cols: 8, grid_rows: 4 });
const state = (items, ids = items.map((m) => m.id)) => ({
  media: items,
  scenes: [scene(ids)],
  active_scene_id: "s1",
  api_port: Number(new URL(wk.server.url).port),
});
const library = (items, extra = {}) => ({ get_full_state: { result: state(items) }, ...extra });

const $ = (css) => wk.driver.findElement(By.css(css));
const present = (css) => wk.run((c) => document.querySelector(c) !== null, css);
const sent = (...names) =>
  wk.run((n) => window.__fake.calls.filter((c) => n.includes(c.cmd)).map((c) => [c.cmd, c.args]), names);
const hooks = async () => (await sent("webhook_fire")).map(([, a]) => [a.event, a.clipId]);
// Toggles ignore clicks until the overlay they opened has settled; the bay is aria-busy until then.
const settled = (what) => until(async () => !(await present('.bay[aria-busy="true"]')), 15000, what + " settled");
const waitSent = (cmd, n = 1) => until(() => wk.run((c, k) => window.__fake.count(c) >= k, cmd, n), 10000, cmd);

test("fire, pause, resume, stop and Stop All, with the drawn icons showing", async () => {
  await wk.open(library([clip("v", "Video"), song("a1", "One"), song("a2", "Two")]));
  await $('[data-clip-id="v"] .picture').click();
  await until(async () => (await hooks()).length === 1, 20000, "start");
  const pause = await until(() => wk.driver.findElements(By.css('[data-clip-id="v"] button[aria-label="Pause"]')).then((l) => l[0]));
  // The pause symbol is drawn, not a glyph the machine may lack.
  const box = await wk.run((c) => {
    const r = document.querySelector(c).getBoundingClientRect();
    return [r.width, r.height];
  }, '[data-clip-id="v"] button[aria-label="Pause"] svg');
  assert.ok(box[0] >= 8 && box[1] >= 8, String(box));
  await pause.click();
  await waitSent("pause_ndi");
  await $('[data-clip-id="v"] button[data-tip="Resume"]').click();
  await until(async () => (await sent("play_to_ndi")).length === 2, 20000, "resume");
  assert.equal((await sent("play_to_ndi"))[1][1].id, "v");

  await $('[data-clip-id="a1"] .picture').click();
  await $('[data-clip-id="a2"] .picture').click();
  await until(async () => (await hooks()).filter(([e]) => e === "start").length === 4, 20000, "starts");
  await wk.driver.findElement(By.xpath("//button[normalize-space()='■ Stop All']")).click();
  await until(async () => (await hooks()).filter(([e]) => e === "stop").length === 3, 20000, "stops");
  assert.deepEqual((await hooks()).filter(([e]) => e === "stop"), [["stop", "v"], ["stop", "a1"], ["stop", "a2"]]);
  await until(async () => !(await present('[data-clip-id="v"] .controls')), 15000, "controls gone");
  // No control carries a title: the web view's own tooltips would outlive the control's change.
  assert.equal(await wk.run(() => document.querySelectorAll("[title]").length), 0);
});

// Every waveform canvas of the grid has painted bars.
const allWavesDrawn = () =>
  wk.run(() =>
    [...document.querySelectorAll(".grid canvas")].every((c) => {
      const data = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      for (let i = 3; i < data.length; i += 4) if (data[i] > 0) return true;
      return false;
    }),
  );

test("dragging a label reorders; after the reload every waveform is still drawn", async () => {
  const items = [song("a", "A"), song("b", "B"), song("c", "C")];
  await wk.open(library(items));
  await until(allWavesDrawn, 20000, "waveforms");
  const label = await $('[data-clip-id="a"] .label .name');
  const target = await $('[data-clip-id="c"] .picture');
  await wk.driver
    .actions({ async: true })
    .move({ origin: label })
    .press()
    .move({ origin: label, x: 12, y: 4, duration: 50 })
    .move({ origin: target, duration: 100 })
    .release()
    .perform();
  await waitSent("reorder_media_in_scene");
  assert.deepEqual((await sent("reorder_media_in_scene"))[0][1], { sceneId: "s1", mediaIds: ["b", "c", "a"] });
  await wk.run((s) => {
    window.__fake.set("get_full_state", { result: s });
    window.__fake.emit("media-updated", null);
  }, state(items, ["b", "c", "a"]));
  await until(() => wk.run(() => document.querySelector(".cell:last-child")?.getAttribute("data-clip-id") === "a"), 20000, "new order");
  await until(allWavesDrawn, 20000, "waveforms after the reorder");

  // Another scene with other clips: its cards draw theirs too.
  const others = [song("d", "D"), song("e", "E")];
  await wk.run((s) => {
    window.__fake.set("get_full_state", { result: s });
    window.__fake.emit("media-updated", null);
  }, {
    ...state([...items, ...others], ["b", "c", "a"]),
    scenes: [scene(["b", "c", "a"]), { ...scene(["e", "d"]), id: "s2", name: "Second" }],
  });
  await until(() => present('.tab[data-scene-id="s2"]'), 20000, "the second tab");
  await $('.tab[data-scene-id="s2"] .name').click();
  await until(() => wk.run(() => document.querySelectorAll(".grid canvas").length === 2 && document.querySelector(".cell")?.getAttribute("data-clip-id") === "e"), 20000, "the second scene");
  await until(allWavesDrawn, 20000, "waveforms after the scene switch");
});

test("a link pasted with Ctrl+V from the X clipboard is added, as text or as a URI list only; the keys work after it", async () => {
  await wk.open(library([clip("v", "Video")]));
  // xclip in the foreground owns the selection, offering only `type`, until it is stopped.
  const pasteAs = async (type, text, n) => {
    const owner = spawn("xclip", ["-quiet", "-selection", "clipboard", "-t", type, "-i"], {
      env: { ...process.env, DISPLAY: wk.display },
      stdio: ["pipe", "ignore", "ignore"],
    });
    owner.stdin.end(text);
    try {
      await $(".status").click();
      await until(async () => {
        await wk.driver.actions().keyDown(Key.CONTROL).sendKeys("v").keyUp(Key.CONTROL).perform();
        return wk.run((k) => window.__fake.count("add_remote_media") >= k, n);
      }, 20000, "add_remote_media from " + type);
    } finally {
      owner.kill();
    }
  };
  await pasteAs("UTF8_STRING", "https://example.com/watch?v=webkit", 1);
  await pasteAs("text/uri-list", "https://example.com/listed\r\n", 2);
  assert.deepEqual((await sent("add_remote_media")).map(([, a]) => a.url), [
    "https://example.com/watch?v=webkit",
    "https://example.com/listed",
  ]);
  // The keys still reach the page: "v" switches to the View screen.
  await wk.driver.actions().sendKeys("v").perform();
  await until(() => present(".view"), 15000, "the View screen");
});

test("each overlay opens with one click and closes with the next; Manage Clip shows before its video loads", async () => {
  const items = [clip("v", "Video", { local_path: media.video })];
  await wk.open(library(items));
  await $('[data-clip-id="v"] .picture').click();
  await waitSent("webhook_fire");

  const manage = await wk.driver.findElement(By.xpath("//button[normalize-space()='Manage Clip']"));
  await manage.click();
  await until(() => present('section[aria-label="Manage Clip"]'), 15000, "Manage Clip");
  await until(() => wk.run(() => (document.querySelector("video")?.readyState ?? 0) >= 2), 15000, "the clip's first frame");
  await until(async () => !(await present(".loading")), 15000, "the loading note gone");
  await settled("Manage Clip");
  await wk.run(() => (window.__player = document.querySelector("video")));
  await manage.click();
  await until(async () => !(await present('section[aria-label="Manage Clip"]')), 15000, "Manage Clip closed");
  // The closed editor's player has let go of its file, not waiting to be collected.
  assert.deepEqual(await wk.run(() => [window.__player.networkState, window.__player.hasAttribute("src")]), [0, false]);

  for (const [button, panel] of [
    ['button[data-tip="Settings"]', 'section.panel[aria-label="Settings"]'],
    ['button[data-tip="Stream Info"]', 'section.panel[aria-label="Stream Info"]'],
    ['.tabs button[aria-label="Endpoints"]', 'section.panel[aria-label="Endpoints"]'],
  ]) {
    await $(button).click();
    await until(() => present(panel), 5000, panel);
    await settled(panel);
    await $(button).click();
    await until(async () => !(await present(panel)), 5000, panel + " closed");
  }
  await wk.driver.findElement(By.xpath("//button[normalize-space()='Messages']")).click();
  await until(() => present(".messages-box"), 15000, "Messages");
  await wk.driver.actions().sendKeys(Key.ESCAPE).perform();
});

test("the approval prompt: Allow and Deny answer the backend for their address", async () => {
  await wk.open(library([], { list_pending_clients: { result: ["10.1.2.3", "10.1.2.4"] } }));
  await until(() => present(".approval"), 15000, "the prompt");
  const rows = await wk.driver.findElements(By.css(".approval-row"));
  assert.equal(rows.length, 2);
  await rows[0].findElement(By.css(".allow")).click();
  await rows[1].findElement(By.css(".deny")).click();
  await waitSent("deny_client");
  assert.deepEqual(await sent("approve_client", "deny_client"), [
    ["approve_client", { ip: "10.1.2.3" }],
    ["deny_client", { ip: "10.1.2.4" }],
  ]);
  await wk.run(() => window.__fake.set("list_pending_clients", { result: [] }));
  await until(async () => !(await present(".approval")), 20000, "the prompt gone");
});
