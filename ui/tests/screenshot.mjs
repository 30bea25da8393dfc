// Writes screenshots/page.png: the root shell with the Messages panel open,
// as Chromium draws the built page (run `npm run build` first).
import path from "node:path";
import { fileURLToPath } from "node:url";
import { startServer, launchBrowser, openPage, emit } from "./browser/harness.js";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const clip = (id, name) => ({ id, name, kind: "local_video", tags: [], available: true });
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
} finally {
  await browser.close();
  await server.close();
}
