// Manage Clip in WebKitGTK (the application's engine, through MiniBrowser): from
// the click on "Manage Clip" to the first video frame of the clip on air, with
// 40 and with 1,000 clips in the scene, split into the editor's first paint,
// the player's creation, its metadata, its first data and its first frame.
// Beside it, in the same WebKitGTK, a plain page's <video> of the same file
// from its creation to its first frame. The first opening of each (the media
// engine's start in that web process) is shown apart from the repeats.
//
//   npm run build && node bench/manage-clip.mjs [--runs N] [--clips 40,1000]
//     [--in none|set|both] [--compositing on|off] [--compare <another dist> [--rounds N]]   (WebKit's; the application runs with it on)
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { filesRoute } from "../tests/browser/overlay-page.js";
import { startWebKit } from "../tests/webkit/webkit.js";

const word = (name, fallback) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : fallback);
const RUNS = Number(word("--runs", 20));
const SIZES = word("--clips", "40,1000").split(",").map(Number);
const IN_MARKERS = { none: [null], set: [7.3], both: [null, 7.3] }[word("--in", "both")];
process.env.WEBKIT_DISABLE_COMPOSITING_MODE = word("--compositing", "on") === "on" ? "0" : "1";

// A clip as the operator's are: 1080p25 H.264 with a key frame every 2 s, and AAC sound.
const dir = fs.mkdtempSync(path.join(os.tmpdir(), `ruze-manage-bench-${process.pid}-`));
const video = path.join(dir, "clip.mp4");
execFileSync("ffmpeg", [
  "-loglevel", "error", "-y",
  "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=20",
  "-f", "lavfi", "-i", "sine=frequency=440:duration=20",
  "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "50",
  "-c:a", "aac", "-shortest", video,
]);

const stats = (xs) => {
  if (xs.length === 0) return "-";
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `p50 ${at(0.5).toFixed(1)}  p99 ${at(0.99).toFixed(1)}  max ${s.at(-1).toFixed(1)} ms`;
};

// In the page: the first video frame of an element, as the engine hands it to the
// compositor (requestVideoFrameCallback), or the first painted frame after its
// first data where that is missing.
function installFrameWait() {
  window.__firstFrame = (v) =>
    new Promise((resolve) => {
      if (v.requestVideoFrameCallback) return v.requestVideoFrameCallback(() => resolve(performance.now()));
      const poll = () => (v.readyState >= 2 ? requestAnimationFrame(() => resolve(performance.now())) : requestAnimationFrame(poll));
      poll();
    });
}

// One opening of the editor: marks from the click, then it closes again.
async function openEditor() {
  const marks = {};
  const t0 = performance.now();
  const button = [...document.querySelectorAll("button")].find((e) => e.textContent.trim() === "Manage Clip");
  // The player's creation, caught as the element goes into the page, with its events from then on.
  const seen = new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      const section = document.querySelector('section[aria-label="Manage Clip"]');
      const v = section?.querySelector("video");
      if (!v) return;
      watch.disconnect();
      marks.created = performance.now();
      const at = (name) => v.addEventListener(name, () => (marks[name] ??= performance.now()), { once: true });
      at("loadedmetadata");
      at("loadeddata");
      resolve(v);
    });
    watch.observe(document.body, { childList: true, subtree: true });
    const look = () => {
      if (document.querySelector('section[aria-label="Manage Clip"]')) {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => (marks.painted ??= performance.now());
        ch.port2.postMessage(0);
      } else requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  button.click();
  const v = await seen;
  marks.frame = await window.__firstFrame(v);
  const out = Object.fromEntries(Object.entries(marks).map(([k, t]) => [k, t - t0]));
  window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  await new Promise((r) => {
    const gone = () => (document.querySelector('section[aria-label="Manage Clip"]') ? requestAnimationFrame(gone) : r());
    gone();
  });
  return out;
}

// A plain page's <video>: created with the same file, to its first frame.
async function plainVideo(url) {
  const t0 = performance.now();
  const v = document.createElement("video");
  v.autoplay = true;
  v.preload = "auto";
  v.style.cssText = "position:fixed;inset:0;width:100%;height:100%";
  v.src = url;
  document.body.append(v);
  const frame = await window.__firstFrame(v);
  v.pause();
  v.removeAttribute("src");
  v.load();
  v.remove();
  return frame - t0;
}

