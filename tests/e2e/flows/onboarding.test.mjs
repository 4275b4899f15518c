// A first run: the onboarding finishes into the frame, and the next start goes straight there.
import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { startApp, violations, waitForFrame, waitForPage } from "../lib/harness.mjs";
import { eventually, screenshot } from "../lib/screens.mjs";

test("Start using Kettlebrim saves the state and shows the frame, now and on the next start", async () => {
  const first = await startApp({ onboarded: false });
  try {
    const { browser } = first;
    await waitForPage(browser, '[data-step="Welcome"]', "the Welcome step");
    const next = await browser.$("button=Continue");
    await next.waitForDisplayed({ timeout: 15_000 });
    await eventually(browser, () => browser.$("h1").getText(), "Welcome to Kettlebrim", { what: "the heading" });
    assert.equal(await browser.execute(() => !!document.querySelector("nav")), false);
    await next.click();
    await browser.$('[data-step="Speech"]').waitForDisplayed({ timeout: 5000 });
    await next.click();
    const start = await browser.$("button=Start using Kettlebrim");
    await start.waitForDisplayed({ timeout: 5000 });
    await start.click();
    await waitForFrame(browser);
    const file = join(first.dataDir, "app-state.json");
    await browser.waitUntil(
      async () => {
        try {
          return readFileSync(file, "utf8").length > 0;
        } catch {
          return false;
        }
      },
      { timeout: 5000, timeoutMsg: "app-state.json was never written" },
    );
    assert.equal(readFileSync(file, "utf8"), '{\n  "onboarded": true\n}');
    assert.deepEqual(await violations(browser), []);
  } finally {
    await first.stop({ keepHome: true });
  }
  const second = await startApp({ home: first.home, onboarded: false });
  try {
    const { browser } = second;
    await waitForFrame(browser);
    assert.equal(await browser.execute(() => document.body.textContent.includes("Start using Kettlebrim")), false);
    await screenshot(browser, "frame.png");
    assert.deepEqual(await violations(browser), []);
  } finally {
    await second.stop();
    rmSync(first.home, { recursive: true, force: true });
  }
});
