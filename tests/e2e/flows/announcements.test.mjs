// What a screen reader hears: a toast, the analysis stages, a connection result and a red error
// line each reach a live region as text added to a region that stood before it (a region made
// together with its text is often not read). The page's own two regions are the same elements
// from the first render to the end; a sheet's regions stand from its opening.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startOllama } from "../fakes/ollama.mjs";
import { checkAccessibility } from "../lib/axe.mjs";
import { makeVideo, placeholderModel, seedTranscript } from "../lib/fixtures.mjs";
import { startApp, violations, waitForPage } from "../lib/harness.mjs";
import { eventually, freshHome, settled, waitForView } from "../lib/screens.mjs";

let videos;
let video;

before(() => {
  videos = mkdtempSync(join(tmpdir(), "kb-e2e-videos-"));
  video = makeVideo(join(videos, "talk.mp4"));
});

after(() => rmSync(videos, { recursive: true, force: true }));

// Keeps the page's regions as they stand now and records, from now on, every text that appears
// in any live region: where (polite or assertive, the page's or a sheet's) and whether that
// region already stood, empty or with an earlier text, before this text arrived.
const listen = (browser) =>
  browser.execute(() => {
    window.__pageRegions = [...document.querySelectorAll("[aria-live]")];
    window.__heard = [];
    const seen = new Map();
    const look = () => {
      for (const region of document.querySelectorAll("[aria-live]")) {
        const text = region.textContent.trim();
        const stood = seen.has(region);
        if (text !== "" && (!stood || seen.get(region) !== text)) {
          window.__heard.push({
            text,
            live: region.getAttribute("aria-live"),
            page: window.__pageRegions.includes(region),
            stood,
          });
        }
        seen.set(region, text);
      }
    };
    look();
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
  });

const heard = (browser) => browser.execute(() => window.__heard);

// Waits until a text `wanted` names (the text itself or a RegExp of it) has been heard and
// returns what was heard of it.
async function hears(browser, wanted, what) {
  const matches = (e) => (wanted instanceof RegExp ? wanted.test(e.text) : e.text === wanted);
  const all = await eventually(
    browser,
    () => heard(browser),
    (h) => h.some(matches),
    { what },
  );
  return all.find(matches);
}

// A store action run in the page, as the screen that calls it would.
const act = (browser, store, action, ...args) =>
  browser.executeAsync(
    (store, action, args, done) => {
      window.__KB_TEST__.act(store, action, args).then(
        (r) => done({ ok: r }),
        (e) => done({ err: String(e) }),
      );
    },
    store,
    action,
    args,
  );

// An address nothing answers at.
function deadUrl() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.on("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(`http://127.0.0.1:${port}`));
    });
  });
}

const textOf = (browser, selector) => browser.execute((s) => document.querySelector(s)?.textContent ?? null, selector);

