// The page in WebKitGTK, the engine the application shows it in: WebKitWebDriver
// drives WebKitGTK's MiniBrowser on an X server of our own (Xvfb), through
// selenium-webdriver. The page gets the same fake native bridge as the Chromium
// tests, written into index.html before the page's own script, and real timers.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import { Builder } from "selenium-webdriver";
import { startServer, installFakeBridge, distDir } from "../browser/harness.js";

export const MINIBROWSER = process.env.MINIBROWSER_PATH ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
export const DRIVER = process.env.WEBKIT_DRIVER_PATH ?? "/usr/bin/WebKitWebDriver";

/** True when WebKitGTK's driver, MiniBrowser and Xvfb are all here. */
export const webkitAvailable = () =>
  [MINIBROWSER, DRIVER, "/usr/bin/Xvfb"].every((p) => fs.existsSync(p));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** Resolves when `test()` is true, polling every 25 ms; rejects after `ms`. */
export async function until(test, ms = 20000, what = "condition") {
  const end = Date.now() + ms;
  for (;;) {
    const v = await test();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

/** An X server on a display number it picks itself; its DISPLAY text. */
async function startXvfb() {
  const x = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  let out = "";
  x.stdout.on("data", (d) => (out += d));
  const display = await until(() => /\d+\n/.test(out) && ":" + out.trim(), 15000, "Xvfb");
  return { display, stop: () => x.kill() };
}

/**
 * One X server, one driver and one MiniBrowser session for a test file. Returns
 * { open(table, path), driver, display, close() }; open loads the built page with
 * the fake bridge answering from `table`.
 */
export async function startWebKit(root = distDir, { route } = {}) {
  const tables = new Map();
  let nextTable = 1;
  const server = await startServer(root, {
    route: async (url, res, req) => {
      if (route && (await route(url, res, req))) return true;
      if (url.pathname !== "/index.html") return false;
      const html = fs.readFileSync(root + "/index.html", "utf8");
      const table = tables.get(url.searchParams.get("t")) ?? {};
      const script = `<script>(${installFakeBridge.toString()})(${JSON.stringify(table)});</script>`;
      res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
      res.end(html.replace("<head>", "<head>" + script));
      return true;
    },
  });
  const x = process.env.RUZE_WEBKIT_DISPLAY ? { display: process.env.RUZE_WEBKIT_DISPLAY, stop() {} } : await startXvfb();
  const port = await freePort();
  const env = { ...process.env, DISPLAY: x.display, GDK_BACKEND: "x11", WEBKIT_DISABLE_COMPOSITING_MODE: process.env.WEBKIT_DISABLE_COMPOSITING_MODE ?? "" };
  const wd = spawn(DRIVER, [`--port=${port}`], { env, stdio: "ignore" });
  let driver;
  try {
    await until(
      () => new Promise((r) => net.connect(port, "127.0.0.1").once("connect", function () { this.end(); r(true); }).once("error", () => r(false))),
      15000,
      "WebKitWebDriver",
    );
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: "MiniBrowser",
        "webkitgtk:browserOptions": { binary: MINIBROWSER, args: ["--automation", "--geometry=1280x760"] },
      })
      .build();
  } catch (e) {
    wd.kill();
    x.stop();
    await server.close();
    throw e;
  }
  await driver.manage().setTimeouts({ script: 10000, pageLoad: 30000 });
  return {
    driver,
    display: x.display,
    server,
    async open(table = {}, extra = "") {
      const id = String(nextTable++);
      tables.set(id, table);
      await driver.get(`${server.url}/index.html?t=${id}${extra}`);
      await until(() => driver.executeScript("return !!window.__fake && window.__fake.calls.some((c) => c.cmd === 'preflight_check')"), 15000, "the page's start");
    },
    /** Runs `fn(args)` in the page and answers its result. */
    run(fn, ...args) {
      return driver.executeScript(`return (${fn.toString()}).apply(null, arguments)`, ...args);
    },
    async close() {
      await driver.quit().catch(() => {});
      wd.kill();
      x.stop();
      await server.close();
    },
  };
}
