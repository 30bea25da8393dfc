// The Bay with a large scene, in WebKitGTK (the application's engine, through
// MiniBrowser) and in Chromium: time from the full-state answer to the grid
// painted and from one clip's "media-updated" to its card repainted, each beside
// an empty reload measured the same way in the same run; then each overlay's
// click to its first frame over that grid (overlays.mjs).
//
//   npm run build && node bench/grid.mjs [--clips N] [--runs N] [--engine webkit|chromium|both]
//     [--compositing on|off|both]   (WebKit's; the application runs with it on)
import { startServer, launchBrowser, openPage } from "../tests/browser/harness.js";
import { filesRoute, makeMedia } from "../tests/browser/overlay-page.js";
import { startWebKit } from "../tests/webkit/webkit.js";
import { overlayBench } from "./overlays.mjs";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const CLIPS = arg("--clips", 1000);
const RUNS = arg("--runs", 30);
const PEAKS = 2000;
const word = (name, fallback) => (process.argv.includes(name) ? process.argv[process.argv.indexOf(name) + 1] : fallback);
const ENGINE = word("--engine", "both");
const COMPOSITING = word("--compositing", "both");
const media = makeMedia();

// `evaluate(fn, arg)` runs fn in the page and answers its (awaited) result.
async function bench(engine, evaluate, apiPort) {
  // In the page: the library as JSON text (the shell hands answers over as text,
  // so the page's parse is part of the cost), and a frame-by-frame wait.
  await evaluate(
    ({ clips, peaks, video, port }) => {
      const b = (window.__bench = { text: "", marks: {} });
      b.library = (n) => {
        const media = [];
        for (let i = 0; i < n; i++) {
          const audio = i % 2 === 1;
          media.push({
            id: "clip-" + i,
            name: (audio ? "Sound " : "Clip ") + i,
            kind: audio ? "local_audio" : "local_video",
            source: "/media/clip-" + i,
            local_path: "/media/clip-" + i,
            proxy_path: null,
            thumbnail_path: null,
            thumbnail_version: 0,
            duration_secs: 5 + (i % 50),
            width: audio ? null : 1920,
            height: audio ? null : 1080,
            fps_num: 25,
            fps_den: 1,
            in_marker_secs: null,
            out_marker_secs: null,
            tags: ["t" + (i % 7)],
            download_progress: null,
            proxying: false,
            waveform_peaks: Array.from({ length: peaks }, (_, k) => Math.round(Math.abs(Math.sin((k + i) / 40)) * 1e4) / 1e4),
            available: true,
            volume_scale: 1,
            loop_mode: false,
            stale: false,
          });
        }
        return {
          media,
          scenes: [{ id: "s1", name: "Big", media_ids: media.map((m) => m.id), grid_cols: 8, grid_rows: 4 }],
          active_scene_id: "s1",
          api_port: port,
        };
      };
      b.full = b.library(clips);
      // The first clip is a real file, for Manage Clip's player.
      if (clips > 0) b.full.media[0].local_path = video;
      b.empty = b.library(0);
      // The backend's side of the reload, answered from b.lib: the texts that take
      // no part in the page's cost (the shell encodes them) are made beforehand,
      // and the time spent making the others is counted apart (b.backend) and left
      // out of the figures.
      const peaksText = new Map();
      const revision = (m) => "r" + m.id + ":" + m.waveform_peaks.length;
      b.texts = (lib) => {
        for (const m of lib.media) if (!peaksText.has(m.id)) peaksText.set(m.id, JSON.stringify(m.waveform_peaks));
        const revs = { ...lib, media: lib.media.map((m) => ({ ...m, waveform_peaks: revision(m) })) };
        return { revisions: JSON.stringify(revs) };
      };
      const answer = (make) => {
        const t0 = performance.now();
        const text = make();
        const t1 = performance.now();
        if (b.marks.answer == null) b.marks.answer = t1;
        else b.backend += t1 - t0;
        const value = JSON.parse(text);
        if (b.marks.parsed == null) b.marks.parsed = performance.now();
        b.bytes += text.length;
        return Promise.resolve(value);
      };
      const real = window.__RUZE__.invoke;
      window.__RUZE__.invoke = (cmd, args) => {
        if (!b.lib) return real(cmd, args);
        if (cmd === "get_full_state") return answer(() => (args?.peakRevisions ? b.prepared.revisions : JSON.stringify(b.lib)));
        if (cmd === "get_media_item")
          return answer(() => JSON.stringify(b.lib.media.find((m) => m.id === args.id) ?? null));
        if (cmd === "get_media_peaks") {
          b.peaksSent += args.ids.length;
          return answer(() => "[" + args.ids.map((id) => peaksText.get(id) ?? "null").join(",") + "]");
        }
        return real(cmd, args);
      };
      // Resolves after the first frame in which cond() holds has been painted.
      b.painted = (cond) =>
        new Promise((resolve) => {
          const frame = () => {
            if (!cond()) return requestAnimationFrame(frame);
            const drawn = performance.now();
            const ch = new MessageChannel();
            ch.port1.onmessage = () => resolve({ drawn, painted: performance.now() });
            ch.port2.postMessage(0);
          };
          requestAnimationFrame(frame);
        });
      // "media-updated" with `payload` ("" reloads everything), timed to the frame where cond() holds.
      b.reload = async (lib, cond, payload = "") => {
        b.lib = lib;
        b.prepared = b.texts(lib);
        b.marks = {};
        b.backend = 0;
        b.bytes = 0;
        b.peaksSent = 0;
        const sent = performance.now();
        window.__fake.emit("media-updated", payload);
        const t = await b.painted(cond);
        const shown = { drawn: t.drawn - b.backend, painted: t.painted - b.backend };
        // A first load shows the grid before the peaks of clips out of view have come.
        const all = lib.media.filter((m) => m.waveform_peaks).length;
        // The page sets its store as the last answer's promise settles, before the next frame.
        const rest = b.peaksSent > 0 ? await b.painted(() => b.peaksSent >= all) : t;
        return { sent, ...b.marks, ...shown, complete: rest.painted - b.backend, bytes: b.bytes };
      };
      b.cards = () => document.querySelectorAll(".card").length;
      // The grid is laid out for every clip and its first card is drawn.
      b.gridFor = (n) => () => {
        const sizer = document.querySelector(".sizer");
        return n === 0 ? b.cards() === 0 : b.cards() > 0 && sizer && parseFloat(sizer.style.height) >= Math.ceil(n / 8) * 164 - 4;
      };
    },
    { clips: CLIPS, peaks: PEAKS, video: media.video, port: apiPort },
  );

  const run = (script, a) => evaluate(script, a);
  const emptyRun = () =>
    run(() => window.__bench.reload(window.__bench.empty, () => window.__bench.cards() === 0 && document.querySelector(".help")));
  const fullRun = () =>
    run(async (n) => {
      const b = window.__bench;
      await b.reload(b.empty, b.gridFor(0));
      return b.reload(b.full, b.gridFor(n));
    }, CLIPS);

  // A full reload once the page holds every clip's peaks (after a rename, say).
  const renameRun = (k) =>
    run(async (k) => {
      const b = window.__bench;
      const m = b.full.media[0];
      m.name = "Renamed " + k;
      return b.reload(b.full, () => document.querySelector('[data-clip-id="clip-0"]')?.textContent.includes(m.name));
    }, k);

  const empty = [];
  const full = [];
  const renamed = [];
  for (let i = 0; i < 5; i++) {
    empty.push(await emptyRun());
    full.push(await fullRun());
    renamed.push(await renameRun(i));
  }

  // One clip's download progress moves: the card's bar must show it.
  const single = [];
  for (let i = 0; i < RUNS; i++) {
    single.push(
      await run(async (k) => {
        const b = window.__bench;
        // A clip in view: the Bay has cards only for the rows on screen.
        const m = b.full.media[k % Math.min(24, b.full.media.length)];
        const value = ((k % 9) + 1) / 10;
        m.download_progress = value;
        const sel = `[data-clip-id="${m.id}"] .bar.download`;
        return b.reload(b.full, () => document.querySelector(sel)?.style.width === value * 100 + "%", m.id);
      }, i * 5),
    );
  }
  const emptyAgain = [];
  for (let i = 0; i < RUNS; i++) emptyAgain.push(await emptyRun());

  // The overlays over the full grid, with the first clip (a real file) on air.
  await run(async (n) => {
    const b = window.__bench;
    await b.reload(b.full, b.gridFor(n));
    document.querySelector('[data-clip-id="clip-0"] .picture').click();
    await b.painted(() => document.querySelector('[data-clip-id="clip-0"] .controls'));
  }, CLIPS);

  const stats = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
    return `p50 ${at(0.5).toFixed(1)}  p99 ${at(0.99).toFixed(1)}  max ${s.at(-1).toFixed(1)} ms`;
  };
  const line = (label, rows, from, to) => console.log(label.padEnd(44), stats(rows.map((r) => r[to] - r[from])));

  console.log(`Bay grid, ${CLIPS} clips with ${PEAKS} peaks each (${(full[0].bytes / 1e6).toFixed(1)} MB of JSON on a first load), ${engine}`);
  console.log("full load (empty -> full), 5 runs");
  line("  answer -> parsed", full, "answer", "parsed");
  line("  parsed -> grid painted", full, "parsed", "painted");
  line("  answer -> grid painted", full, "answer", "painted");
  line("  answer -> every peak in the store", full, "answer", "complete");
  line("  reference: empty reload answer -> painted", empty, "answer", "painted");
  console.log(`full reload with every peak held (a rename), 5 runs, ${(renamed[0].bytes / 1e6).toFixed(2)} MB`);
  line("  answer -> grid painted", renamed, "answer", "painted");
  console.log(`one clip's media-updated, ${RUNS} runs, ${(single[0].bytes / 1e3).toFixed(1)} kB`);
  line("  event -> card painted", single, "sent", "painted");
  line("  answer -> parsed", single, "answer", "parsed");
  line("  parsed -> card painted", single, "parsed", "painted");
  line("  parsed -> card drawn (frame start)", single, "parsed", "drawn");
  line("  reference: empty reload event -> painted", emptyAgain, "sent", "painted");
  line("  reference: empty reload parsed -> painted", emptyAgain, "parsed", "painted");
  await overlayBench(evaluate, { runs: Math.min(RUNS, 15), title: `Overlays over ${CLIPS} clips, a video on air` });
}

