import { test } from "node:test";
import assert from "node:assert/strict";
import { usePage, waitFor, calls, emit, cardCount } from "./harness.js";

const open = usePage();

const clip = (id, name) => ({ id, name, kind: "local_video", tags: [], available: true });
const fullState = (mediaIds, extra = {}) => ({
  media: mediaIds.map((id) => clip(id, "Clip " + id)),
  scenes: [{ id: "s1", name: "Opening", media_ids: mediaIds, grid_cols: 8, grid_rows: 4 }],
  active_scene_id: "s1",
  api_port: 7878,
  ...extra,
});
// The root's own calls, in order; the Bay's calls interleave with them.
const ROOT_CALLS = new Set([
  "get_full_state",
  "get_all_tags",
  "list_pending_clients",
  "listen media-updated",
  "listen dorv-notify",
  "listen confirm-exit-jobs",
  "preflight_check",
  "get_playback_position",
  "get_playback_state",
]);
const rootCmds = (list) =>
  list
    .map((c) => (c.cmd === "plugin:event|listen" ? "listen " + c.args.event : c.cmd))
    .filter((c) => ROOT_CALLS.has(c));

test("start sequence runs in order; the polls run on their timers", async () => {
  const { page, context, errors } = await open({
    get_full_state: { result: fullState(["a", "b"]) },
    get_all_tags: { result: ["music"] },
    preflight_check: { result: [{ source: "ffmpeg", severity: "info", message: "ffmpeg found" }] },
  });
  assert.deepEqual(rootCmds(await calls(page)), [
    "get_full_state",
    "get_all_tags",
    "list_pending_clients",
    "listen media-updated",
    "listen dorv-notify",
    "listen confirm-exit-jobs",
    "preflight_check",
  ]);
  const listen = (await calls(page)).find((c) => c.cmd === "plugin:event|listen");
  assert.deepEqual(listen.args.target, { kind: "Any" });
  assert.equal(typeof listen.args.handler, "number");

  await page.getByText("Opening").waitFor();
  await cardCount(page, 2);
  await page.locator(".line .msg", { hasText: "ffmpeg found" }).waitFor();
  await page.getByText("v0.1.0").waitFor();

  // Client poll every 2 s; the preview poll does nothing while the Bay is shown.
  await page.clock.runFor(2000);
  await waitFor(page, () => window.__fake.count("list_pending_clients") === 2);
  assert.equal(await page.evaluate(() => window.__fake.count("get_playback_position")), 0);

  // Capital V and Ctrl+V keep the Bay.
  await page.keyboard.press("Shift+V");
  await page.keyboard.press("Control+v");
  await cardCount(page, 2);

  await page.evaluate(() => {
    window.__fake.set("get_playback_position", { result: 42.5 });
    window.__fake.set("get_playback_state", { result: "playing" });
  });
  await page.keyboard.press("v");
  await page.getByRole("button", { name: "← Bay" }).waitFor();
  await page.clock.runFor(250);
  await page.locator(".time.pos", { hasText: "00:42" }).waitFor();
  await page.getByRole("button", { name: "Pause" }).waitFor();
  const polls = rootCmds(await calls(page)).filter((c) => c.startsWith("get_playback"));
  assert.deepEqual(polls.slice(0, 2), ["get_playback_position", "get_playback_state"]);

  // null / empty answers keep the stores' values.
  await page.evaluate(() => {
    window.__fake.set("get_playback_position", { result: null });
    window.__fake.set("get_playback_state", { error: "player gone" });
  });
  await page.clock.runFor(500);
  await page.locator(".time.pos", { hasText: "00:42" }).waitFor();

  await page.keyboard.press("m");
  await cardCount(page, 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test("media-updated reloads; events during a reload fold into one more", async () => {
  const { page, context } = await open({
    get_full_state: { result: fullState(["a"]) },
  });
  await cardCount(page, 1);
  await page.evaluate((s) => window.__fake.set("get_full_state", { result: s }), fullState(["a", "b", "c"]));
  await emit(page, "media-updated", "a");
  await cardCount(page, 3);
  assert.equal(await page.evaluate(() => window.__fake.count("get_full_state")), 2);
  await waitFor(page, () => window.__fake.count("get_all_tags") === 2);

  await page.evaluate(() => window.__fake.gate("get_full_state"));
  for (let i = 0; i < 6; i++) await emit(page, "media-updated", "a");
  assert.equal(await page.evaluate(() => window.__fake.count("get_full_state")), 3);
  await page.evaluate((s) => window.__fake.set("get_full_state", { result: s }), fullState(["a", "b"]));
  await page.evaluate(() => window.__fake.release("get_full_state"));
  await waitFor(page, () => window.__fake.count("get_full_state") === 4);
  await cardCount(page, 2);
  await page.clock.runFor(100);
  assert.equal(await page.evaluate(() => window.__fake.count("get_full_state")), 4);

  // A failed reload keeps what is shown.
  await page.evaluate(() => window.__fake.set("get_full_state", { error: "boom" }));
  await emit(page, "media-updated", "");
  await waitFor(page, () => window.__fake.count("get_full_state") === 5);
  await cardCount(page, 2);
  await context.close();
});

test("client-approval prompt: one row per address, allow and deny", async () => {
  const { page, context } = await open({
    list_pending_clients: { result: ["192.168.1.20", "192.168.1.21"] },
  });
  const prompt = page.getByRole("alertdialog");
  await prompt.getByText("New client(s) requesting API access").waitFor();
  await waitFor(page, () => document.querySelectorAll(".approval-row").length === 2);

  await page.evaluate(() => window.__fake.set("list_pending_clients", { result: ["192.168.1.21"] }));
  await prompt.locator(".approval-row", { hasText: "192.168.1.20" }).getByRole("button", { name: "Allow" }).click();
  await waitFor(page, () => document.querySelectorAll(".approval-row").length === 1);
  await prompt.getByText("192.168.1.21").waitFor();
  const approve = (await calls(page)).filter((c) => c.cmd === "approve_client");
  assert.deepEqual(approve, [{ cmd: "approve_client", args: { ip: "192.168.1.20" } }]);

  // A failed deny still fetches the list again; the row stays.
  await page.evaluate(() => window.__fake.set("deny_client", { error: "no such client" }));
  const before = await page.evaluate(() => window.__fake.count("list_pending_clients"));
  await prompt.getByRole("button", { name: "Deny" }).click();
  await waitFor(page, (n) => window.__fake.count("list_pending_clients") === n + 1, before);
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === "deny_client")[0].args, { ip: "192.168.1.21" });
  await prompt.getByText("192.168.1.21").waitFor();

  // A failed poll hides the prompt; an empty list too.
  await page.evaluate(() => window.__fake.set("list_pending_clients", { error: "down" }));
  await page.clock.runFor(2000);
  await prompt.waitFor({ state: "detached" });
  await context.close();
});

test("exit-with-jobs dialog: wording, cancel, and the answers to quit_app", async () => {
  const { page, context } = await open();
  const dialog = page.getByRole("dialog");
  await emit(page, "confirm-exit-jobs", 1);
  await dialog.getByText("Background jobs still running").waitFor();
  assert.equal(
    await dialog.locator("p").textContent(),
    "1 background job is still running (proxy / download / thumbnail). Kill them and quit, leave them running and quit, or cancel?",
  );
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "detached" });

  await emit(page, "confirm-exit-jobs", 3);
  await dialog.getByText("3 background jobs are still running", { exact: false }).waitFor();
  await dialog.getByRole("button", { name: "Leave running" }).click();
  await page.evaluate(() => window.__fake.set("quit_app", { error: "refused" }));
  await dialog.getByRole("button", { name: "Kill and quit" }).click();
  await waitFor(page, () => window.__fake.count("quit_app") === 2);
  const quits = (await calls(page)).filter((c) => c.cmd === "quit_app").map((c) => c.args);
  assert.deepEqual(quits, [{ kill: false }, { kill: true }]);
  // The dialog stays after a refused quit.
  await dialog.getByText("Background jobs still running").waitFor();
  await context.close();
});

