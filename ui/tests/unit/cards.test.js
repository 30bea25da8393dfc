import { test } from "node:test";
import assert from "node:assert/strict";
import { createCardGestures, LONG_PRESS_MS } from "../../src/lib/cards.js";
import { fakeTimers } from "./fake-timers.js";

// A card's gestures over a fake clock; events carry their own time stamps, as the page's do.
function setup() {
  const timers = fakeTimers();
  const seen = [];
  let caught = 0;
  const g = createCardGestures({
    read: () => ({ id: "c", item: { id: "c" }, instant: false, isActive: false, duration: null }),
    onPlay: (id) => seen.push(["play", id]),
    onContextMenu: (item) => seen.push(["menu", item.id]),
    onCancelMenu: (item) => seen.push(["unmenu", item.id]),
    onScrub: () => {},
    onVolume: () => {},
    catchNextClick: () => {
      caught++;
      return () => caught--;
    },
    timers,
  });
  const press = (t) => g.down({ button: 0, clientX: 5, clientY: 5, timeStamp: t }, {});
  const release = (t, clickOnCard = true) => {
    g.up({ timeStamp: t });
    // The click that follows the release, unless the click catcher takes it or it lands elsewhere.
    if (caught === 0 && clickOnCard) g.click();
  };
  return { timers, seen, press, release, caught: () => caught };
}

test("a press is judged by its events' times: a release that reaches the page late is still a click", () => {
  const cases = [
    // [held by the events' stamps, the page's clock when the release arrives, what happens]
    // [held by the events' stamps, the page's clock when the release arrives, what happens,
    //  whether the click reaches the card (a late one lands on the menu's catcher)]
    [120, 120, [["play", "c"]]],
    [120, 900, [["menu", "c"], ["unmenu", "c"], ["play", "c"]]],
    [120, 900, [["menu", "c"], ["unmenu", "c"], ["play", "c"]], false],
    [LONG_PRESS_MS + 40, LONG_PRESS_MS + 40, [["menu", "c"]]],
    [LONG_PRESS_MS + 40, 3000, [["menu", "c"]]],
  ];
  for (const [held, arrives, want, clickOnCard = true] of cases) {
    const t = setup();
    t.press(1000);
    t.timers.advance(arrives);
    t.release(1000 + held, clickOnCard);
    assert.deepEqual(t.seen, want, `held ${held} ms, arriving at ${arrives} ms, click on the card ${clickOnCard}`);
    assert.equal(t.caught(), want.length === 1 && want[0][0] === "menu" ? 1 : 0);
  }
});