const library = (n, port, file, inMarker) => {
  const media = [];
  for (let i = 0; i < n; i++)
    media.push({
      id: "clip-" + i, name: "Clip " + i, kind: "local_video", source: "/media/clip-" + i,
      local_path: i === 0 ? file : "/media/clip-" + i, proxy_path: null, thumbnail_path: null,
      thumbnail_version: 0, duration_secs: 20, width: 1920, height: 1080, fps_num: 25, fps_den: 1,
      in_marker_secs: i === 0 ? inMarker : null, out_marker_secs: null, tags: [], download_progress: null,
      proxying: false, waveform_peaks: null, available: true, volume_scale: 1, loop_mode: false, stale: false,
    });
  return {
    media,
    scenes: [{ id: "s1", name: "Big", media_ids: media.map((m) => m.id), grid_cols: 8, grid_rows: 4 }],
    active_scene_id: "s1",
    api_port: port,
  };
};

const plainRoute = (url, res) => {
  if (url.pathname !== "/plain.html") return false;
  res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
  res.end('<!doctype html><html><body style="margin:0;background:#000"></body></html>');
  return true;
};
const files = filesRoute(dir);

// Another build of the page (--compare <dist>), measured in turns with this one in the same run.
const COMPARE = word("--compare", null);
const ROUNDS = Number(word("--rounds", COMPARE ? 3 : 1));
const pages = COMPARE ? [["this page", undefined], ["compared page", path.resolve(COMPARE)]] : [["", undefined]];
const results = new Map(pages.map(([label]) => [label, { cases: new Map(), plain: [], plainFirst: [] }]));

// One WebKitGTK session on one build of the page: the plain reference, the editor's cases, the
// plain reference again.
async function session(label, root) {
  const r = results.get(label);
  const wk = await startWebKit(root, { route: async (u, res, req) => plainRoute(u, res) || files(u, res, req) });
  try {
    await wk.driver.manage().setTimeouts({ script: 120000 });
    const port = Number(new URL(wk.server.url).port);
    const fileUrl = `http://localhost:${port}/files${video}`;
    const plainRun = async () => {
      await wk.driver.get(`${wk.server.url}/plain.html`);
      await wk.run(installFrameWait);
      const plain = [];
      for (let i = 0; i < RUNS + 1; i++) plain.push(await wk.run(plainVideo, fileUrl));
      r.plainFirst.push(plain[0]);
      r.plain.push(...plain.slice(1));
    };
    await plainRun();
    for (const n of SIZES) {
      for (const inMarker of IN_MARKERS) {
        await wk.open({ get_full_state: { result: library(n, port, video, inMarker) } });
        await wk.run(installFrameWait);
        // The clip on air, as an operator opens the editor.
        await wk.run(async () => {
          const card = () => document.querySelector('[data-clip-id="clip-0"] .picture');
          while (!card()) await new Promise((r) => requestAnimationFrame(r));
          card().click();
          while (!document.querySelector('[data-clip-id="clip-0"] .controls')) await new Promise((r) => requestAnimationFrame(r));
        });
        const key = `${n} clips, in marker ${inMarker == null ? "none" : inMarker + " s"}`;
        if (!r.cases.has(key)) r.cases.set(key, { rows: [], firsts: [] });
        const c = r.cases.get(key);
        for (let i = 0; i < RUNS + 1; i++) (i === 0 ? c.firsts : c.rows).push(await wk.run(openEditor));
      }
    }
    await plainRun();
  } finally {
    await wk.close();
  }
}

try {
  for (let round = 0; round < ROUNDS; round++) for (const [label, root] of pages) await session(label, root);
  console.log(
    `Manage Clip, click to first video frame, WebKitGTK (MiniBrowser, 1280x760, compositing ${word("--compositing", "on")}), ` +
      `1080p25 H.264, ${RUNS} runs a case in each of ${ROUNDS} session(s) a page; "first" is each session's first opening`,
  );
  const firsts = (xs) => xs.map((x) => x.toFixed(0)).join(", ");
  for (const [label, r] of results) {
    if (label) console.log(`== ${label}`);
    for (const [key, c] of r.cases) {
      console.log(key);
      const line = (name, k, from) =>
        console.log(
          `  ${name.padEnd(34)} ${stats(c.rows.map((x) => x[k] - (from ? x[from] : 0)).filter(Number.isFinite))}   first ${firsts(c.firsts.map((x) => x[k] - (from ? x[from] : 0)))} ms`,
        );
      line("click -> editor painted", "painted");
      line("click -> player created", "created");
      line("player created -> metadata", "loadedmetadata", "created");
      line("metadata -> first data", "loadeddata", "loadedmetadata");
      line("first data -> first frame", "frame", "loadeddata");
      line("click -> first video frame", "frame");
    }
    console.log(`  ${"reference: plain page <video> -> frame".padEnd(34)} ${stats(r.plain)}   first ${firsts(r.plainFirst)} ms`);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
