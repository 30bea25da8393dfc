// `npm test`: builds the page, then runs the unit tests and the page tests in
// Chromium, then the page's main flows in WebKitGTK (the application's engine)
// on an X server of the tests' own, all with node's test runner.
import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { webkitAvailable } from "./webkit/webkit.js";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const run = (cmd, args) => {
  const r = spawnSync(cmd, args, { cwd: ui, stdio: "inherit" });
  if (r.status !== 0) process.exit(r.status ?? 1);
};
const vite = path.join(ui, "node_modules/vite/bin/vite.js");
run(process.execPath, [vite, "build", "--logLevel", "warn"]);
// The overlays' own test page (tests/overlays), built outside dist/.
run(process.execPath, [vite, "build", "--config", "tests/overlays/vite.config.js", "--logLevel", "warn"]);
// Each test case gets 3 minutes (tests/case-limit.mjs), so that a hang fails that case rather than
// stalling the run; a file as a whole takes as long as its cases do.
const testRun = ["--import", "./tests/case-limit.mjs", "--test", "--test-reporter=spec"];
run(process.execPath, [...testRun, "tests/unit/", "tests/browser/"]);
if (!webkitAvailable()) {
  console.error("WebKitGTK's WebKitWebDriver, MiniBrowser or Xvfb is missing: run scripts/install-deps.sh");
  process.exit(1);
}
run(process.execPath, [...testRun, "tests/webkit/"]);
