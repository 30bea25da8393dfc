// Writes screenshots/{settings,stream-info,endpoints,manage-clip}.png: each
// overlay on its test page with the fake bridge, Manage Clip playing a clip
// made with ffmpeg. Run `npm run screenshot:overlays`.
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startOverlaySession, makeMedia } from "./browser/overlay-page.js";
import { waitFor } from "./browser/harness.js";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const shot = (page, name) => page.screenshot({ path: path.join(ui, "screenshots", name + ".png") });
const viewport = { width: 1100, height: 680 };
const media = makeMedia();
const session = await startOverlaySession(media.dir);
try {
  let { page } = await session.open(
    "settings",
    {
      get_settings: {
        result: {
          announce_name: "STUDIO-A",
          download_path: "/home/op/.local/share/dorv-ruze/downloads",
          proxy_media_path: "/home/op/.local/share/dorv-ruze/proxy",
          thumbnail_cache_path: "/home/op/.local/share/dorv-ruze/thumbnails",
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
        },
      },
      get_available_encoders: { result: ["libx264", "libx265"] },
      get_available_qzm_codecs: { result: ["raw", "h264", "h265"] },
      scan_orphans: {
        result: {
          scene_count: 2,
          pool_item_count: 14,
          items_in_scenes: 12,
          items_not_in_scenes: 2,
          orphan_proxy_count: 3,
          orphan_peak_count: 2,
          orphan_thumb_count: 0,
          orphan_download_count: 1,
        },
      },
    },
    {},
    { viewport },
  );
  await page.locator("fieldset:not([disabled])").waitFor();
  await page.getByRole("button", { name: "Scan library" }).click();
  await page.locator(".report-line").first().waitFor();
  await page.locator(".body").evaluate((b) => (b.scrollTop = b.scrollHeight));
  await shot(page, "settings");

  ({ page } = await session.open(
    "info",
    {
      get_stream_info: {
        result: {
          video_codec: "h264",
          detected_encoder: "libx264",
          bitrate_kbps: 8000,
          gop_size: 30,
          fec_n: 8,
          fec_overhead_pct: 12,
          ndi_lib_path: null,
          ffmpeg_path: "/usr/bin/ffmpeg",
          ffprobe_path: "/usr/bin/ffprobe",
          yt_dlp_path: "/usr/bin/yt-dlp",
        },
      },
      get_available_encoders: { result: ["libx264", "libx265"] },
      get_available_qzm_codecs: { result: ["raw", "h264", "h265"] },
      get_receivers: {
        result: [
          { stream: "video", transport: "SHM", addr: null, latency_ms: 1 },
          { stream: "video", transport: "UDP", addr: "192.168.1.42:51820", latency_ms: 3 },
          { stream: "audio", transport: "UDP", addr: "192.168.1.42:51821", latency_ms: null },
        ],
      },
    },
    {},
    { viewport },
  ));
  await page.getByText("Environment").waitFor();
  await shot(page, "stream-info");

  ({ page } = await session.open(
    "endpoints",
    {
      get_endpoints: {
        result: [
          {
            id: "5b0c1a2e-0000-4000-8000-000000000001",
            name: "Companion page 3",
            url: "http://192.168.1.50:28001/api/location/3/0/1/press",
            body: "",
            filter: "both",
          },
          {
            id: "5b0c1a2e-0000-4000-8000-000000000002",
            name: "Titler",
            url: "http://192.168.1.60:9000/clip",
            body: '{"clip": "{{CLIP_NAME}}", "event": "{{EVENT_TYPE}}"',
            filter: "video_only",
          },
        ],
      },
    },
    {},
    { viewport },
  ));
  await page.locator(".entry .head").nth(1).click();
  await page.locator(".json-error").waitFor();
  await shot(page, "endpoints");

  const clip = (id, name, extra) => ({ id, name, kind: "local_video", tags: [], available: true, ...extra });
  const items = [
    clip("c1", "Intro sting", {
      local_path: media.video,
      thumbnail_path: media.thumb,
      duration_secs: 6,
      fps_num: 25,
      fps_den: 1,
      in_marker_secs: 1.2,
      out_marker_secs: 4.8,
    }),
    clip("c2", "Crowd loop", { local_path: media.video, thumbnail_path: media.thumb, duration_secs: 6 }),
    clip("c3", "Tone", { kind: "local_audio", local_path: media.audio, duration_secs: 4 }),
  ];
  ({ page } = await session.open("manage", {}, { item: items[0], sceneItems: items }, { viewport }));
  await page.evaluate(() => window.__host.setLive("c1"));
  await waitFor(page, () => document.querySelector("video")?.readyState >= 2);
  await page.evaluate(() => document.querySelector("video").pause());
  await page.evaluate(() => (document.querySelector("video").currentTime = 2.4));
  await waitFor(page, () => !document.querySelector("video").seeking);
  await page.clock.runFor(100);
  await shot(page, "manage-clip");
} finally {
  await session.close();
  media.remove();
}