test("pasting a link adds it; other pastes and text fields are left alone; no native menu", async () => {
  const { page, context } = await open();
  const paste = (text, into, type = "text/plain") =>
    page.evaluate(
      ([t, into, type]) => {
        let target = document.body;
        if (into) {
          target = document.createElement(into);
          document.body.append(target);
        }
        const data = new DataTransfer();
        data.setData(type, t);
        const ev = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
        target.dispatchEvent(ev);
        target === document.body || target.remove();
        return ev.defaultPrevented;
      },
      [text, into, type],
    );
  assert.equal(await paste("  https://example.com/watch?v=1  "), true);
  await waitFor(page, () => window.__fake.count("get_full_state") === 2);
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === "add_remote_media").map((c) => c.args), [
    { url: "https://example.com/watch?v=1" },
  ]);
  assert.equal(await paste("ftp://example.com/a"), false);
  assert.equal(await paste("https://example.com/b", "input"), false);
  assert.equal(await paste("https://example.com/c", "textarea"), false);
  assert.equal(await page.evaluate(() => window.__fake.count("add_remote_media")), 1);
  // A clipboard that holds the link only as a URI list.
  assert.equal(await paste("# copied\r\nhttps://example.com/listed\r\n", null, "text/uri-list"), true);
  await waitFor(page, () => window.__fake.count("add_remote_media") === 2);
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === "add_remote_media")[1].args, { url: "https://example.com/listed" });

  const prevented = await page.evaluate(() => {
    const ev = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.body.dispatchEvent(ev);
    return ev.defaultPrevented;
  });
  assert.equal(prevented, true);
  await context.close();
});

