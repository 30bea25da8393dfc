// `npm test`: builds the page, then runs the unit tests and the page tests in
// Chromium with node's test runner.
import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const run = (cmd, args) => {
  const r = spawnSync(cmd, args, { cwd: ui, stdio: "inherit" });
  if (r.status !== 0) process.exit(r.status ?? 1);
};
const vite = path.join(ui, "node_modules/vite/bin/vite.js");
run(process.execPath, [vite, "build", "--logLevel", "warn"]);
// The overlays' own test page (tests/overlays), built outside dist/.
run(process.execPath, [vite, "build", "--config", "tests/overlays/vite.config.js", "--logLevel", "warn"]);
// Each test gets 3 minutes, so that a hang fails its test rather than stalling the run.
run(process.execPath, ["--test", "--test-reporter=spec", "--test-timeout=180000", "tests/unit/", "tests/browser/"]);