try {
  // The application leaves WebKit's compositing on; the page tests turn it off.
  for (const compositing of ENGINE === "chromium" ? [] : COMPOSITING === "both" ? ["on", "off"] : [COMPOSITING]) {
    process.env.WEBKIT_DISABLE_COMPOSITING_MODE = compositing === "on" ? "0" : "1";
    const wk = await startWebKit(undefined, { route: filesRoute(media.dir) });
    try {
      await wk.driver.manage().setTimeouts({ script: 300000 });
      await wk.open({});
      await bench(`WebKitGTK (MiniBrowser, 1280x760, compositing ${compositing})`, (fn, a) => wk.run(fn, a), Number(new URL(wk.server.url).port));
    } finally {
      await wk.close();
    }
  }
  if (ENGINE !== "webkit") {
    const server = await startServer(undefined, { route: filesRoute(media.dir) });
    const browser = await launchBrowser();
    try {
      const { page, errors } = await openPage(browser, server.url, {}, { clock: false, viewport: { width: 1280, height: 760 } });
      await bench("Chromium headless (1280x760)", (fn, a) => page.evaluate(fn, a), Number(new URL(server.url).port));
      if (errors.length) console.log("page errors:", errors.map(String));
    } finally {
      await browser.close();
      await server.close();
    }
  }
} finally {
  media.remove();
}
