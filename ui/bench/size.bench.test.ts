/// <reference types="node" />
// Size of the built interface as shipped: each file of ui/dist raw and brotli-compressed
// (quality 11), and the run-time packages. Figures only.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { constants, brotliCompressSync } from "node:zlib";
import { it } from "vitest";

const UI = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const DIST = join(UI, "dist");

function files(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

it("reports the size of ui/dist", () => {
  let raw = 0;
  let brotli = 0;
  const lines = files(DIST).map((path) => {
    const bytes = readFileSync(path);
    const packed = brotliCompressSync(bytes, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11 },
    }).length;
    raw += bytes.length;
    brotli += packed;
    return `  ${relative(DIST, path)}: ${bytes.length} B raw, ${packed} B brotli`;
  });
  const runtime = Object.keys(
    JSON.parse(readFileSync(join(UI, "package.json"), "utf8")).dependencies ?? {},
  );
  console.log(
    [
      ...lines,
      `ui/dist: ${raw} B raw, ${brotli} B brotli (${(brotli / 1024).toFixed(1)} kB)`,
      `run-time packages: ${runtime.join(", ")}`,
    ].join("\n"),
  );
});
