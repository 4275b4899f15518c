// The clip editor on a seeded project: the live preview playing from the media server, the
// bracket keys, a dragged end saved to disk and shown on the card, the trim handles moved by
// the keyboard, and a source the web view cannot decode (AV1 in MP4, from FFmpeg's libsvtav1)
// played through its proxy.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Key } from "webdriverio";
import { clip, makeVideo, placeholderModel, projectDirFor, seedClips, seedTranscript } from "../lib/fixtures.mjs";
import { BUNDLE_ID, artifacts, pageState, startApp, violations, waitForFrame } from "../lib/harness.mjs";
import { eventually, screenshot } from "../lib/screens.mjs";

let app;
let browser;
let home;
let dataDir;
let projectDir;

before(async () => {
  home = mkdtempSync(join(tmpdir(), "kb-e2e-"));
  dataDir = join(home, ".local", "share", BUNDLE_ID);
  const video = makeVideo(join(home, "talk.mp4"));
  seedTranscript(dataDir, video);
  projectDir = seedClips(dataDir, video, [clip("clip-01", 20, 40, { title: "The garage" })]);
  placeholderModel(dataDir);
  app = await startApp({ home });
  browser = app.browser;
  await waitForFrame(browser);
  mkdirSync(artifacts, { recursive: true });
  await analyse(video);
});

after(async () => {
  await app?.stop();
});

// Straight to the results of a seeded video, as the Home screen would start its analysis.
async function analyse(video) {
  await browser.execute((path) => void window.__KB_TEST__.startAnalysis(path), video);
  await browser.waitUntil(
    async () => {
      const s = (await pageState(browser)).app;
      return s.view === "results" && s.analysis?.input === video;
    },
    { timeout: 60_000, timeoutMsg: `the results of ${video} never showed` },
  );
}

const card = () => browser.$('[data-clip="clip-01"]');
// The card as the results screen shows it, once it has faded in.
const cardShows = (pattern) => eventually(browser, () => card().getText(), pattern, { what: "the card" });

// Screens cross-fade: the leaving one may still lie over a control for a moment.
async function press(element) {
  await element.waitForClickable({ timeout: 5000 });
  await element.click();
}
const rangeText = () => browser.execute(() => document.querySelector(".range-text")?.textContent ?? null);
// The page renders a key's effect a moment after the key.
async function rangeIs(expected) {
  await browser.waitUntil(async () => (await rangeText()) === expected, { timeout: 3000 }).catch(() => {});
  assert.equal(await rangeText(), expected);
}
const settle = () => new Promise((r) => setTimeout(r, 300));
const badge = () => browser.execute(() => document.querySelector(".preview-badge")?.textContent ?? null);
const editorOpen = async () => (await pageState(browser)).app.view === "editor";
// The preview's plan has come for the current range. The native side builds plans one after
// another on the worker that also answers the next editor's words: a flow leaves the editor
// only once its plan is in.
const planIn = () =>
  eventually(browser, badge, (text) => text !== "Updating" && text !== "Loading preview", {
    timeout: 60_000,
    what: "the preview badge",
  });

async function openEditor() {
  // The screen leaving fades out above the one coming: a click may land on it.
  await browser.waitUntil(
    async () => {
      const trim = await (await card()).$("button=Trim and preview");
      if (await trim.isClickable()) await trim.click();
      return editorOpen();
    },
    { timeout: 15_000, interval: 500, timeoutMsg: "the editor never opened" },
  );
  await browser.waitUntil(
    () => browser.execute(() => document.querySelectorAll(".transcript-range .word").length > 0),
    {
      timeout: 10_000,
      timeoutMsg: "the transcript words never showed",
    },
  );
}

const video = () =>
  browser.execute(() => {
    const v = document.querySelector(".clip-preview video");
    return v && { src: v.currentSrc, paused: v.paused, time: v.currentTime, width: v.videoWidth, ready: v.readyState };
  });

async function playsFor(seconds, what) {
  await press(browser.$("button=Play"));
  await browser
    .waitUntil(
      async () => {
        const v = await video();
        return v && !v.paused && v.time > 20 + seconds && v.width > 0;
      },
      { timeout: 20_000 },
    )
    .catch(async () => assert.fail(`${what} never played: ${JSON.stringify(await video())}, badge ${await badge()}`));
}

