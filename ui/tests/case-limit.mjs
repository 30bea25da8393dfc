// Preloaded into every test file's process (`node --import`): each test and each hook gets its own
// 3-minute limit unless it sets one, so that a hang fails that case, not its whole file. (Node's
// --test-timeout limits each file's run as a whole; node 20 has no per-case default.)
import { createRequire, syncBuiltinESMExports } from "node:module";

const limit = 180_000;
const nodeTest = createRequire(import.meta.url)("node:test");

// test(name?, options?, fn?): every form node:test takes.
const limitedTest = (original) =>
  Object.assign(function (name, options, fn) {
    if (typeof name === "function") return original({ timeout: limit }, name);
    if (typeof name === "object" && name !== null) return original({ timeout: limit, ...name }, options);
    if (typeof options === "function") return original(name, { timeout: limit }, options);
    return original(name, { timeout: limit, ...options }, fn);
  }, original);

// before(fn, options?) and the other hooks.
const limitedHook = (original) => (fn, options) => original(fn, { timeout: limit, ...options });

for (const name of ["test", "it"]) nodeTest[name] = limitedTest(nodeTest[name]);
for (const name of ["before", "after", "beforeEach", "afterEach"]) nodeTest[name] = limitedHook(nodeTest[name]);
syncBuiltinESMExports();
