import { test } from "node:test";
import assert from "node:assert/strict";
import { waitFor } from "./harness.js";
import { useOverlayPage } from "./overlay-page.js";

const open = useOverlayPage();

const INFO = {
  video_codec: "h264",
  detected_encoder: "libx264",
  bitrate_kbps: 8000,
  gop_size: 30,
  fec_n: 8,
  fec_overhead_pct: 12,
  ndi_lib_path: null,
  ffmpeg_path: "/usr/bin/ffmpeg",
  ffprobe_path: null,
  yt_dlp_path: null,
};
const table = (info = {}, extra = {}) => ({
  get_stream_info: { result: { ...INFO, ...info } },
  get_available_encoders: { result: ["libx264", "libx265", "h264_vaapi"] },
  get_available_qzm_codecs: { result: ["raw", "h264"] },
  get_receivers: {
    result: [
      { stream: "video", transport: "SHM", addr: null, latency_ms: 1 },
      { stream: "audio", transport: "UDP", addr: "192.168.1.20:5000", latency_ms: null },
    ],
  },
  ...extra,
});
const rows = (page) =>
  page
    .locator(".row, .receiver, h3")
    .evaluateAll((els) =>
      els.map((e) => (e.children.length ? [...e.children] : [e]).map((c) => c.textContent.trim()).filter(Boolean).join(" ")),
    );

test("an encoded link: codec, encoder, rate, receivers, FEC as reported, encoders and tools", async () => {
  const { page, context, errors } = await open("info", table());
  await page.getByText("Video Output").waitFor();
  assert.deepEqual(await rows(page), [
    "Video Output",
    "Codec H.264",
    "Encoder libx264",
    "Bitrate 8,000 kbps",
    "GOP size 30 frames",
    "Receivers",
    "A/V SHM local 1 ms",
    "Audio UDP 192.168.1.20:5000 —",
    "Transport",
    "FEC N=8 · 12% overhead",
    "Available Encoders",
    "Proxy libx264 +2",
    "libx265",
    "h264_vaapi",
    "QZM stream raw, h264",
    "Environment",
    "Detected NDI not detected",
    "ffmpeg /usr/bin/ffmpeg",
    "ffprobe not found",
    "yt-dlp not found (downloads disabled)",
  ]);
  assert.equal(await page.locator('[data-tip*="/usr/bin/ffmpeg"]').count(), 1);
  await page.getByText("DORV Ruze v0.1.0").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("a raw link without receivers or encoders; a null encoder while encoding reads detecting...", async () => {
  const { page, context } = await open(
    "info",
    table(
      { video_codec: "raw", detected_encoder: null, fec_n: 1, fec_overhead_pct: 0 },
      { get_receivers: { result: [] }, get_available_encoders: { result: [] }, get_available_qzm_codecs: { result: [] } },
    ),
  );
  await page.getByText("Video Output").waitFor();
  const shown = await rows(page);
  assert.deepEqual(shown.slice(0, 7), [
    "Video Output",
    "Codec RAW (NV12)",
    "Encoder n/a (raw)",
    "Receivers",
    "Available Encoders",
    "Proxy none",
    "QZM stream raw",
  ]);
  await page.getByText("No receivers connected").waitFor();

  await page.evaluate(() =>
    window.__fake.set("get_stream_info", { result: { video_codec: "h265", detected_encoder: null, fec_n: 1 } }),
  );
  await page.clock.runFor(1000);
  await page.getByText("detecting...").waitFor();
  await page.getByText("H.265").waitFor();
  assert.ok((await rows(page)).includes("FEC off"));
  await context.close();
});

test("refreshes every second while open; a failure replaces the body until a refresh succeeds; closing stops it", async () => {
  const { page, context } = await open("info", table());
  await page.getByText("Video Output").waitFor();
  const count = () => page.evaluate(() => window.__fake.count("get_stream_info"));
  assert.equal(await count(), 1);
  const order = await page.evaluate(() =>
    window.__fake.calls.map((c) => c.cmd).filter((c) => c.startsWith("get_")),
  );
  assert.deepEqual(order, ["get_stream_info", "get_available_encoders", "get_available_qzm_codecs", "get_receivers"]);

  await page.evaluate(() => window.__fake.set("get_available_qzm_codecs", { error: "state busy" }));
  await page.clock.runFor(1000);
  await page.getByText("state busy").waitFor();
  assert.equal(await page.getByText("Video Output").count(), 0);
  await page.clock.runFor(1000);
  assert.equal(await count(), 3);
  await page.evaluate(() => window.__fake.set("get_available_qzm_codecs", { result: ["raw"] }));
  await page.clock.runFor(1000);
  await page.getByText("Video Output").waitFor();
  assert.equal(await page.getByText("state busy").count(), 0);

  await page.locator('[data-tip*="Close"]').click();
  await waitFor(page, () => window.__host.closed === 1);
  const before = await count();
  await page.clock.runFor(3000);
  assert.equal(await count(), before);
  await context.close();
});

test("a failed version call only leaves the version out", async () => {
  const { page, context } = await open("info", { ...table(), "plugin:app|version": { error: "no version" } });
  await page.getByText("Video Output").waitFor();
  assert.equal(await page.locator(".brand div").textContent(), "DORV Ruze");
  await context.close();
});
