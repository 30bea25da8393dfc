import { test, after } from "node:test";
import path from "node:path";
import { execFileSync } from "node:child_process";
import assert from "node:assert/strict";
import { waitFor, settleMicrotasks } from "./harness.js";
import { useOverlayPage, sentOf, makeMedia } from "./overlay-page.js";

const media = makeMedia();
after(() => media.remove());
const open = useOverlayPage({ mediaDir: () => media.dir });

const MARKERS = ["set_in_marker", "set_out_marker", "clear_markers", "set_ndi_end", "generate_thumbnail_at"];
const video = (id, extra = {}) => ({
  id,
  name: "Clip " + id,
  kind: "local_video",
  local_path: media.video,
  thumbnail_path: media.thumb,
  duration_secs: 6,
  fps_num: 25,
  fps_den: 1,
  tags: [],
  ...extra,
});
const audio = (id, extra = {}) => ({
  id,
  name: "Tone " + id,
  kind: "local_audio",
  local_path: media.audio,
  duration_secs: 4,
  tags: [],
  ...extra,
});

/**
 * Opens the editor and waits until its player has shown its opening frame (it then plays on its
 * own), then pauses it at `at` seconds.
 */
async function openPaused(item, { sceneItems = [item], at = 0, props = {} } = {}) {
  const opened = await open("manage", {}, { item, sceneItems, ...props });
  const { page } = opened;
  await waitFor(page, () => document.querySelector("video:not(.veiled)")?.readyState >= 2);
  await seekTo(page, at);
  return opened;
}

async function seekTo(page, secs) {
  await page.evaluate((t) => {
    const v = document.querySelector("video");
    v.pause();
    v.currentTime = t;
  }, secs);
  await waitFor(page, (t) => {
    const v = document.querySelector("video");
    return v.paused && !v.seeking && Math.abs(v.currentTime - t) < 0.001;
  }, secs);
  await page.locator(".play", { hasText: "▶" }).waitFor();
}

const currentTime = (page) => page.evaluate(() => document.querySelector("video").currentTime);
const near = (a, b, eps = 1e-6) => Math.abs(a - b) < eps;

