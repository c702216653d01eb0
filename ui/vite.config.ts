import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// One script and one style sheet under /assets/, no inlined assets: the shell serves every file
// from the executable under a strict Content-Security-Policy.
export default defineConfig({
  plugins: [preact()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.{ts,tsx}"],
    // Dates and numbers as the tests expect them, whatever the machine's zone.
    env: { TZ: "UTC" },
  },
});
