import path from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The overlay test page, built beside the page's own build and never shipped.
const here = path.dirname(fileURLToPath(import.meta.url));
export default defineConfig({
  root: here,
  base: "./",
  publicDir: path.resolve(here, "../../public"),
  plugins: [svelte()],
  build: {
    outDir: path.resolve(here, "../../test-results/overlay-page"),
    emptyOutDir: true,
  },
});
