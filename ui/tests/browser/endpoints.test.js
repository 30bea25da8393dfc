import { test } from "node:test";
import assert from "node:assert/strict";
import { waitFor } from "./harness.js";
import { useOverlayPage, sentOf } from "./overlay-page.js";

const open = useOverlayPage();

const STORED = [
  { id: "e1", name: "Companion", url: "http://10.0.0.5:28001/api/location/1/0/1/press", body: "", filter: "video_only" },
  { id: "e2", name: "  ", url: "panel-7", body: '{"a": 1}', filter: "audio_only" },
];
const saves = async (page) => (await sentOf(page, ["update_endpoints"])).map(([, a]) => a.endpoints);
const heads = (page) => page.locator(".entry .head");
const ready = (page) => page.getByRole("button", { name: "+ Add endpoint" }).and(page.locator(":enabled")).waitFor();

test("a new endpoint is titled and saved once with a fresh id, empty texts and filter both", async () => {
  const { page, context, errors } = await open("endpoints", { get_endpoints: { result: [] } });
  await ready(page);
  await page.getByText("No endpoints yet. Click + Add endpoint to create one.").waitFor();
  await page.getByRole("button", { name: "+ Add endpoint" }).click();
  assert.equal(await heads(page).first().locator(".title").textContent(), "New endpoint");
  assert.equal(await heads(page).first().getAttribute("aria-expanded"), "true");
  await page.clock.runFor(599);
  assert.equal((await saves(page)).length, 0);
  await page.clock.runFor(1);
  await waitFor(page, () => window.__fake.count("update_endpoints") === 1);
  const [[ep]] = await saves(page);
  assert.match(ep.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual({ ...ep, id: "" }, { id: "", name: "", url: "", body: "", filter: "both" });
  await page.locator("footer").getByText("Saved").waitFor();

  // Typing a 20-character URL: one save, 600 ms after the last key.
  await page.getByPlaceholder("http://192.168.1.50:28001/api/location/3/0/1/press").click();
  await page.keyboard.type("http://10.1.1.1/abcd");
  assert.equal(await heads(page).first().locator(".title").textContent(), "http://10.1.1.1/abcd");
  await page.clock.runFor(600);
  await waitFor(page, () => window.__fake.count("update_endpoints") === 2);
  await page.clock.runFor(2000);
  assert.equal((await saves(page)).length, 2);
  assert.equal((await saves(page))[1][0].url, "http://10.1.1.1/abcd");
  assert.deepEqual(errors, []);
  await context.close();
});

test("titles, the invalid-JSON mark (saved all the same), folding saves nothing", async () => {
  const { page, context } = await open("endpoints", { get_endpoints: { result: STORED } });
  await ready(page);
  assert.deepEqual(await heads(page).locator(".title").allTextContents(), ["Companion", "panel-7"]);
  assert.deepEqual(await heads(page).locator(".filter").allTextContents(), ["Video only", "Audio only"]);
  assert.equal(await page.locator(".entry textarea").count(), 0);

  await heads(page).nth(1).click();
  await heads(page).nth(1).click();
  await heads(page).nth(1).click();
  await page.clock.runFor(1000);
  assert.equal((await saves(page)).length, 0);

  const body = page.locator(".entry").nth(1).locator("textarea");
  const bodies = [
    ["{", true],
    ["   ", false],
    ['{"unique_id": "{{CLIP_NAME}}"}', false],
    ['{"a": }', true],
  ];
  for (const [text, invalid] of bodies) {
    await body.fill(text);
    assert.equal(await page.locator('[data-tip*="Invalid JSON body"]').count(), invalid ? 1 : 0, text);
    assert.equal(await page.locator(".json-error").count(), invalid ? 1 : 0, text);
    if (invalid) assert.match(await page.locator(".json-error").textContent(), /^Invalid JSON: \S/);
  }
  await page.clock.runFor(600);
  await waitFor(page, () => window.__fake.count("update_endpoints") === 1);
  assert.deepEqual((await saves(page))[0], [STORED[0], { ...STORED[1], body: '{"a": }' }]);
  await context.close();
});

test("the filter switch cycles both, video only, audio only; remove leaves the empty box and saves []", async () => {
  const { page, context } = await open("endpoints", { get_endpoints: { result: [STORED[0]] } });
  await ready(page);
  await heads(page).first().click();
  const sw = page.getByRole("button", { name: "Filter" });
  const seen = [];
  for (let i = 0; i < 3; i++) {
    await sw.click();
    seen.push([await page.locator(".fires b").textContent(), await sw.getAttribute("data-pos")]);
  }
  assert.deepEqual(seen, [
    ["Audio only", "2"],
    ["Both", "0"],
    ["Video only", "1"],
  ]);
  await page.clock.runFor(600);
  await waitFor(page, () => window.__fake.count("update_endpoints") === 1);
  assert.equal((await saves(page))[0][0].filter, "video_only");

  await page.getByRole("button", { name: "Remove" }).click();
  await page.getByText("No endpoints yet.").waitFor();
  await page.clock.runFor(600);
  await waitFor(page, () => window.__fake.count("update_endpoints") === 2);
  assert.deepEqual((await saves(page))[1], []);
  await context.close();
});

test("a failed load keeps the editor read-only and never saves; a failed save shows until the next one", async () => {
  const failed = await open("endpoints", { get_endpoints: { error: "reading state: boom" } });
  await failed.page.locator("footer").getByText("reading state: boom").waitFor();
  assert.equal(await failed.page.getByRole("button", { name: "+ Add endpoint" }).isDisabled(), true);
  await failed.page.clock.runFor(2000);
  assert.equal((await saves(failed.page)).length, 0);
  await failed.context.close();

  const { page, context } = await open("endpoints", {
    get_endpoints: { result: [STORED[0]] },
    update_endpoints: { error: "writing state: disk full" },
  });
  await ready(page);
  await page.getByRole("button", { name: "+ Add endpoint" }).click();
  await page.clock.runFor(600);
  await page.locator("footer").getByText("writing state: disk full").waitFor();
  assert.equal(await page.locator(".entry").count(), 2);
  await page.evaluate(() => {
    window.__fake.set("update_endpoints", { result: null });
    window.__fake.gate("update_endpoints");
  });
  await page.locator(".entry").nth(1).getByPlaceholder("e.g. Companion page 3").fill("Deck");
  await page.clock.runFor(600);
  await page.locator("footer").getByText("Saving...").waitFor();
  await page.evaluate(() => window.__fake.release("update_endpoints"));
  await page.locator("footer").getByText("Saved").waitFor();
  await page.keyboard.press("Escape");
  await waitFor(page, () => window.__host.closed === 1);
  await context.close();
});
