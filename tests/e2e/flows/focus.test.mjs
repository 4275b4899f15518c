// Where focus goes when what held it goes away: the cloud question answered with Escape or
// Cancel, the Find clips with AI sheet while its search runs, Try Again on the start-up failure
// and each onboarding step. After every step focus rests on something that means something,
// never on the page's body, and each new state passes the accessibility check.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Key } from "webdriverio";
import { startOllama } from "../fakes/ollama.mjs";
import { checkAccessibility } from "../lib/axe.mjs";
import { makeVideo, placeholderModel, seedTranscript } from "../lib/fixtures.mjs";
import { startApp, violations, waitForFrame, waitForPage } from "../lib/harness.mjs";
import { eventually, freshHome, queueDialogAnswer, settled, waitForView } from "../lib/screens.mjs";

let videos;
let video;

before(() => {
  videos = mkdtempSync(join(tmpdir(), "kb-e2e-videos-"));
  video = makeVideo(join(videos, "talk.mp4"));
});

after(() => rmSync(videos, { recursive: true, force: true }));

// What has focus: its tag, its name (label or text) and whether it is inside an open sheet;
// null for the body (or nothing).
const focused = (browser) =>
  browser.execute(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return null;
    return {
      tag: e.tagName.toLowerCase(),
      name: (e.getAttribute("aria-label") ?? e.textContent ?? "").trim(),
      inSheet: e.closest('[role="dialog"]') !== null,
    };
  });

// Waits for the focus to come to rest on what `accepts` takes, and checks that it stays there
// once everything on the page stands still.
async function restsOn(browser, accepts, what) {
  await eventually(
    browser,
    () => focused(browser),
    (f) => f !== null && accepts(f),
    { what: `the focus (${what})` },
  );
  await settled(browser);
  const f = await focused(browser);
  assert.ok(f !== null && accepts(f), `the focus left ${what} for ${JSON.stringify(f)}`);
}

const heading = (text) => (f) => f.tag === "h1" && f.name === text;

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

test("the cloud question: Escape and Cancel both bring Home back with the focus on its heading", async () => {
  const { home, dataDir } = freshHome();
  placeholderModel(dataDir);
  seedTranscript(dataDir, video);
  writeFileSync(
    join(dataDir, "import-settings.json"),
    '{\n  "signin_browser": null,\n  "cloud_transcription": true\n}',
  );
  const app = await startApp({ home });
  try {
    const { browser } = app;
    await waitForFrame(browser);
    for (const answer of ["Escape", "Cancel"]) {
      await queueDialogAnswer(browser, video);
      await (await browser.$("button.drop-zone")).click();
      const sheet = await browser.$('[role="dialog"][aria-label="Transcribe with OpenAI?"]');
      await sheet.waitForDisplayed({ timeout: 15_000 });
      await restsOn(browser, (f) => f.inSheet, "inside the question");
      await checkAccessibility(browser, "the cloud transcription question");
      if (answer === "Escape") await browser.keys([Key.Escape]);
      else await (await sheet.$("button=Cancel")).click();
      await waitForView(browser, "import");
      await sheet.waitForExist({ reverse: true, timeout: 5000 });
      await restsOn(browser, heading("Long video in. Short clips out."), `Home's heading after ${answer}`);
      await checkAccessibility(browser, `the Home screen after ${answer}`);
    }
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
  }
});

test("while Find Clips runs, focus waits on the sheet's status line and Tab stays in the sheet", async () => {
  const ollama = await startOllama({ hold: true });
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
    await waitForFrame(browser);
    assert.deepEqual(await act(browser, "app", "start", video), { ok: null });
    await restsOn(browser, heading("talk"), "the results' heading");
    // Opened from its button, as a user opens it.
    const opener = await browser.$("button=Find with AI");
    await opener.click();
    const sheet = await browser.$('[role="dialog"][aria-label="Find clips with AI"]');
    await sheet.waitForDisplayed({ timeout: 5000 });
    const find = await sheet.$("button=Find Clips");
    await browser.waitUntil(() => find.isEnabled(), { timeout: 10_000, timeoutMsg: "Find Clips stayed disabled" });
    await find.click();
    const status = (f) => f.inSheet && f.tag === "p" && f.name === "Finding clips with qwen3:8b…";
    await restsOn(browser, status, "the status line");
    await checkAccessibility(browser, "the Find clips with AI sheet while it runs");
    for (const keys of [[Key.Tab], [Key.Tab], [Key.Shift, Key.Tab], [Key.Shift, Key.Tab]]) {
      await browser.keys(keys);
      await restsOn(browser, (f) => f.inSheet, `inside the sheet after ${keys.length === 1 ? "Tab" : "Shift+Tab"}`);
    }
    ollama.release();
    await sheet.waitForExist({ reverse: true, timeout: 30_000 });
    await restsOn(browser, (f) => f.tag === "button" && f.name === "Find with AI", "the sheet's opener");
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
    await ollama.close();
  }
});

test("Try Again: the failure comes in with the focus on its heading, and so does the screen after it", async () => {
  const app = await startApp();
  try {
    const { browser } = app;
    await waitForFrame(browser);
    // The environment read fails while the page says so; the rest of the shell is real. (On the
    // handler's prototype: the handler object itself may be made anew between two calls.)
    await browser.execute(() => {
      const proto = Object.getPrototypeOf(window.webkit.messageHandlers.ipc);
      const send = proto.postMessage;
      window.__failEnvironment = true;
      proto.postMessage = function (message) {
        return window.__failEnvironment && JSON.parse(message).cmd === "environment"
          ? Promise.reject(new Error("ffprobe could not run"))
          : send.call(this, message);
      };
    });
    await act(browser, "app", "init");
    await waitForPage(browser, ".startup-failure", "the start-up failure");
    await restsOn(browser, heading("Kettlebrim couldn't start"), "the failure's heading");
    await checkAccessibility(browser, "the start-up failure");
    await browser.keys([Key.Tab]);
    await restsOn(browser, (f) => f.name === "Try Again", "Try Again");
    await browser.keys([Key.Enter]);
    await restsOn(browser, heading("Kettlebrim couldn't start"), "the failure's heading after a failed retry");
    await browser.execute(() => (window.__failEnvironment = false));
    await browser.keys([Key.Tab]);
    await restsOn(browser, (f) => f.name === "Try Again", "Try Again");
    await browser.keys([Key.Enter]);
    await waitForFrame(browser);
    await restsOn(browser, heading("Long video in. Short clips out."), "Home's heading after Try Again");
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
  }
});

test("onboarding: Welcome starts on its heading; each step change focuses the new step's heading", async () => {
  const app = await startApp({ onboarded: false });
  try {
    const { browser } = app;
    await waitForPage(browser, '[data-step="Welcome"]', "the Welcome step");
    await restsOn(browser, heading("Welcome to Kettlebrim"), "the Welcome heading");
    const press = async (name, to) => {
      const button = await browser.$(`//div[@class="onboarding-buttons"]/button[normalize-space(.)="${name}"]`);
      await button.waitForClickable({ timeout: 5000 });
      await browser.execute((b) => b.focus(), button);
      await browser.keys([Key.Enter]);
      await restsOn(browser, heading(to), `the heading after ${name}`);
      await checkAccessibility(browser, `the step after ${name}`);
    };
    await press("Continue", "How should it listen?");
    await press("Back", "Welcome to Kettlebrim");
    await press("Continue", "How should it listen?");
    await press("Continue", "Who picks the clips?");
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
  }
});