test("Trim and preview shows the words, leaves Loading preview and plays from the media server", async () => {
  await openEditor();
  const inside = await browser.execute(() =>
    [...document.querySelectorAll(".transcript-range .word.in")].map((w) => w.textContent).join(" "),
  );
  assert.ok(inside.length > 0, "no word is highlighted inside the clip");
  await browser.waitUntil(async () => (await badge()) !== "Loading preview", {
    timeout: 30_000,
    timeoutMsg: "the plan never arrived",
  });
  await playsFor(0.5, "the source");
  const base = await browser.execute(() => window.__KB_SHELL__.mediaBase);
  assert.ok((await video()).src.startsWith(base), (await video()).src);
  await screenshot(browser, "editor.png");
  await press(browser.$("button=Pause"));
  await browser.keys(Key.Escape);
  await browser.waitUntil(async () => !(await editorOpen()), { timeout: 5000, timeoutMsg: "Escape did not close" });
  assert.equal(existsSync(join(projectDir, "clips-active.json")), false);
});

test("with the playhead at the start, ] gives 0:20 – 0:23, [ changes nothing, and [ in the title is text", async () => {
  await openEditor();
  await rangeIs("0:20 – 0:40");
  await browser.keys("]");
  await rangeIs("0:20 – 0:23");
  await browser.keys("[");
  await settle();
  await rangeIs("0:20 – 0:23");
  const title = await browser.$('input[aria-label="Clip title"]');
  await press(title);
  await browser.keys([Key.End, "["]);
  await browser.waitUntil(async () => (await title.getValue()) === "The garage[", { timeout: 3000 }).catch(() => {});
  assert.equal(await title.getValue(), "The garage[");
  await settle();
  await rangeIs("0:20 – 0:23");
  await planIn();
  await press(browser.$("button=Cancel"));
  await browser.waitUntil(async () => !(await editorOpen()), { timeout: 5000, timeoutMsg: "Cancel did not close" });
  assert.equal(existsSync(join(projectDir, "clips-active.json")), false);
  await cardShows(/0:20–0:40 · 20s/);
});

test("dragging Clip end to the right and saving writes the new end and shows it on the card", async () => {
  await openEditor();
  const handle = await browser.$('[role="slider"][aria-label="Clip end"]');
  await browser
    .action("pointer")
    .move({ origin: handle })
    .down({ button: 0 })
    .move({ origin: "pointer", x: 40, y: 0, duration: 300 })
    .move({ origin: "pointer", x: 40, y: 0, duration: 300 })
    .up({ button: 0 })
    .perform();
  await eventually(
    browser,
    () => handle.getAttribute("aria-valuenow"),
    (v) => Number(v) > 41,
    { what: "Clip end" },
  );
  // The plan comes 450 ms after the drag's last move, so by then the handle shows where the drag
  // ended. Saved while a plan is out, the editor would also ask for the next one as it closes.
  await planIn();
  const seconds = Number(await handle.getAttribute("aria-valuenow"));
  await press(browser.$("button=Save"));
  // The save waits on the native side behind the plan the drag asked for (its reframing).
  await browser
    .waitUntil(async () => !(await editorOpen()), { timeout: 90_000 })
    .catch(async () => assert.fail(`Save did not close: ${JSON.stringify((await pageState(browser)).app.toast)}`));
  const [saved] = JSON.parse(readFileSync(join(projectDir, "clips-active.json"), "utf8"));
  assert.equal(saved.start, 20);
  assert.equal(Math.round(saved.end), seconds);
  assert.equal(Math.round(saved.end * 100), saved.end * 100, `${saved.end} is not in hundredths`);
  assert.equal(saved.title, "The garage");
  const length = Math.round(saved.end - 20);
  await cardShows(new RegExp(`0:20–0:${seconds} · ${length}s`));
  assert.equal((await pageState(browser)).app.analysis.clips[0].end, saved.end);
  await screenshot(browser, "editor-saved.png");
});

