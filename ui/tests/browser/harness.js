// Shared pieces of the page tests: a static server for dist/, Chromium through
// playwright-core, and a fake native bridge installed before the page loads.
import http from "node:http";
import fs from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { before, after } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const distDir = process.env.RUZE_UI_DIST ?? path.resolve(here, "../../dist");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".gif": "image/gif",
  ".ttf": "font/ttf",
  ".txt": "text/plain; charset=utf-8",
};

/**
 * Serves dist/. `route(url, res, req)` may answer a request first (the local API's
 * /files and /preview/frame in the tests) by returning true.
 */
export async function startServer(root = distDir, { route } = {}) {
  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, "http://127.0.0.1");
      if (route && (await route(url, res, req))) return;
      const rel = decodeURIComponent(url.pathname === "/" ? "/index.html" : url.pathname);
      const file = path.resolve(root, "." + rel);
      if (!file.startsWith(root + path.sep)) throw new Error("outside root");
      const body = await fs.readFile(file);
      res.writeHead(200, { "content-type": TYPES[path.extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export function launchBrowser() {
  // Playwright starts Chromium with a new temporary --user-data-dir of its own.
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      // As the application's web view: media may start without a gesture.
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
}

/** Runs in the page before any of its scripts: the same shape as the shell's bridge. */
export function installFakeBridge(table) {
  const callbacks = new Map();
  const listeners = [];
  const calls = [];
  const gated = new Set();
  const waiting = [];
  let nextCallback = 1;
  let nextEventId = 1;
  const answers = {
    "plugin:app|version": { result: "0.1.0" },
    get_full_state: { result: { media: [], scenes: [], active_scene_id: null, api_port: 7878 } },
    get_all_tags: { result: [] },
    list_pending_clients: { result: [] },
    preflight_check: { result: [] },
    get_playback_position: { result: 0 },
    get_playback_state: { result: "stopped" },
    ...table,
  };
  const settle = (cmd) => {
    const a = answers[cmd] ?? { result: null };
    if ("error" in a) return Promise.reject(a.error);
    return Promise.resolve(JSON.parse(JSON.stringify(a.result ?? null)));
  };
  window.__RUZE__ = {
    invoke(cmd, args) {
      const copy = JSON.parse(JSON.stringify(args ?? {}));
      calls.push({ cmd, args: copy });
      if (cmd === "plugin:event|listen") {
        const eventId = nextEventId++;
        listeners.push({ event: copy.event, eventId, handler: copy.handler });
        return Promise.resolve(eventId);
      }
      if (cmd === "plugin:event|unlisten") {
        const i = listeners.findIndex((l) => l.eventId === copy.eventId);
        if (i >= 0) listeners.splice(i, 1);
        return Promise.resolve(null);
      }
      if (gated.has(cmd)) return new Promise((r) => waiting.push({ cmd, r })).then(() => settle(cmd));
      return settle(cmd);
    },
    transformCallback(fn) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    __dispatch(id, text) {
      const fn = callbacks.get(id);
      if (fn) fn(JSON.parse(text));
    },
  };
  window.__fake = {
    calls,
    set(cmd, answer) {
      answers[cmd] = answer;
    },
    gate(cmd) {
      gated.add(cmd);
    },
    release(cmd) {
      gated.delete(cmd);
      for (let i = waiting.length - 1; i >= 0; i--) {
        if (waiting[i].cmd === cmd) waiting.splice(i, 1)[0].r();
      }
    },
    emit(event, payload) {
      for (const l of listeners.filter((x) => x.event === event)) {
        window.__RUZE__.__dispatch(l.handler, JSON.stringify({ event, id: l.eventId, payload }));
      }
    },
    listening(event) {
      return listeners.filter((l) => l.event === event).length;
    },
    count(cmd) {
      return calls.filter((c) => c.cmd === cmd).length;
    },
  };
}

export const START = new Date("2024-05-01T10:00:00");

/**
 * Opens the page in a new context with a paused fake clock, so timers run only
 * when a test advances time, and waits for the start sequence to finish.
 */
export async function openPage(
  browser,
  baseUrl,
  table = {},
  { waitStart = true, viewport, clock = true, path: pagePath = "/index.html", init } = {},
) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1280, height: 760 } });
  // Limits for a loaded machine: they only decide how long a missing element takes to fail.
  context.setDefaultTimeout(30000);
  context.setDefaultNavigationTimeout(60000);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  if (clock) {
    await page.clock.install({ time: START });
    await page.clock.pauseAt(new Date(START.getTime() + 1000));
  }
  await page.addInitScript(installFakeBridge, table);
  if (init) await page.addInitScript(init[0], init[1]);
  await page.goto(baseUrl + pagePath);
  if (waitStart) await waitFor(page, () => window.__fake.calls.some((c) => c.cmd === "preflight_check"));
  return { page, context, errors };
}

/** Polls a page function from the test side (the page's own timers are fake). */
export async function waitFor(page, fn, arg, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error("timed out waiting for " + fn.toString());
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const calls = (page) => page.evaluate(() => window.__fake.calls);
export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
/** Waits until the Bay's grid shows n clip cards. */
export const cardCount = (page, n) => waitFor(page, (k) => document.querySelectorAll(".card").length === k, n);
export const settleMicrotasks = (page) =>
  page.evaluate(() => new Promise((r) => queueMicrotask(() => queueMicrotask(r))));

// One server and one browser per test file; returns open(table, options) for a fresh page.
export function usePage(serverOptions) {
  let server;
  let browser;
  before(async () => {
    server = await startServer(distDir, serverOptions);
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  const open = (table, options) => openPage(browser, server.url, table, options);
  open.port = () => Number(new URL(server.url).port);
  return open;
}
