// Where focus goes when what held it goes away: the cloud question answered with Escape or
// Cancel, the Find clips with AI sheet while its search runs, Try Again on the start-up failure,
// each onboarding step, the onboarding's model download and key test, and an update's install.
// After every step focus rests on something that means something, never on the page's body,
// and each new state passes the accessibility check.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Key } from "webdriverio";
import { startOllama } from "../fakes/ollama.mjs";
import { startUpdateServer } from "../fakes/update-server.mjs";
import { checkAccessibility } from "../lib/axe.mjs";
import { makeVideo, placeholderModel, seedTranscript, speechModel } from "../lib/fixtures.mjs";
import { BUNDLE_ID, releaseCopy, startApp, violations, waitForFrame, waitForPage } from "../lib/harness.mjs";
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

// A loopback host whose every request waits for the test to answer it: the work it stands for
// runs as long as the test needs to look at it.
async function startHeldHost() {
  const arrived = [];
  const waiting = [];
  const server = createServer((req, res) => {
    const held = { path: req.url.split("?")[0], res };
    const w = waiting.shift();
    if (w) w(held);
    else arrived.push(held);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    // The next request to come in, with its response still open.
    next: () => (arrived.length > 0 ? Promise.resolve(arrived.shift()) : new Promise((ok) => waiting.push(ok))),
    close() {
      server.closeAllConnections();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}

const button = (text) => (f) => f.tag === "button" && f.name === text;

// Presses a control from the keyboard, as a user without a pointer does.
async function pressKey(browser, element) {
  await element.waitForClickable({ timeout: 10_000 });
  await browser.execute((e) => e.focus(), element);
  await browser.keys([Key.Enter]);
}

test("onboarding: a model download and a key test hold the focus on their status lines, then give it back or move on", async () => {
  const hub = await startHeldHost();
  const deepseek = await startHeldHost();
  const app = await startApp({
    onboarded: false,
    env: { KETTLEBRIM_MODEL_HUB_ORIGIN: hub.url, KETTLEBRIM_DEEPSEEK_BASE_URL: deepseek.url },
  });
  try {
    const { browser } = app;
    await waitForPage(browser, '[data-step="Welcome"]', "the Welcome step");
    await pressKey(browser, await browser.$("button=Continue"));
    await restsOn(browser, heading("How should it listen?"), "the Speech heading");

    // A download that breaks off gives the focus back to Download now; one that ends moves it on.
    const downloading = (f) => f.tag === "div" && f.name.startsWith("Downloading Base (English, fast)");
    for (const ends of [false, true]) {
      await pressKey(browser, await browser.$("button=Download now"));
      const held = await hub.next();
      assert.equal(held.path, "/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin");
      const model = speechModel();
      held.res.writeHead(200, { "content-type": "application/octet-stream", "content-length": model.length });
      held.res.write(model.subarray(0, 4));
      await restsOn(browser, downloading, "the download's progress");
      await checkAccessibility(browser, "the Speech step while downloading");
      if (ends) held.res.end(model.subarray(4));
      else held.res.destroy();
      await restsOn(
        browser,
        button(ends ? "Continue" : "Download now"),
        `the step after the download ${ends ? "ended" : "broke off"}`,
      );
    }

    await browser.keys([Key.Enter]);
    await restsOn(browser, heading("Who picks the clips?"), "the Clip finder heading");
    const account = await browser.$('button[role="radio"]*=My AI account');
    await account.click();
    await (await browser.$('select[aria-label="AI provider"]')).selectByVisibleText("DeepSeek");
    await (await browser.$('input[aria-label="API key"]')).setValue(`sk-e2e-${process.pid}`);
    // A refused key gives the focus back to Save and test; an accepted one moves it on.
    for (const accepted of [false, true]) {
      await pressKey(browser, await browser.$("button=Save and test"));
      const held = await deepseek.next();
      assert.equal(held.path, "/models");
      await restsOn(browser, (f) => f.tag === "p" && f.name === "Testing your key with DeepSeek…", "the test's line");
      await checkAccessibility(browser, "the Clip finder step while a key is tested");
      if (accepted) {
        held.res.writeHead(200, { "content-type": "application/json" }).end('{"data":[{"id":"deepseek-v4-pro"}]}');
      } else {
        held.res.writeHead(401, { "content-type": "application/json" }).end('{"error":{"message":"bad key"}}');
      }
      await restsOn(
        browser,
        button(accepted ? "Start using Kettlebrim" : "Save and test"),
        `the step after the key was ${accepted ? "accepted" : "refused"}`,
      );
    }
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
    await hub.close();
    await deepseek.close();
    spawnSync("secret-tool", ["clear", "service", BUNDLE_ID, "account", "deepseek"]);
  }
});

test("an update's install holds the focus on its progress inside the sheet; a failed one gives it back to Install and Restart", async () => {
  const updates = await startUpdateServer();
  const release = mkdtempSync(join(tmpdir(), "kb-release-"));
  const app = await startApp({ env: { KETTLEBRIM_UPDATE_ORIGIN: updates.url }, program: releaseCopy(release) });
  try {
    const { browser } = app;
    await waitForFrame(browser);
    await browser.executeAsync((done) => window.__KB_TEST__.checkForUpdate().then(done));
    // The shell installs nothing under automation: its install call waits here until the test
    // ends it with a failure, as a download that breaks off would.
    await browser.execute(() => {
      const proto = Object.getPrototypeOf(window.webkit.messageHandlers.ipc);
      const send = proto.postMessage;
      proto.postMessage = function (message) {
        if (JSON.parse(message).cmd !== "updater.download_and_install") return send.call(this, message);
        return new Promise((_ok, fail) => (window.__failInstall = () => fail(new Error("the download broke off"))));
      };
    });
    const pill = await browser.$("button.update-pill");
    await pill.waitForDisplayed({ timeout: 10_000 });
    await pressKey(browser, pill);
    const sheet = await browser.$('[role="dialog"][aria-label="Kettlebrim 0.1.2 is ready"]');
    await sheet.waitForDisplayed({ timeout: 5000 });
    await pressKey(browser, await sheet.$("button=Install and Restart"));
    await restsOn(
      browser,
      (f) => f.inSheet && f.tag === "div" && f.name.startsWith("Downloading"),
      "the install's progress",
    );
    await checkAccessibility(browser, "the update sheet while it installs");
    await browser.execute(() => window.__failInstall());
    await (await sheet.$(".error-text")).waitForDisplayed({ timeout: 10_000 });
    await restsOn(
      browser,
      (f) => f.inSheet && button("Install and Restart")(f),
      "Install and Restart after the failure",
    );
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
    await updates.close();
    rmSync(release, { recursive: true, force: true });
  }
});
