// The Find clips with AI sheet on a project the store opened: a local model server picks the
// clips, the project keeps them, and the same search again is answered from the cache.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { startOllama } from "../fakes/ollama.mjs";
import { makeVideo, placeholderModel, projectDirFor, seedTranscript } from "../lib/fixtures.mjs";
import { BUNDLE_ID, pageState, startApp, violations, waitForFrame } from "../lib/harness.mjs";
import { eventually, screenshot, settled } from "../lib/screens.mjs";
import { checkAccessibility } from "../lib/axe.mjs";

const textOf = (browser, selector) => browser.execute((s) => document.querySelector(s)?.textContent ?? null, selector);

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

async function openSheet(browser) {
  await act(browser, "ai", "setFindOpen", true);
  await (await browser.$('[role="dialog"][aria-label="Find clips with AI"]')).waitForDisplayed({ timeout: 5000 });
  await settled(browser);
}

async function findClips(browser, expected) {
  const button = await browser.$("button=Find Clips");
  await browser.waitUntil(() => button.isEnabled(), { timeout: 10_000, timeoutMsg: "Find Clips stayed disabled" });
  await button.click();
  await browser.waitUntil(async () => expected.test((await textOf(browser, ".toast")) ?? ""), {
    timeout: 30_000,
    timeoutMsg: `no toast like ${expected}: ${await textOf(browser, ".toast")} / ${await textOf(browser, ".find-ai .error-text")}`,
  });
  return textOf(browser, ".toast");
}

const plainClips = (clips) =>
  clips.map(({ id, start, end, title, hook, score, reason }) => ({ id, start, end, title, hook, score, reason }));

test("Find with AI on a local model: free, nothing leaves; the clips replace the project's; a repeat costs nothing new", async () => {
  const ollama = await startOllama();
  const home = mkdtempSync(join(tmpdir(), "kb-e2e-"));
  const dataDir = join(home, ".local", "share", BUNDLE_ID);
  const video = makeVideo(join(home, "videos", "talk.mp4"));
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
    await waitForFrame(browser);
    assert.deepEqual(await act(browser, "app", "start", video), { ok: null });
    const opened = (await pageState(browser)).app;
    assert.equal(opened.view, "results", `the analysis ended on ${opened.view}: ${opened.toast}`);

    await openSheet(browser);
    await browser.waitUntil(async () => (await textOf(browser, '[data-testid="estimate-value"]')) === "Free", {
      timeout: 10_000,
      timeoutMsg: `no estimate: ${await textOf(browser, ".find-ai")}`,
    });
    assert.equal(await textOf(browser, '[data-testid="estimate-note"]'), "Runs on this computer.");
    assert.match(await textOf(browser, ".find-ai"), /Nothing leaves this computer\./);
    await screenshot(browser, "find-with-ai.png");
    await checkAccessibility(browser, "the Find clips with AI sheet");

    const first = await findClips(browser, /^Found \d+ clips with qwen3:8b · cost unknown$/);
    // The sheet closes with the answer; the toast may come first.
    const { app: state } = await eventually(
      browser,
      () => pageState(browser),
      (s) => s.ai.findOpen === false,
      {
        what: "the Find sheet's state",
      },
    );
    assert.equal(first, `Found ${state.analysis.clips.length} clips with qwen3:8b · cost unknown`);
    assert.ok(state.analysis.clips.length > 0);
    assert.deepEqual(
      state.selected,
      state.analysis.clips.slice(0, 5).map((c) => c.id),
    );
    const active = JSON.parse(readFileSync(join(projectDirFor(dataDir, video), "clips-active.json"), "utf8"));
    assert.deepEqual(plainClips(active), plainClips(state.analysis.clips));
    assert.notDeepEqual(plainClips(state.analysis.clips), plainClips(opened.analysis.clips));
    await screenshot(browser, "find-with-ai-found.png");

    await openSheet(browser);
    await browser.waitUntil(async () => (await textOf(browser, '[data-testid="estimate-value"]')) === "No charge", {
      timeout: 10_000,
      timeoutMsg: `the repeat was not seen as cached: ${await textOf(browser, ".find-ai")}`,
    });
    const second = await findClips(browser, /no new charge$/);
    assert.equal(second, `Found ${state.analysis.clips.length} clips with qwen3:8b · no new charge`);
    assert.equal(ollama.chats().length, 1);
    const chat = JSON.parse(ollama.chats()[0].body);
    assert.equal(chat.model, "qwen3:8b");
    assert.equal(chat.stream, false);
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
    await ollama.close();
  }
});
