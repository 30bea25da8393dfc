import { test } from "node:test";
import assert from "node:assert/strict";
import { usePage, waitFor, emit } from "./harness.js";

const open = usePage();

const notify = (page, source, severity, message) =>
  emit(page, "dorv-notify", { source, severity, message });
const panel = (page) => page.getByRole("region", { name: "Messages" });
const isOpen = (page) => page.evaluate(() => document.querySelector(".panel") !== null);

test("info closes after 8 s; a later warning keeps the panel; close ends it", async () => {
  const { page, context } = await open();
  assert.equal(await isOpen(page), false);
  await notify(page, "OBS", "info", "receiver joined");
  await panel(page).getByText("receiver joined").waitFor();
  await page.clock.runFor(7999);
  assert.equal(await isOpen(page), true);
  await page.clock.runFor(1);
  await panel(page).waitFor({ state: "detached" });

  await notify(page, "OBS", "info", "first");
  await page.clock.runFor(3000);
  await notify(page, "Proxy", "warning", "slow encoder");
  await page.clock.runFor(10000);
  assert.equal(await isOpen(page), true);
  await panel(page).getByRole("button", { name: "x" }).click();
  await panel(page).waitFor({ state: "detached" });
  await context.close();
});

test("the toolbar button pins the panel; Escape closes it", async () => {
  const { page, context } = await open();
  const button = page.getByRole("button", { name: "Messages" });
  await button.click();
  await panel(page).getByText("No messages yet.").waitFor();
  assert.match(await button.getAttribute("class"), /lit/);
  await notify(page, "OBS", "info", "while pinned");
  await page.clock.runFor(9000);
  assert.equal(await isOpen(page), true);
  await page.keyboard.press("Escape");
  await panel(page).waitFor({ state: "detached" });
  // Unpinned again: an info closes by itself.
  await notify(page, "OBS", "info", "after");
  await page.clock.runFor(8000);
  await panel(page).waitFor({ state: "detached" });
  await context.close();
});

test("lines: newest first, time, severity colours, text never read as HTML", async () => {
  const { page, context } = await open({
    preflight_check: { result: [{ source: "yt-dlp", severity: "error", message: "yt-dlp not found" }] },
  });
  await emit(page, "dorv-notify", { message: "no severity" });
  await notify(page, "X", "debug", "odd severity");
  const evil = '<img src=x onerror="window.__pwned=1"><b>bold</b>\nsecond line';
  await notify(page, "OBS", "info", evil);
  await panel(page).getByText("Messages (4)").waitFor();
  const lines = await page.$$eval(".line", (els) =>
    els.map((e) => ({
      ts: e.querySelector(".ts").textContent,
      src: e.querySelector(".src").textContent,
      msg: e.querySelector(".msg").textContent,
      sev: e.dataset.severity,
      colour: getComputedStyle(e.querySelector(".src")).color,
    })),
  );
  assert.deepEqual(
    lines.map((l) => [l.src, l.sev, l.msg]),
    [
      ["OBS", "info", evil],
      ["X", "debug", "odd severity"],
      ["", "info", "no severity"],
      ["yt-dlp", "error", "yt-dlp not found"],
    ],
  );
  assert.equal(lines[0].ts, "10:00:01");
  assert.equal(lines[0].colour, "rgb(74, 143, 255)");
  assert.equal(lines[3].colour, "rgb(224, 108, 117)");
  assert.equal(lines[1].colour, "rgb(221, 221, 221)");
  assert.equal(await page.locator(".log img, .log b").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});

test("201 notices keep 200; Clear empties the log and keeps the panel open", async () => {
  const { page, context } = await open();
  await page.evaluate(() => {
    for (let i = 1; i <= 201; i++) window.__fake.emit("dorv-notify", { source: "S", severity: "info", message: "n" + i });
  });
  await panel(page).getByText("Messages (200)").waitFor();
  assert.equal(await page.locator(".line").count(), 200);
  assert.equal(await page.locator(".line .msg").first().textContent(), "n201");
  assert.equal(await page.locator(".line .msg").last().textContent(), "n2");
  const clear = panel(page).getByRole("button", { name: "Clear" });
  await clear.click();
  await panel(page).getByText("No messages yet.").waitFor();
  assert.equal(await clear.isDisabled(), true);
  await panel(page).getByText(/^Messages$/).waitFor();
  await context.close();
});

test("a new line keeps the lines in view unless the log is at its top", async () => {
  const { page, context } = await open({}, { viewport: { width: 900, height: 500 } });
  await page.evaluate(() => {
    for (let i = 1; i <= 60; i++) window.__fake.emit("dorv-notify", { source: "S", severity: "warning", message: "n" + i });
  });
  await panel(page).getByText("Messages (60)").waitFor();
  const log = page.locator(".log");
  await log.evaluate((el) => (el.scrollTop = 300));
  const before = await log.evaluate((el) => ({ top: el.scrollTop, height: el.scrollHeight }));
  await notify(page, "S", "warning", "newest");
  await panel(page).getByText("Messages (61)").waitFor();
  await waitFor(page, (b) => document.querySelector(".log").scrollHeight > b.height, before);
  const afterScroll = await log.evaluate((el) => ({ top: el.scrollTop, height: el.scrollHeight }));
  assert.equal(afterScroll.top, before.top + (afterScroll.height - before.height));

  await log.evaluate((el) => (el.scrollTop = 20));
  await notify(page, "S", "warning", "top one");
  await panel(page).getByText("Messages (62)").waitFor();
  await waitFor(page, () => document.querySelector(".log").scrollTop === 0);
  await context.close();
});

test("copying a selection across two lines gives one text line each", async () => {
  const { page, context } = await open();
  await notify(page, "Download", "error", "older");
  await notify(page, "Proxy", "error", "newer\ntwo lines");
  await panel(page).getByText("Messages (2)").waitFor();
  const copied = await page.evaluate(() => {
    const [first, second] = document.querySelectorAll(".line .msg");
    const range = document.createRange();
    range.setStart(first.firstChild, 2);
    range.setEnd(second.firstChild, 2);
    const sel = document.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    const data = new DataTransfer();
    const ev = new ClipboardEvent("copy", { clipboardData: data, bubbles: true, cancelable: true });
    first.dispatchEvent(ev);
    return { text: data.getData("text/plain"), prevented: ev.defaultPrevented };
  });
  assert.equal(copied.prevented, true);
  assert.equal(copied.text, "10:00:01 Proxy newer\ntwo lines\n10:00:01 Download older");

  // Without a selection in the log, the ordinary copy happens.
  const plain = await page.evaluate(() => {
    document.getSelection().removeAllRanges();
    const ev = new ClipboardEvent("copy", { clipboardData: new DataTransfer(), bubbles: true, cancelable: true });
    document.body.dispatchEvent(ev);
    return ev.defaultPrevented;
  });
  assert.equal(plain, false);
  await context.close();
});
