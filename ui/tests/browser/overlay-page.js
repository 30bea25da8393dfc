// The overlays' test page (tests/overlays, built into test-results/overlay-page)
// served beside a /files route for media the tests make, so the editor's player
// fetches real files by range requests the way it does from the program's server.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { before, after } from "node:test";
import { startServer, launchBrowser, openPage, waitFor } from "./harness.js";
import { watchVideoFrames } from "./frame-watch.js";

const here = path.dirname(fileURLToPath(import.meta.url));
export const overlayDist = path.resolve(here, "../../test-results/overlay-page");

/** Answers GET /files/<absolute path> for files under mediaDir, honouring one byte range. */
export function filesRoute(mediaDir) {
  return async (url, res, req) => {
    if (!url.pathname.startsWith("/files/")) return false;
    const file = path.resolve(decodeURIComponent(url.pathname.slice("/files".length)));
    if (!mediaDir || !file.startsWith(mediaDir + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return true;
    }
    const size = fs.statSync(file).size;
    const type = { ".mp4": "video/mp4", ".wav": "audio/wav", ".jpg": "image/jpeg" }[path.extname(file)];
    const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? "");
    if (m) {
      const start = m[1] === "" ? size - Number(m[2]) : Number(m[1]);
      const end = m[1] !== "" && m[2] !== "" ? Math.min(Number(m[2]), size - 1) : size - 1;
      res.writeHead(206, {
        "content-type": type ?? "application/octet-stream",
        "content-range": `bytes ${start}-${end}/${size}`,
        "content-length": end - start + 1,
        "accept-ranges": "bytes",
      });
      fs.createReadStream(file, { start, end }).pipe(res);
    } else {
      res.writeHead(200, {
        "content-type": type ?? "application/octet-stream",
        "content-length": size,
        "accept-ranges": "bytes",
      });
      fs.createReadStream(file).pipe(res);
    }
    return true;
  };
}

/**
 * One server and browser per test file. open(overlay, table, props) opens the
 * named overlay ("manage", "settings", "info", "endpoints") with the fake bridge
 * answering from table; props go to the host (item, sceneItems, noClose); the
 * page's API port is the test server's own.
 */
export function useOverlayPage({ mediaDir = () => null } = {}) {
  let session;
  before(async () => {
    session = await startOverlaySession(mediaDir());
  });
  after(() => session?.close());
  return (overlay, table, props, options) => session.open(overlay, table, props, options);
}

/** The server and browser of useOverlayPage, for scripts outside the test runner. */
export async function startOverlaySession(mediaDir = null) {
  const server = await startServer(overlayDist, { route: filesRoute(mediaDir) });
  const port = Number(new URL(server.url).port);
  const browser = await launchBrowser();
  return {
    // init: a function run in the page before the overlay is made.
    async open(overlay, table = {}, props = {}, { viewport, watchFrames = false, init = null } = {}) {
      // From the media's own origin (localhost, as the page names the API), so that a test may
      // read the player's pixels.
      const opened = await openPage(browser, server.url.replace("127.0.0.1", "localhost"), table, {
        waitStart: false,
        viewport,
        path: "/index.html?overlay=" + overlay,
        init: [
          ([p, watch, before]) => {
            window.__hostProps = p;
            if (watch) new Function(`(${watch})()`)();
            if (before) new Function(`(${before})()`)();
          },
          [{ apiPort: port, ...props }, watchFrames ? watchVideoFrames.toString() : null, init?.toString() ?? null],
        ],
      });
      await waitFor(opened.page, () => window.__host != null);
      return opened;
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/** The page's calls of the given commands, as [name, args]. */
export const sentOf = (page, names) =>
  page.evaluate((n) => window.__fake.calls.filter((c) => n.includes(c.cmd)).map((c) => [c.cmd, c.args]), names);

/**
 * Small real media made with ffmpeg's test sources: a 6 s 25 fps H.264 clip
 * with a tone, a 4 s tone as WAV and a JPEG thumbnail, in a new folder.
 */
export function makeMedia() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `ruze-overlays-${process.pid}-`));
  const ff = (...args) => execFileSync("ffmpeg", ["-loglevel", "error", "-y", ...args], { stdio: "inherit" });
  const video = path.join(dir, "clip one.mp4");
  ff(
    "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=6",
    "-f", "lavfi", "-i", "sine=frequency=440:duration=6",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "5", "-c:a", "aac", "-shortest", video,
  );
  const audio = path.join(dir, "tone.wav");
  ff("-f", "lavfi", "-i", "sine=frequency=330:duration=4", audio);
  const thumb = path.join(dir, "thumb.jpg");
  ff("-f", "lavfi", "-i", "testsrc=size=320x180:duration=1", "-frames:v", "1", thumb);
  return { dir, video, audio, thumb, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}
