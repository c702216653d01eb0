import { defineConfig } from "vitest/config";

// Page tests drive the built interface in Chromium; one browser per file, files one at a time.
export default defineConfig({
  test: {
    environment: "node",
    include: ["page/**/*.page.test.ts"],
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
