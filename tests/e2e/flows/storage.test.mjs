// Web storage outlives the run; a caption font chosen earlier whose file is gone since is
// dropped at start.
import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { test } from "node:test";
import { pageState, startApp, waitForFrame } from "../lib/harness.mjs";

test("local storage persists between runs, without a vanished caption font", async () => {
  const first = await startApp();
  try {
    await waitForFrame(first.browser);
    await first.browser.execute(() => {
      localStorage.setItem("kb-e2e-probe", "kept");
      localStorage.setItem("captionFont", "Inter");
    });
  } finally {
    await first.stop({ keepHome: true });
  }
  const second = await startApp({ home: first.home });
  try {
    await waitForFrame(second.browser);
    const stored = await second.browser.execute(() => [
      localStorage.getItem("kb-e2e-probe"),
      localStorage.getItem("captionFont"),
    ]);
    assert.deepEqual(stored, ["kept", null]);
    assert.equal((await pageState(second.browser)).app.font, null);
  } finally {
    await second.stop();
    rmSync(first.home, { recursive: true, force: true });
  }
});
