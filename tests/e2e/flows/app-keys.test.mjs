// The window's own keys, pressed on the display as a keyboard does (the driver's keys reach only
// the page): Ctrl+W closes the window and Ctrl+Q quits, either way ending the program and the
// automation session with it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { repo, startApp, waitForFrame } from "../lib/harness.mjs";

const pressKeys = (keys) => execFileSync("python3", [join(repo, "tests", "e2e", "lib", "press_keys.py"), keys]);

// Whether a program of this session still runs: one started with `--automation` in `home`.
function running(home) {
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      if (!args.includes("--automation")) continue;
      if (readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) return true;
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return false;
}

async function ends(home, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (!running(home)) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

for (const [keys, what] of [
  ["Control_L+w", "Ctrl+W closes the window"],
  ["Control_L+q", "Ctrl+Q quits"],
]) {
  test(`${what}: the program ends, and its automation session with it`, async () => {
    const app = await startApp();
    try {
      await waitForFrame(app.browser);
      assert.equal(running(app.home), true);
      // Ctrl with another letter is the page's: the window stays.
      pressKeys("Control_L+e");
      assert.equal(await ends(app.home, 1000), false);
      pressKeys(keys);
      assert.equal(await ends(app.home, 10_000), true, "the program still runs");
      await assert.rejects(app.browser.execute(() => document.title));
    } finally {
      await app.stop();
    }
  });
}
