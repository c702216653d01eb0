import { defineConfig } from "vitest/config";

// `npm run bench`: the streaming benchmark in Chromium (needs ui/dist).
export default defineConfig({
  test: {
    environment: "node",
    include: ["bench/**/*.bench.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
