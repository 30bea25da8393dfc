import { test } from "node:test";
import assert from "node:assert/strict";
import { writable, get } from "svelte/store";
import { createMessageLog, copyText, MAX_MESSAGES } from "../../src/lib/messages.js";
import { fakeTimers } from "./fake-timers.js";

function setup() {
  const messages = writable([]);
  const open = writable(false);
  const timers = fakeTimers();
  const log = createMessageLog({ messages, open, timers, now: () => new Date(2024, 0, 1, 9, 5, 7) });
  return { messages, open, timers, log };
}

test("an info notice opens the panel and it closes 8 s later", () => {
  const { open, timers, log } = setup();
  log.pushMessage({ source: "OBS", severity: "info", message: "hello" });
  assert.equal(get(open), true);
  timers.advance(7999);
  assert.equal(get(open), true);
  timers.advance(1);
  assert.equal(get(open), false);
});

test("a warning after an info keeps the panel open until closed", () => {
  const { open, timers, log } = setup();
  log.pushMessage({ source: "a", severity: "info", message: "1" });
  timers.advance(3000);
  log.pushMessage({ source: "b", severity: "warning", message: "2" });
  timers.advance(60000);
  assert.equal(get(open), true);
  log.closeMessages();
  assert.equal(get(open), false);
  // Sticky is gone after closing: the next info closes by itself again.
  log.pushMessage({ source: "c", severity: "info", message: "3" });
  timers.advance(8000);
  assert.equal(get(open), false);
});

test("an error is sticky; sticky clears when the panel was closed before the next notice", () => {
  const { open, timers, log } = setup();
  log.pushMessage({ severity: "error", message: "x" });
  timers.advance(9000);
  assert.equal(get(open), true);
  log.toggleMessages(); // closes
  assert.equal(get(open), false);
  log.pushMessage({ severity: "info", message: "y" });
  timers.advance(8000);
  assert.equal(get(open), false);
});

test("a pinned panel ignores auto-close; toggling again closes and unpins", () => {
  const { open, timers, log } = setup();
  log.toggleMessages();
  assert.equal(get(open), true);
  assert.equal(log.pinned, true);
  log.pushMessage({ severity: "info", message: "x" });
  timers.advance(20000);
  assert.equal(get(open), true);
  log.toggleMessages();
  assert.equal(get(open), false);
  assert.equal(log.pinned, false);
});

test("toggling open cancels a running auto-close", () => {
  const { open, timers, log } = setup();
  log.pushMessage({ severity: "info", message: "x" });
  timers.advance(4000);
  log.toggleMessages(); // open -> closes it (it was open)
  log.toggleMessages(); // opens pinned
  timers.advance(10000);
  assert.equal(get(open), true);
});

test("entries: ids count up, defaults for missing fields, fresh for 1200 ms", () => {
  const { messages, timers, log } = setup();
  log.pushMessage({ message: "no severity" });
  log.pushMessage({ source: "S", severity: "", message: "empty severity" });
  log.pushMessage({ source: "S", severity: "debug", message: "other" });
  const list = get(messages);
  assert.deepEqual(
    list.map((m) => [m.id, m.source, m.severity, m.message, m.fresh]),
    [
      [1, "", "info", "no severity", true],
      [2, "S", "info", "empty severity", true],
      [3, "S", "debug", "other", true],
    ],
  );
  timers.advance(1200);
  assert.ok(get(messages).every((m) => !m.fresh));
});

test("the log keeps the last 200 entries; clear empties it and leaves the panel", () => {
  const { messages, open, log } = setup();
  for (let i = 1; i <= MAX_MESSAGES + 1; i++) log.pushMessage({ message: "m" + i });
  const list = get(messages);
  assert.equal(list.length, 200);
  assert.equal(list[0].message, "m2");
  assert.equal(list[199].id, 201);
  log.clearMessages();
  assert.equal(get(messages).length, 0);
  assert.equal(get(open), true);
  // Ids keep counting after a clear.
  log.pushMessage({ message: "after" });
  assert.equal(get(messages)[0].id, 202);
});

test("copy text joins trimmed non-empty parts by spaces and lines by line breaks", () => {
  assert.equal(
    copyText([
      ["09:05:07", " Download ", "failed\nbadly "],
      ["09:05:06", "", "plain"],
    ]),
    "09:05:07 Download failed\nbadly\n09:05:06 plain",
  );
});

test("a notice logged without the panel neither opens it nor keeps it open", () => {
  const { messages, open, timers, log } = setup();
  log.pushMessage({ source: "View", severity: "info", message: "No clip on air" }, { panel: false });
  assert.equal(get(open), false);
  assert.equal(get(messages).length, 1);
  // An info notice opened by itself still closes on time with a quiet one in between.
  log.pushMessage({ severity: "info", message: "job done" });
  timers.advance(4000);
  log.pushMessage({ severity: "info", message: "refused key" }, { panel: false });
  timers.advance(4000);
  assert.equal(get(open), false);
});
