// Writes screenshots/page.png: the root shell with the Messages panel open,
// as Chromium draws the built page (run `npm run build` first).
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, launchBrowser, openPage, emit } from "./browser/harness.js";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const clip = (id, name, extra = {}) => ({ id, name, kind: "local_video", tags: [], available: true, ...extra });
const server = await startServer();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, server.url, {
    get_full_state: {
      result: {
        media: ["Intro sting", "Lower third", "Crowd loop"].map((n, i) => clip("c" + i, n)),
        scenes: [
          { id: "s1", name: "Opening", media_ids: ["c0", "c1", "c2"], grid_cols: 8, grid_rows: 4 },
          { id: "s2", name: "Interview", media_ids: [], grid_cols: 6, grid_rows: 3 },
        ],
        active_scene_id: "s1",
        api_port: 7878,
      },
    },
    preflight_check: {
      result: [
        { source: "ffmpeg", severity: "info", message: "ffmpeg found: /usr/bin/ffmpeg" },
        { source: "yt-dlp", severity: "warning", message: "yt-dlp is old; downloads may fail" },
      ],
    },
  });
  await emit(page, "dorv-notify", {
    source: "Download",
    severity: "error",
    message: "Download failed: HTTP Error 404: Not Found\nhttps://example.com/clip.mp4",
  });
  await emit(page, "dorv-notify", { source: "OBS", severity: "info", message: "Receiver 'Studio PC' connected" });
  await page.clock.runFor(1500);
  await page.getByText("Messages (4)").waitFor();
  await page.screenshot({ path: path.join(ui, "screenshots/page.png") });

  // screenshots/bay.png: a full scene with a video on air and an audio clip in the mix.
  const peaks = Array.from({ length: 2000 }, (_, i) => Math.abs(Math.sin(i / 37)) * 0.9);
  const media = [
    clip("v1", "Intro sting", { duration_secs: 12.4, in_marker_secs: 1.5, out_marker_secs: 10 }),
    clip("a1", "Applause", { kind: "local_audio", duration_secs: 8, waveform_peaks: peaks }),
    clip("a2", "Crowd loop", { kind: "local_audio", duration_secs: 30, loop_mode: true }),
    clip("y1", "Downloading", { kind: "you_tube", download_progress: 0.4 }),
    clip("v2", "Missing file", { available: false, duration_secs: 5 }),
    clip("v3", "Proxying", { proxying: true, duration_secs: 100 }),
    ...Array.from({ length: 18 }, (_, i) => clip("x" + i, "Clip " + (i + 1), { duration_secs: 20 + i })),
  ];
  const bay = await openPage(browser, server.url, {
    get_full_state: {
      result: {
        media,
        scenes: [
          { id: "s1", name: "Opening", media_ids: media.map((m) => m.id), grid_cols: 6, grid_rows: 3 },
          { id: "s2", name: "Interview", media_ids: [], grid_cols: 8, grid_rows: 4 },
        ],
        active_scene_id: "s1",
        api_port: 1,
      },
    },
    get_output_status: {
      result: { shm_available: true, qzm_video_receivers: 2, qzm_audio_receivers: 1, qzm_shm_receivers: 1, ndi_available: false, shm_latency_ms: 0.4, udp_latency_ms: 3 },
    },
  });
  await bay.page.locator(".card").nth(1).click();
  await bay.page.locator(".card").nth(0).click();
  await bay.page.clock.runFor(2500);
  await bay.page.screenshot({ path: path.join(ui, "screenshots/bay.png") });
} finally {
  await browser.close();
  await server.close();
}