test("a toast, the stages, a connection result and the red error lines reach regions that stood before them", async () => {
  const ollama = await startOllama();
  const dead = await deadUrl();
  const { home, dataDir } = freshHome();
  seedTranscript(dataDir, video);
  placeholderModel(dataDir);
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(
    join(dataDir, "ai-settings.json"),
    JSON.stringify({ provider: "ollama", models: {}, base_urls: { ollama: ollama.url }, custom_prompt: "" }, null, 2),
  );
  const app = await startApp({ home });
  try {
    const { browser } = app;
    await waitForPage(browser, "[aria-live]", "the live regions");
    await listen(browser);
    // Empty, or already saying the first screen's arrival.
    const [polite, assertive] = await browser.execute(() =>
      window.__pageRegions.map((r) => [r.getAttribute("aria-live"), r.textContent]),
    );
    assert.deepEqual(assertive, ["assertive", ""]);
    assert.equal(polite[0], "polite");
    assert.ok(["", "Home."].includes(polite[1]), `the polite region held ${JSON.stringify(polite[1])}`);
    await waitForPage(browser, "nav", "the frame");

    // A failure's toast: the page's assertive region.
    const notes = join(videos, "notes.txt");
    writeFileSync(notes, "not a video");
    await browser.execute(
      (paths) => window.__kbEvent("shell://drag-drop", { type: "drop", paths, position: { x: 40, y: 40 } }),
      [notes],
    );
    assert.deepEqual(await hears(browser, /^Drop an MP4/, "the refused drop"), {
      text: "Drop an MP4, MOV, MKV or WEBM video.",
      live: "assertive",
      page: true,
      stood: true,
    });

    // The analysis: the running stage, politely, as the rows change.
    assert.deepEqual(await act(browser, "app", "start", video), { ok: null });
    await waitForView(browser, "results");
    const stages = (await heard(browser)).filter((e) => /^(Extracting audio|Transcribing|Finding clips)/.test(e.text));
    assert.ok(stages.length >= 2, `the stages heard: ${JSON.stringify(stages)}`);
    for (const e of stages) assert.deepEqual([e.live, e.page, e.stood], ["polite", true, true], JSON.stringify(e));
    assert.match(stages.at(-1).text, /^Finding clips/);

    // Test Connection in the Settings sheet: its result politely, its failure assertively, in the
    // sheet's regions.
    await act(browser, "ai", "setSettingsOpen", true);
    const settings = await browser.$('[role="dialog"][aria-label="Settings"]');
    await settings.waitForDisplayed({ timeout: 5000 });
    const testButton = await settings.$("button=Test Connection");
    await testButton.waitForClickable({ timeout: 5000 });
    await testButton.click();
    assert.deepEqual(await hears(browser, "Connected", "the connection result"), {
      text: "Connected",
      live: "polite",
      page: false,
      stood: true,
    });
    await act(browser, "ai", "update", { base_urls: { ollama: dead } });
    await browser.waitUntil(() => testButton.isEnabled(), { timeout: 5000 });
    await testButton.click();
    const failed = await eventually(
      browser,
      () => textOf(browser, '[data-testid="provider-status"] .error-text'),
      (t) => Boolean(t),
    );
    assert.deepEqual(await hears(browser, failed, "the connection failure"), {
      text: failed,
      live: "assertive",
      page: false,
      stood: true,
    });
    await checkAccessibility(browser, "the Settings sheet with a failed test");
    await browser.keys(["Escape"]);
    await settings.waitForExist({ reverse: true, timeout: 5000 });

    // The Find clips with AI sheet: its red line assertively; then the found clips' toast.
    await act(browser, "ai", "setFindOpen", true);
    const find = await browser.$('[role="dialog"][aria-label="Find clips with AI"]');
    await find.waitForDisplayed({ timeout: 5000 });
    const findButton = await find.$("button=Find Clips");
    await browser.waitUntil(() => findButton.isEnabled(), {
      timeout: 10_000,
      timeoutMsg: "Find Clips stayed disabled",
    });
    const before = (await heard(browser)).length;
    await findButton.click();
    const redLine = await eventually(
      browser,
      () => textOf(browser, ".find-ai .error-text"),
      (t) => Boolean(t),
      {
        what: "the red line",
      },
    );
    const line = (await heard(browser)).slice(before).find((e) => e.text === redLine);
    assert.deepEqual(line, { text: redLine, live: "assertive", page: false, stood: true });
    await settled(browser);
    await checkAccessibility(browser, "the Find clips with AI sheet with a failure");
    await act(browser, "ai", "update", { base_urls: { ollama: ollama.url } });
    await browser.waitUntil(() => findButton.isEnabled(), {
      timeout: 10_000,
      timeoutMsg: "Find Clips stayed disabled",
    });
    await findButton.click();
    const found = await hears(browser, /^Found \d+ clips with qwen3:8b/, "the found clips");
    assert.deepEqual([found.live, found.stood], ["polite", true]);
    await find.waitForExist({ reverse: true, timeout: 10_000 });

    // The page's regions are the ones it started with.
    assert.equal(
      await browser.execute(
        () =>
          window.__pageRegions.every((r) => r.isConnected) &&
          window.__pageRegions.every((r, i) => document.querySelectorAll("[aria-live]")[i] === r),
      ),
      true,
    );
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
    await ollama.close();
  }
});
