// Web storage outlives the run: the interface keeps its caption font in local storage.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { test } from "node:test";
import { startApp, waitForFrame } from "../lib/harness.mjs";

test("local storage persists between runs", async () => {
  const first = await startApp();
  try {
    await waitForFrame(first.browser);
    await first.browser.execute(() => localStorage.setItem("captionFont", "Inter"));
  } finally {
    await first.stop({ keepHome: true });
  }
  const second = await startApp({ home: first.home });
  try {
    await waitForFrame(second.browser);
    assert.equal(await second.browser.execute(() => localStorage.getItem("captionFont")), "Inter");
  } finally {
    await second.stop();
    rmSync(first.home, { recursive: true, force: true });
  }
});
