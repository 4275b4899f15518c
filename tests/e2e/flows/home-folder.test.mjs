// What one run of the window leaves in a fresh home folder: the web view keeps the page's data
// in the data folder and its cache in the cache folder, nowhere else; the page's choices
// survive the next start; and what an earlier version let the web view keep in its default
// folder is moved in once.
import assert from "node:assert/strict";
import { existsSync, lstatSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { clip, makeVideo, placeholderModel, seedClips, seedTranscript } from "../lib/fixtures.mjs";
import { BUNDLE_ID, ipc, pageState, startApp, waitForFrame, waitForPage } from "../lib/harness.mjs";
import { eventually, settled } from "../lib/screens.mjs";

const FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Oblique.ttf";
const DATA = join(".local", "share", BUNDLE_ID);
const CACHE = join(".cache", BUNDLE_ID);
// What the desktop's own services may write for any program: the settings store, the
// accessibility bus, the keyring, and the font and media frameworks' caches.
const DESKTOP = [".cache/dconf", ".cache/at-spi", ".local/share/keyrings", ".cache/fontconfig", ".cache/gstreamer-1.0"];

// Every entry under `home` that lies outside the data folder, the cache folder and the
// desktop's own folders (the folders leading to those are not counted).
function strays(home) {
  const kept = [DATA, CACHE, ...DESKTOP];
  const out = [];
  const walk = (rel) => {
    for (const name of readdirSync(join(home, rel)).sort()) {
      const path = rel ? join(rel, name) : name;
      if (kept.includes(path)) continue;
      if (kept.some((k) => k.startsWith(path + "/")) && lstatSync(join(home, path)).isDirectory()) walk(path);
      else out.push(path);
    }
  };
  walk("");
  return out;
}

// The web view writes local storage to disk a moment after the page sets it: waits until some
// file of `folder` holds the value (stored as UTF-16).
async function untilStored(browser, folder, value) {
  const needle = Buffer.from(value, "utf16le");
  const holds = (dir) =>
    readdirSync(dir, { withFileTypes: true }).some((e) =>
      e.isDirectory() ? holds(join(dir, e.name)) : readFileSync(join(dir, e.name)).includes(needle),
    );
  await browser.waitUntil(() => existsSync(folder) && holds(folder), {
    timeout: 15_000,
    timeoutMsg: `${value} never reached ${folder}`,
  });
}

test("one run through the onboarding and a caption-font choice writes nothing outside the data and cache folders", async () => {
  const home = mkdtempSync(join(tmpdir(), "kb-e2e-"));
  // The source video lies outside the home folder, as a user's video may.
  const sources = mkdtempSync(join(tmpdir(), "kb-e2e-src-"));
  const dataDir = join(home, DATA);
  const video = makeVideo(join(sources, "talk.mp4"));
  seedTranscript(dataDir, video);
  seedClips(dataDir, video, [clip("clip-01", 10, 13, { title: "The garage" })]);
  placeholderModel(dataDir);
  const first = await startApp({ home, onboarded: false });
  try {
    const { browser } = first;
    await waitForPage(browser, '[data-step="Welcome"]', "the Welcome step");
    const next = await browser.$("button=Continue");
    await next.waitForDisplayed({ timeout: 15_000 });
    await next.click();
    await browser.$('[data-step="Speech"]').waitForDisplayed({ timeout: 5000 });
    await next.click();
    const start = await browser.$("button=Start using Kettlebrim");
    await start.waitForDisplayed({ timeout: 5000 });
    await start.click();
    await waitForFrame(browser);

    await browser.execute((path) => void window.__KB_TEST__.startAnalysis(path), video);
    await browser.waitUntil(async () => (await browser.$$("[data-clip]").length) === 1, {
      timeout: 60_000,
      timeoutMsg: "the results never showed the clip",
    });
    await settled(browser);
    await (await browser.$("button=Bold Pop")).click();
    await browser.$('[role="dialog"][aria-label="Captions"]').waitForDisplayed({ timeout: 5000 });
    await ipc(browser, "automation.queue_dialog_answer", { path: FONT });
    await (await browser.$("button=+ Add font…")).click();
    await eventually(browser, async () => (await browser.$('.chip[aria-pressed="true"]')).getText(), "DejaVu Sans", {
      what: "the chosen chip",
    });
    assert.equal(await browser.execute(() => localStorage.getItem("captionFont")), "DejaVu Sans");
    await untilStored(browser, join(dataDir, "webview"), "DejaVu Sans");
  } finally {
    await first.stop({ keepHome: true });
  }
  try {
    assert.deepEqual(strays(home), []);
    assert.ok(readdirSync(join(dataDir, "webview")).length > 0, "the web view's data is in the data folder");

    const second = await startApp({ home });
    try {
      await waitForFrame(second.browser);
      await eventually(second.browser, async () => (await pageState(second.browser)).app.font, "DejaVu Sans", {
        what: "the caption font after a restart",
      });
    } finally {
      await second.stop({ keepHome: true });
    }
    assert.deepEqual(strays(home), []);
  } finally {
    rmSync(home, { recursive: true, force: true });
    rmSync(sources, { recursive: true, force: true });
  }
});

test("what the web view kept in its default folder is moved into the data folder once", async () => {
  const first = await startApp();
  const { home, dataDir } = first;
  const earlier = join(home, ".local", "share", "kettlebrim");
  try {
    await waitForFrame(first.browser);
    await first.browser.execute(() => localStorage.setItem("kb-e2e-probe", "kept"));
    await untilStored(first.browser, join(dataDir, "webview"), "kept");
  } finally {
    await first.stop({ keepHome: true });
  }
  try {
    // The layout an earlier version left: the same data, in the web view's default folder.
    renameSync(join(dataDir, "webview"), earlier);
    const second = await startApp({ home });
    try {
      await waitForFrame(second.browser);
      assert.equal(await second.browser.execute(() => localStorage.getItem("kb-e2e-probe")), "kept");
    } finally {
      await second.stop({ keepHome: true });
    }
    assert.equal(existsSync(earlier), false, "the default folder was moved, not copied");
    assert.ok(existsSync(join(dataDir, "webview")));
    assert.deepEqual(strays(home), []);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
