// Interface benchmarks on the real window. Each scenario is a module in bench/ui/ exporting
// `run(ctx)`; KB_BENCH_SCENARIOS (comma-separated names) picks some. The built script size is
// always reported. Run under a display (bench/run-ui-bench starts Xvfb).
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { repo, startApp, waitForFrame } from "../tests/e2e/lib/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const percentile = (xs, p) =>
  [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil((p / 100) * xs.length) - 1)];
const ms = (x) => `${x.toFixed(1)} ms`;
const ctx = { repo, startApp, waitForFrame, median, percentile, ms, runs: Number(process.env.KB_BENCH_RUNS ?? 5) };

const wanted = process.env.KB_BENCH_SCENARIOS?.split(",").filter(Boolean);
const scenarios = readdirSync(join(here, "ui"))
  .filter((f) => f.endsWith(".mjs"))
  .map((f) => f.slice(0, -4))
  .filter((name) => !wanted || wanted.includes(name))
  .sort();
for (const name of scenarios) {
  console.log(`== ${name}`);
  const { run } = await import(join(here, "ui", `${name}.mjs`));
  await run(ctx);
}

// The script modules as the program embeds them.
const assets = join(repo, "build", "web-dist", "assets");
const scripts = readdirSync(assets).filter((f) => f.endsWith(".js"));
const bytes = scripts.reduce((n, f) => n + statSync(join(assets, f)).size, 0);
const gz = scripts.reduce((n, f) => n + gzipSync(readFileSync(join(assets, f)), { level: 9 }).length, 0);
console.log(`script modules: ${bytes} bytes (${gz} gzip -9) in ${scripts.length} files`);