test("assets are served at the page's paths and the LED font loads", async () => {
  const { page, context } = await open();
  const result = await page.evaluate(async () => {
    const paths = [
      "fonts/led_board-7.ttf",
      "DORV_Ruze.png",
      "DORV_ruze_download_anim.gif",
      "external-link-icon.svg",
      "Media_Unavailable.png",
    ];
    const status = {};
    for (const p of paths) status[p] = (await fetch(p)).status;
    const faces = await document.fonts.load("32px LEDBoard7", "0123");
    const img = new Image();
    img.src = "DORV_Ruze.png";
    await img.decode();
    return { status, faces: faces.length, size: [img.naturalWidth, img.naturalHeight], title: document.title };
  });
  for (const [p, s] of Object.entries(result.status)) assert.equal(s, 200, p);
  assert.equal(result.faces, 1);
  assert.deepEqual(result.size, [256, 256]);
  assert.equal(result.title, "DORV Ruze");
  const scripts = await page.$$eval("script[src], link[rel=stylesheet]", (els) =>
    els.map((e) => e.getAttribute("src") ?? e.getAttribute("href")),
  );
  for (const s of scripts) assert.match(s, /^\.\/assets\/index-[\w-]+\.(js|css)$/);
  await context.close();
});

test("a scene tab click makes it active at once, without a reload", async () => {
  const { page, context } = await open({
    get_full_state: {
      result: {
        ...fullState(["a"]),
        scenes: [
          { id: "s1", name: "Opening", media_ids: ["a"], grid_cols: 8, grid_rows: 4 },
          { id: "s2", name: "Interview", media_ids: [], grid_cols: 8, grid_rows: 4 },
        ],
      },
    },
    set_active_scene: { error: "scene not found" },
  });
  await cardCount(page, 1);
  await page.getByRole("tab", { name: "Interview" }).click();
  await cardCount(page, 0);
  assert.match(await page.getByRole("tab", { name: "Interview" }).getAttribute("class"), /lit/);
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === "set_active_scene").map((c) => c.args), [{ id: "s2" }]);
  assert.equal(await page.evaluate(() => window.__fake.count("get_full_state")), 1);
  await context.close();
});

test("a page loaded again shows what the outputs still play and says so once; a click before the grid is told of", async () => {
  const { page, context } = await open(
    {
      get_full_state: { result: fullState(["a", "b"]) },
      get_on_air: { result: { reloaded: true, video: { id: "b", position_secs: 3, paused: true }, audio: [] } },
    },
    // The first load waits until the test lets it go: until then there is no grid.
    { waitStart: false, init: [() => window.__fake.gate("get_full_state"), null] },
  );
  await waitFor(page, () => window.__fake.count("get_full_state") === 1);
  await page.mouse.click(300, 300);
  await page.getByRole("status").filter({ hasText: "The library is still loading" }).waitFor();
  await page.getByRole("button", { name: "Messages" }).click();
  await page.getByText("that click was not acted on").waitFor();
  await page.getByRole("button", { name: "Messages" }).click();
  await page.evaluate(() => window.__fake.release("get_full_state"));
  await cardCount(page, 2);
  await waitFor(page, () => window.__fake.calls.some((c) => c.cmd === "preflight_check"));
  assert.deepEqual((await calls(page)).filter((c) => c.cmd === "get_on_air").map((c) => c.args), [{ pageLoad: true }]);
  // The clip on air is marked, paused, and Stop All is lit; one notice says the page came back.
  await page.locator('.cell[data-clip-id="b"] .card.active').waitFor();
  assert.equal(await page.locator(".card.active").count(), 1);
  await page.locator("button.lit", { hasText: "Stop All" }).waitFor();
  await page.getByText("The page was loaded again").waitFor();
  assert.equal(await page.getByText("The page was loaded again").count(), 1);
  assert.equal(await page.getByRole("status").filter({ hasText: "still loading" }).count(), 0);
  await context.close();
});

test("a click on the grid while the rest of the first load is still coming fires the card, untold", async () => {
  const { page, context } = await open(
    { get_full_state: { result: fullState(["a", "b"]) } },
    // The library is in, its tags are not yet: the first load has not finished.
    { waitStart: false, init: [() => window.__fake.gate("get_all_tags"), null] },
  );
  await cardCount(page, 2);
  await page.locator(".card .picture").first().click();
  await waitFor(page, () => window.__fake.count("play_to_ndi") === 1);
  await page.evaluate(() => window.__fake.release("get_all_tags"));
  await waitFor(page, () => window.__fake.calls.some((c) => c.cmd === "preflight_check"));
  await page.getByRole("button", { name: "Messages" }).click();
  await page.getByText("No messages yet.").waitFor();
  assert.equal(await page.getByRole("status").filter({ hasText: "still loading" }).count(), 0);
  await context.close();
});
