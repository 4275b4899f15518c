// A first run on a fresh data folder: the three onboarding steps as a new user walks them,
// with a speech model downloaded from a loopback hub on the way.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { placeholderModel, speechModel } from "../lib/fixtures.mjs";
import { BUNDLE_ID, startApp, violations, waitForFrame, waitForPage } from "../lib/harness.mjs";
import { eventually, screenshot, settled } from "../lib/screens.mjs";

const MODEL_PATH = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
const MODEL = speechModel();

// The model hub: one small model file, sent with its length.
async function startHub() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    if (req.method === "GET" && req.url === MODEL_PATH) {
      res.writeHead(200, { "content-type": "application/octet-stream", "content-length": MODEL.length }).end(MODEL);
      return;
    }
    res.writeHead(404).end("not found");
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => {
      server.closeAllConnections();
      return new Promise((ok) => server.close(() => ok()));
    },
  };
}

const textOf = (browser, selector) => browser.execute((s) => document.querySelector(s)?.textContent ?? null, selector);

// The step slides in once the one before has slid out.
async function shows(browser, step) {
  await browser.waitUntil(
    async () =>
      (await browser.execute(() =>
        [...document.querySelectorAll("[data-step]")].map((e) => e.getAttribute("data-step")).join(),
      )) === step,
    { timeout: 10_000, timeoutMsg: `the ${step} step never showed alone` },
  );
  await settled(browser);
}

const card = (browser, title) => browser.$(`button[role="radio"]*=${title}`);

test("Welcome, Speech with a model download, Clip finder on Built-in, then Home and the saved state", async () => {
  const hub = await startHub();
  const home = mkdtempSync(join(tmpdir(), "kb-e2e-"));
  const dataDir = join(home, ".local", "share", BUNDLE_ID);
  placeholderModel(dataDir);
  const app = await startApp({ home, onboarded: false, env: { KETTLEBRIM_MODEL_HUB_ORIGIN: hub.url } });
  try {
    const { browser } = app;
    await waitForPage(browser, '[data-step="Welcome"]', "the Welcome step");
    const next = await browser.$("button=Continue");
    await next.waitForDisplayed({ timeout: 15_000 });
    await shows(browser, "Welcome");
    await eventually(browser, () => browser.$("h1").getText(), "Welcome to Kettlebrim", { what: "the heading" });
    await screenshot(browser, "onboarding-welcome.png");

    await next.click();
    await shows(browser, "Speech");
    assert.equal(await (await card(browser, "Fast")).getAttribute("aria-checked"), "true");
    assert.equal(await textOf(browser, '[data-testid="speech-status"]'), "✓ Ready. No download needed.");
    await screenshot(browser, "onboarding-speech.png");

    await (await browser.$("button=Back")).click();
    await shows(browser, "Welcome");
    await next.click();
    await shows(browser, "Speech");

    const best = await card(browser, "Best, any language");
    await best.click();
    assert.equal(await best.getAttribute("aria-checked"), "true");
    assert.equal(await best.$(".card-corner").getText(), "1.6 GB download");
    await (await browser.$("button=Download now")).click();
    await browser.waitUntil(
      async () => (await textOf(browser, '[data-testid="speech-status"]')) === "✓ Ready. No download needed.",
      {
        timeout: 30_000,
        timeoutMsg: `the download never finished: ${await textOf(browser, '[data-testid="speech-status"]')}`,
      },
    );
    assert.deepEqual(hub.requests, [MODEL_PATH]);
    const file = join(dataDir, "models", "ggml-large-v3-turbo.bin");
    assert.ok(existsSync(file));
    assert.equal(readFileSync(file).subarray(0, 4).toString(), "lmgg");
    await eventually(browser, () => best.$(".card-corner").getText(), "Downloaded", { what: "the card's corner" });
    await screenshot(browser, "onboarding-speech-downloaded.png");

    await next.click();
    await shows(browser, "Clip finder");
    assert.equal(await (await card(browser, "Built-in")).getAttribute("aria-checked"), "true");
    await screenshot(browser, "onboarding-clip-finder.png");

    await (await browser.$("button=Start using Kettlebrim")).click();
    await waitForFrame(browser);
    const state = join(dataDir, "app-state.json");
    await browser.waitUntil(() => existsSync(state) && readFileSync(state, "utf8").length > 0, {
      timeout: 5000,
      timeoutMsg: "app-state.json was never written",
    });
    assert.deepEqual(JSON.parse(readFileSync(state, "utf8")), { onboarded: true });
    assert.equal(await browser.execute(() => document.querySelector('[data-screen="home-import"]') !== null), true);
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
    await hub.close();
  }
});