test("the trim handles take the arrows, Shift, Home and End; their values follow; Save keeps the keyed range", async () => {
  const end = (await pageState(browser)).app.analysis.clips[0].end;
  const windowEnd = Math.min(150, end + 45);
  await openEditor();
  await planIn();
  await browser.execute(() => {
    window.__badges = [];
    new MutationObserver(() => {
      const text = document.querySelector(".preview-badge")?.textContent ?? null;
      if (window.__badges.at(-1) !== text) window.__badges.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  const slider = (name) => browser.$(`[role="slider"][aria-label="${name}"]`);
  const values = async (name) => {
    const s = await slider(name);
    return [await s.getAttribute("aria-valuenow"), await s.getAttribute("aria-valuetext")];
  };
  const shows = (name, expected) => eventually(browser, () => values(name), expected, { what: name });
  await press(slider("Clip start"));
  assert.equal(await browser.execute(() => document.activeElement?.getAttribute("aria-label")), "Clip start");

  // One press a call: the driver presses every key of one call before releasing any, so a key
  // named twice in a call is pressed only once.
  for (let i = 0; i < 2; i++) await browser.keys([Key.Shift, Key.ArrowRight]);
  await shows("Clip start", ["22", "0:22.0"]);
  for (let i = 0; i < 6; i++) await browser.keys(Key.ArrowLeft);
  // Each tenth is heard: the value said has it.
  await shows("Clip start", ["21", "0:21.4"]);
  await rangeIs(`0:21 – 0:${Math.round(end)}`);
  await browser.keys([Key.Tab, Key.End]);
  const seconds = Math.round(windowEnd);
  const tenths = Math.floor(windowEnd * 10 + 1e-6);
  const whole = Math.floor(tenths / 10);
  await shows("Clip end", [
    String(seconds),
    `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}.${tenths % 10}`,
  ]);
  // Home stops the end 3 s after the start, as a drag would.
  await browser.keys([Key.Home]);
  await shows("Clip end", ["24", "0:24.4"]);
  await browser.keys([Key.ArrowUp]);
  await rangeIs("0:21 – 0:25");
  // The keyed range asks for its plan as a dragged one does.
  await planIn();
  assert.ok((await browser.execute(() => window.__badges)).includes("Updating"));

  await press(browser.$("button=Save"));
  await browser
    .waitUntil(async () => !(await editorOpen()), { timeout: 90_000 })
    .catch(async () => assert.fail(`Save did not close: ${JSON.stringify((await pageState(browser)).app.toast)}`));
  const [saved] = JSON.parse(readFileSync(join(projectDir, "clips-active.json"), "utf8"));
  assert.deepEqual([saved.start, saved.end], [21.4, 24.5]);
  await cardShows(/0:21–0:25 · 3s/);
});

test("a source the web view cannot decode shows Preparing preview… and plays its proxy", async () => {
  const av1 = makeVideo(join(home, "av1.mp4"), {
    codec: ["-c:v", "libsvtav1", "-preset", "12", "-pix_fmt", "yuv420p"],
  });
  seedTranscript(dataDir, av1);
  seedClips(dataDir, av1, [clip("clip-01", 20, 40, { title: "Undecodable" })]);
  await analyse(av1);
  await browser.execute(() => {
    window.__badges = [];
    new MutationObserver(() => {
      const text = document.querySelector(".preview-badge")?.textContent;
      if (text && window.__badges.at(-1) !== text) window.__badges.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await openEditor();
  await browser.waitUntil(async () => (await video())?.src.endsWith("/preview.mp4") === true, {
    timeout: 120_000,
    timeoutMsg: "the proxy never replaced the source",
  });
  assert.ok((await browser.execute(() => window.__badges)).includes("Preparing preview…"));
  assert.ok(existsSync(join(projectDirFor(dataDir, av1), "preview.mp4")));
  await playsFor(0.5, "the proxy");
  assert.notEqual(await badge(), "This video can't be previewed.");
  await screenshot(browser, "editor-proxy.png");
});

test("the editor caused no policy violation", async () => {
  assert.deepEqual(await violations(browser), []);
});
