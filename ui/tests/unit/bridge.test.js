import { test } from "node:test";
import assert from "node:assert/strict";
import { invoke, listen, getAppVersion } from "../../src/lib/bridge.js";

function fakeNative(answer = () => null) {
  const calls = [];
  const callbacks = new Map();
  let next = 10;
  globalThis.window = {
    __RUZE__: {
      invoke(cmd, args) {
        calls.push([cmd, args]);
        const a = answer(cmd, args);
        return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a);
      },
      transformCallback(fn) {
        callbacks.set(++next, fn);
        return next;
      },
      unregisterCallback(id) {
        callbacks.delete(id);
      },
    },
  };
  return { calls, callbacks };
}

test("invoke sends an empty object for absent arguments and passes errors through", async () => {
  const { calls } = fakeNative((cmd) => (cmd === "bad" ? new Error("Command bad not found") : 7));
  assert.equal(await invoke("get_full_state"), 7);
  await assert.rejects(invoke("bad", { a: 1 }), (e) => e === "Command bad not found");
  assert.deepEqual(calls, [["get_full_state", {}], ["bad", { a: 1 }]]);
  delete globalThis.window;
  await assert.rejects(invoke("x"));
});

test("listen registers a callback, and its unsubscribe removes it and unlistens", async () => {
  const { calls, callbacks } = fakeNative((cmd) => (cmd === "plugin:event|listen" ? 42 : null));
  const seen = [];
  const unlisten = await listen("media-updated", (ev) => seen.push(ev));
  const [[cmd, args]] = calls;
  assert.equal(cmd, "plugin:event|listen");
  assert.deepEqual(args, { event: "media-updated", target: { kind: "Any" }, handler: args.handler });
  const fn = callbacks.get(args.handler);
  fn({ event: "media-updated", id: 42, payload: "abc" });
  fn(JSON.stringify({ event: "media-updated", id: 42, payload: "" }));
  assert.deepEqual(seen.map((e) => e.payload), ["abc", ""]);
  await unlisten();
  assert.equal(callbacks.size, 0);
  assert.deepEqual(calls[1], ["plugin:event|unlisten", { event: "media-updated", eventId: 42 }]);
  delete globalThis.window;
});

test("a refused listen forgets its callback; the version comes from the app plugin", async () => {
  const { calls, callbacks } = fakeNative((cmd) =>
    cmd === "plugin:event|listen" ? new Error("plugin event not found") : "0.1.0",
  );
  await assert.rejects(listen("x", () => {}));
  assert.equal(callbacks.size, 0);
  assert.equal(await getAppVersion(), "0.1.0");
  assert.deepEqual(calls.at(-1), ["plugin:app|version", {}]);
  delete globalThis.window;
});
