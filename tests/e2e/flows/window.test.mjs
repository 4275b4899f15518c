// The window as a whole: one band at the top (the header bar; the page draws no strip of its
// own under it, and the update pill gets a row only while it is offered), pictured with the
// X screen itself, and a toast centred in the window.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startUpdateServer } from "../fakes/update-server.mjs";
import { releaseCopy, startApp, violations, waitForFrame } from "../lib/harness.mjs";
import { eventually, screenshotScreen, settled } from "../lib/screens.mjs";

let app;
let browser;
let updates;
// Only a copy unpacked from a release is offered an update.
const release = mkdtempSync(join(tmpdir(), "kb-e2e-window-"));

before(async () => {
  updates = await startUpdateServer({ status: 200 });
  app = await startApp({ env: { KETTLEBRIM_UPDATE_ORIGIN: updates.url }, program: releaseCopy(release) });
  browser = app.browser;
  await waitForFrame(browser);
});

after(async () => {
  await app?.stop();
  await updates?.close();
  rmSync(release, { recursive: true, force: true });
});

// Where the page's own top lies: the strips meant for moving the window, the top strip, and
// the tops of the sidebar's wordmark and of the screen.
const top = () =>
  browser.execute(() => ({
    dragRegions: document.querySelectorAll("[data-drag-region]").length,
    strip: document.querySelector(".top-strip")?.getBoundingClientRect().height ?? 0,
    wordmark: Math.round(document.querySelector(".wordmark").getBoundingClientRect().top),
    screen: Math.round(document.querySelector(".screen").getBoundingClientRect().top),
  }));

test("the header bar is the one band at the top: the page starts right under it", async () => {
  await settled(browser);
  const seen = await top();
  assert.deepEqual([seen.dragRegions, seen.strip, seen.screen], [0, 0, 0], JSON.stringify(seen));
  assert.ok(seen.wordmark <= 20, `the wordmark starts ${seen.wordmark} px down`);
  const file = screenshotScreen("window.png");
  assert.ok(statSync(file).size > 10_000);
});

test("an offered update gets a row of its own with the pill, in sight", async () => {
  await browser.executeAsync((done) => window.__KB_TEST__.checkForUpdate().then(done));
  const pill = browser.$("button.update-pill");
  await eventually(browser, () => pill.getText(), "Update to 0.1.2", { what: "the pill" });
  const box = await browser.execute(() => {
    const r = document.querySelector(".update-pill").getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, right: r.right, width: window.innerWidth };
  });
  assert.ok(box.top >= 0 && box.bottom <= 48 && box.right <= box.width, JSON.stringify(box));
  await settled(browser);
  screenshotScreen("window-update.png");
});

test("a toast stands centred in the window", async () => {
  await browser.execute(() =>
    window.__kbEvent("shell://drag-drop", { type: "drop", paths: ["/nowhere/notes.txt"], position: { x: 40, y: 40 } }),
  );
  await eventually(browser, () => browser.$(".toast").getText(), "Drop an MP4, MOV, MKV or WEBM video.", {
    what: "the toast",
  });
  await settled(browser);
  const { centre, middle } = await browser.execute(() => {
    const r = document.querySelector(".toast").getBoundingClientRect();
    return { centre: (r.left + r.right) / 2, middle: window.innerWidth / 2 };
  });
  assert.ok(Math.abs(centre - middle) <= 2, `the toast's centre is at ${centre}, the window's at ${middle}`);
  screenshotScreen("window-toast.png");
  assert.deepEqual(await violations(browser), []);
});
