// Interface benchmarks on the real window: each scenario is a module in bench/ui/ exporting
// `async function run(ctx)`; names given on the command line pick some of them. The size of
// the built script modules is always reported. Run under a display (bench/run-ui-bench
// starts Xvfb).
import { readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { gzipSync } from "node:zlib";
import { repo } from "../tests/e2e/lib/harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;
const ctx = { repo, median, ms };

const wanted = process.argv.slice(2);
const scenarios = readdirSync(join(here, "ui"))
  .filter((f) => f.endsWith(".mjs"))
  .map((f) => f.slice(0, -4))
  .filter((name) => wanted.length === 0 || wanted.includes(name))
  .sort();
for (const name of scenarios) {
  console.log(`== ${name}`);
  const { run } = await import(pathToFileURL(join(here, "ui", `${name}.mjs`)).href);
  await run(ctx);
}

// The script modules as the program embeds them.
const assets = join(repo, "build", "web-dist", "assets");
const scripts = readdirSync(assets).filter((f) => f.endsWith(".js"));
const bytes = scripts.reduce((n, f) => n + statSync(join(assets, f)).size, 0);
const gz = scripts.reduce((n, f) => n + gzipSync(readFileSync(join(assets, f)), { level: 9 }).length, 0);
console.log(`script modules: ${bytes} bytes (${gz} gzip -9) in ${scripts.length} files`);