test("a stored in marker opens at that time; the player plays the clip's file through /files", async () => {
  const { page, context, errors } = await open("manage", {}, { item: video("a", { in_marker_secs: 2.5 }) });
  await waitFor(page, () => document.querySelector("video")?.readyState >= 1);
  await waitFor(page, () => document.querySelector("video").currentTime >= 2.5);
  const src = await page.locator("video").getAttribute("src");
  // The file opens at the in marker.
  assert.match(src, /^http:\/\/localhost:\d+\/files\/.*\/clip%20one\.mp4#t=2\.5$/);
  await page.locator(".hints").getByText("I: in 00:02.500").waitFor();
  await page.locator(".hints").getByText("O: out --").waitFor();
  assert.equal(await page.locator(".time.dur").textContent(), "00:06.000");
  assert.equal(await page.locator(".marker.in").count(), 1);
  assert.equal(await page.locator(".marker.out").count(), 0);
  assert.equal(await page.locator('[data-tip*="This clip is live on NDI output"]').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("markers by keys: i, o and c store the position; set_ndi_end follows only while the clip is live", async () => {
  const { page, context } = await openPaused(video("a"), { at: 1 });
  await page.keyboard.press("i");
  await waitFor(page, () => window.__host.markerChanged === 1);
  await page.keyboard.press("ArrowLeft"); // one frame back while paused: 1/25 s
  await waitFor(page, () => Math.abs(document.querySelector("video").currentTime - 0.96) < 1e-6);
  await page.keyboard.press("o"); // before the in marker: stored unchanged
  await waitFor(page, () => window.__host.markerChanged === 2);
  await page.locator(".hints").getByText("O: out 00:00.960").waitFor();
  await page.keyboard.press("c");
  await waitFor(page, () => window.__host.markerChanged === 3);
  await page.locator(".hints").getByText("I: in --").waitFor();
  for (const k of ["I", "O", "C", "Control+c"]) await page.keyboard.press(k);

  await page.evaluate(() => window.__host.setLive("a"));
  await page.locator('[data-tip*="This clip is live on NDI output"]').waitFor();
  await seekTo(page, 2);
  await page.keyboard.press("o");
  await waitFor(page, () => window.__host.markerChanged === 4);
  await page.keyboard.press("c");
  await waitFor(page, () => window.__host.markerChanged === 5);
  await page.keyboard.press("t");
  await waitFor(page, () => window.__fake.count("generate_thumbnail_at") === 1);

  assert.deepEqual(await sentOf(page, MARKERS), [
    ["set_in_marker", { id: "a", secs: 1 }],
    ["set_out_marker", { id: "a", secs: 0.96 }],
    ["clear_markers", { id: "a" }],
    ["set_out_marker", { id: "a", secs: 2 }],
    ["set_ndi_end", { id: "a", endSecs: 2 }],
    ["clear_markers", { id: "a" }],
    ["set_ndi_end", { id: "a", endSecs: null }],
    ["generate_thumbnail_at", { id: "a", secs: 2 }],
  ]);
  await context.close();
});

test("keys typed into a text field stay there; a failed marker save is reported and not shown as set", async () => {
  const { page, context } = await open("manage", { set_in_marker: { error: "media not found" } }, { item: video("a") });
  await waitFor(page, () => document.querySelector("video:not(.veiled)")?.readyState >= 2);
  await seekTo(page, 1.5);
  await page.evaluate(() => document.body.append(Object.assign(document.createElement("input"), { id: "search" })));
  await page.locator("#search").click();
  await page.keyboard.type("ioc t");
  assert.equal(await page.locator("#search").inputValue(), "ioc t");
  assert.deepEqual(await sentOf(page, MARKERS), []);

  const logged = [];
  page.on("console", (m) => m.type() === "error" && logged.push(m.text()));
  await page.locator(".name").click();
  await page.keyboard.press("i");
  await waitFor(page, () => window.__host.markerChanged === 1);
  await page.locator(".hints").getByText("I: in --").waitFor();
  assert.ok(logged.some((t) => t.includes("Saving the in marker") && t.includes("media not found")), logged.join("\n"));
  await context.close();
});

test("dragging the handles keeps the markers a frame apart and saves on release", async () => {
  const a = video("a", { in_marker_secs: 1, out_marker_secs: 4 });
  const b = video("b", { in_marker_secs: 1, out_marker_secs: 4 });
  const { page, context } = await openPaused(a, { at: 1 });
  await page.evaluate(() => window.__host.setLive("a"));
  const box = await page.locator(".track").boundingBox();
  const x = (secs) => box.x + (secs / 6) * box.width;
  const y = box.y + box.height / 2;

  // The out handle follows the pointer, and dragged before the in marker stops one frame after it.
  await page.mouse.move(x(4), y);
  await page.mouse.down();
  await page.mouse.move(x(2.5), y, { steps: 3 });
  await page.locator(".hints").getByText(/O: out 00:02\.[45]\d\d/).waitFor();
  await page.mouse.move(box.x - 40, y, { steps: 3 });
  await page.mouse.up();
  await waitFor(page, () => window.__host.markerChanged === 1);
  await page.locator(".hints").getByText("O: out 00:01.040").waitFor();

  // The in handle dragged past the out marker stops one frame before it; the player follows it.
  await page.evaluate((item) => window.__host.setProps({ item }), b);
  await page.locator(".name", { hasText: "Clip b" }).waitFor();
  await waitFor(page, () => document.querySelector("video").readyState >= 1);
  await page.mouse.move(x(1), y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width + 40, y, { steps: 4 });
  await page.locator(".hints").getByText("I: in 00:03.960").waitFor();
  assert.ok(near(await currentTime(page), 3.96, 1e-3));
  await page.mouse.up();
  await waitFor(page, () => window.__host.markerChanged === 2);
  assert.deepEqual(await sentOf(page, MARKERS), [
    ["set_out_marker", { id: "a", secs: 1.04 }],
    ["set_ndi_end", { id: "a", endSecs: 1.04 }],
    ["set_in_marker", { id: "b", secs: 3.96 }],
  ]);
  await context.close();
});

test("playback holds at the out marker, and play from there starts again at the in marker", async () => {
  const { page, context } = await openPaused(video("a", { in_marker_secs: 0.5, out_marker_secs: 1.2 }), { at: 0.9 });
  await page.keyboard.press("Space");
  await waitFor(page, () => document.querySelector("video").paused && document.querySelector("video").currentTime > 1);
  assert.ok(near(await currentTime(page), 1.2, 1e-3));
  await page.locator(".play", { hasText: "▶" }).waitFor();

  await page.getByRole("button", { name: "▶" }).click();
  await waitFor(page, () => !document.querySelector("video").paused);
  assert.ok((await currentTime(page)) < 1.1);
  // Space with the play button focused toggles once, not once more as the button's click.
  await page.keyboard.press("Space");
  await waitFor(page, () => document.querySelector("video").paused);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => document.querySelector("video").paused), true);
  await page.getByRole("button", { name: "▶" }).click();
  await page.locator('[data-tip*="Stop"]').click();
  await waitFor(page, () => document.querySelector("video").paused);
  assert.ok(near(await currentTime(page), 0.5, 1e-3));
  // Skips are held within the clip.
  await page.locator('[data-tip*="-10s"]').click();
  assert.equal(await currentTime(page), 0);
  await page.locator('[data-tip*="+10s"]').click();
  await waitFor(page, () => {
    const v = document.querySelector("video");
    return Math.abs(v.currentTime - v.duration) < 1e-3;
  });
  await context.close();
});

test("audio clips: placeholder waveform, zoom held within 1 to 20, a click seeks, no thumbnail key", async () => {
  const { page, context } = await openPaused(audio("t"), { at: 0 });
  const wave = page.locator(".wave canvas");
  await wave.waitFor();
  // Drawn once their size is known, the picture's waveform and the filmstrip card's alike.
  await waitFor(page, () =>
    [".wave canvas", ".filmstrip .card canvas"].every((css) => {
      const c = document.querySelector(css);
      const px = c && c.width > 0 ? c.getContext("2d").getImageData(0, 0, c.width, c.height).data : [];
      return px.some((v, i) => i % 4 === 3 && v > 0);
    }),
  );
  assert.equal(await page.locator(".hints").getByText("T: thumbnail").count(), 0);
  const counts = async () => Number(await wave.getAttribute("data-count"));
  assert.equal(await counts(), 200);
  const box = await wave.boundingBox();
  await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
  const seen = [];
  for (let i = 0; i < 16; i++) {
    await page.mouse.wheel(0, -100);
    seen.push(await counts());
  }
  // 1.25 per step: 12 steps leave 13 peaks, 13 steps leave 10 of the 200 peaks, the 14th reaches the limit 20 and
  // further steps stay there (unheld, they would leave 8, 7 and 5).
  assert.deepEqual(seen.slice(11), [13, 10, 10, 10, 10]);
  const start = Number(await wave.getAttribute("data-start"));
  assert.ok(start >= 40 && start <= 50, String(start)); // the quarter point stays under the pointer
  const down = [];
  for (let i = 0; i < 15; i++) {
    await page.mouse.wheel(0, 100);
    down.push(await counts());
  }
  // 0.8 per step from 20: 13 steps give 1.0995, the 14th stops at 1.
  assert.deepEqual(down.slice(12), [181, 200, 200]);

  // The click seeks to the middle, then reaches the picture area and starts the player: its
  // position is 2 s only until the page is next looked at, which a loaded machine may delay.
  await page.evaluate(() => {
    const v = document.querySelector("video");
    window.__seeks = [];
    v.addEventListener("seeking", () => window.__seeks.push(v.currentTime));
  });
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await waitFor(page, () => window.__seeks.some((t) => Math.abs(t - 2) < 0.05));
  await waitFor(page, () => !document.querySelector("video").paused || document.querySelector("video").ended);
  await page.keyboard.press("t");
  await page.keyboard.press("Escape");
  await waitFor(page, () => window.__host.closed === 1);
  assert.deepEqual(await sentOf(page, MARKERS), []);
  await context.close();
});

test("the filmstrip pins the picked clip; a newer record of it is taken only while it plays the same file", async () => {
  const a = video("a");
  const b = video("b", { name: "Second", thumbnail_path: null, duration_secs: 0 });
  const c = audio("c");
  const { page, context } = await open("manage", {}, { item: a, sceneItems: [a, b, c] });
  await page.locator(".name", { hasText: "Clip a" }).waitFor();
  // The filmstrip's cards come after the player's first picture, not with the clip's name.
  const cards = page.locator(".filmstrip .card");
  await cards.nth(2).waitFor();
  assert.deepEqual(await cards.evaluateAll((cs) => cs.map((x) => x.dataset.tip)), ["Clip a", "Second", "Tone c"]);
  assert.equal((await cards.nth(1).textContent()).trim(), "▶");
  assert.equal(await cards.nth(0).locator(".card-dur").textContent(), "00:06.000");
  assert.match(await cards.nth(0).locator("img").getAttribute("src"), /\/thumb\.jpg\?v=0$/);
  assert.equal(await cards.nth(2).locator("canvas").count(), 1);

  // Unpinned it follows the Bay's item.
  await page.evaluate((x) => window.__host.setProps({ item: x }), c);
  await page.locator(".name", { hasText: "Tone c" }).waitFor();

  await cards.nth(1).click();
  await page.locator(".name", { hasText: "Second" }).waitFor();
  assert.equal(await page.locator(".card.current").getAttribute("data-tip"), "Second");
  await page.evaluate((x) => window.__host.setProps({ item: x }), a);
  await page.evaluate(() => window.__host.setLive("a"));
  await page.locator(".card.on-air[data-tip='Clip a']").waitFor();
  assert.equal(await page.locator(".name").textContent(), "Second");

  const src = await page.locator("video").getAttribute("src");
  const withMarker = { ...b, out_marker_secs: 3 };
  await page.evaluate((x) => window.__host.setProps({ sceneItems: x }), [a, withMarker, c]);
  await page.locator(".hints").getByText("O: out 00:03.000").waitFor();
  const withProxy = { ...withMarker, proxy_path: media.dir + "/other_proxy.mp4", out_marker_secs: 5 };
  await page.evaluate((x) => window.__host.setProps({ sceneItems: x }), [a, withProxy, c]);
  await settleMicrotasks(page);
  assert.equal(await page.locator("video").getAttribute("src"), src);
  await page.locator(".hints").getByText("O: out 00:03.000").waitFor();
  await context.close();
});

test("without a clip: the prompt, and keys send nothing; without onClose no close button and Escape does nothing", async () => {
  const { page, context } = await open("manage", {}, { item: null, noClose: true });
  await page.getByText("Select a clip to preview").waitFor();
  for (const k of ["i", "o", "c", "t", "Escape"]) await page.keyboard.press(k);
  assert.equal(await page.locator('[data-tip*="Close preview"]').count(), 0);
  assert.equal(await page.evaluate(() => window.__host.closed), 0);
  assert.deepEqual(await sentOf(page, MARKERS), []);
  await context.close();
});

test("the first picture is the in marker's frame, then it plays; crossed markers play on to the end", async () => {
  // Red for 3 s, then green: the in marker at 3.2 s lies in the green part.
  const colours = path.join(media.dir, "red then green.mp4");
  execFileSync("ffmpeg", [
    "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=red:size=160x90:rate=25:duration=3",
    "-f", "lavfi", "-i", "color=0x00ff00:size=160x90:rate=25:duration=3",
    "-filter_complex", "[0][1]concat=n=2:v=1[v]", "-map", "[v]", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "50", colours,
  ]);
  const item = video("rg", { local_path: colours, in_marker_secs: 3.2, out_marker_secs: 1.0, thumbnail_path: null });
  const { page, context } = await open("manage", {}, { item }, { watchFrames: true });
  // Crossed markers: it plays from the in marker on past both, as the outputs play it.
  await waitFor(page, () => {
    const v = document.querySelector("video");
    return v && !v.paused && v.currentTime > 4;
  });
  const frames = await page.evaluate(() => window.__frames);
  const shown = frames.filter((f) => f.visible);
  assert.ok(shown.length > 0, JSON.stringify(frames.slice(0, 5)));
  const [r, g, b] = shown[0].rgb;
  assert.ok(g > 200 && r < 60 && b < 60, `first picture ${shown[0].rgb} at ${shown[0].t}`);
  assert.ok(shown[0].t >= 3.2 - 0.04, `first picture at ${shown[0].t}`);
  // No picture of frame 0, nor black, was shown before or after.
  for (const f of shown) assert.ok(f.rgb[1] > 200, `shown at ${f.t}: ${f.rgb}`);
  await context.close();
});

test("a player whose frame events came too late still shows its picture", async () => {
  const item = video("a", { in_marker_secs: 2, thumbnail_path: null });
  const { page, context } = await open("manage", {}, { item }, {
    watchFrames: true,
    init: () => {
      // A busy page: the player's loadeddata and seeked reach the editor only once autoplay has
      // moved past the opening frame; here they never do.
      for (const type of ["loadeddata", "seeked"])
        window.addEventListener(type, (e) => e.stopImmediatePropagation(), true);
    },
  });
  await waitFor(page, () => {
    const v = document.querySelector("video:not(.veiled)");
    return v && !v.paused && v.currentTime > 2.5;
  });
  const frames = await page.evaluate(() => window.__frames);
  const shown = frames.filter((f) => f.visible);
  assert.ok(shown.length > 0, JSON.stringify(frames.slice(0, 5)));
  assert.ok(shown[0].t >= 2 - 0.04, `first picture at ${shown[0].t}`);
  await page.locator(".loading").waitFor({ state: "detached" });
  await context.close();
});
