// The Settings sheet against the real native side: a local model server chosen and tested,
// and a cloud key stored in the keyring and removed again.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { test } from "node:test";
import { startOllama } from "../fakes/ollama.mjs";
import { BUNDLE_ID, startApp, violations, waitForFrame } from "../lib/harness.mjs";
import { eventually, screenshot, settled } from "../lib/screens.mjs";

const textOf = (browser, selector) => browser.execute((s) => document.querySelector(s)?.textContent ?? null, selector);

async function openSettings(browser) {
  await waitForFrame(browser);
  await (await browser.$(".nav-item.settings")).click();
  await (await browser.$('[role="dialog"][aria-label="Settings"]')).waitForDisplayed({ timeout: 5000 });
  await settled(browser);
}

async function choose(browser, name) {
  const row = await browser.$(`button[role="radio"]*=${name}`);
  await row.click();
  await browser.waitUntil(async () => (await row.getAttribute("aria-checked")) === "true", { timeout: 5000 });
}

function readJson(path) {
  try {
    return JSON.parse(readFileSync(path, "utf8"));
  } catch {
    return null;
  }
}

test("Ollama with the server set to a local fake: Test Connection says Connected and the settings file keeps both", async () => {
  const ollama = await startOllama();
  const app = await startApp();
  try {
    const { browser } = app;
    await openSettings(browser);
    await screenshot(browser, "settings.png");
    await choose(browser, "Ollama (local)");
    assert.equal(await browser.execute(() => document.querySelector("#provider-key")), null);
    const server = await browser.$("#provider-server");
    await server.setValue(ollama.url);
    await (await browser.$("button=Test Connection")).click();
    await browser.waitUntil(async () => (await textOf(browser, '[data-testid="provider-status"]')) === "✓ Connected", {
      timeout: 15_000,
      timeoutMsg: `no Connected: ${await textOf(browser, '[data-testid="provider-status"]')}`,
    });
    const tags = () => ollama.requests.filter((r) => r.method === "GET" && r.path === "/api/tags").length;
    assert.ok(tags() >= 1);
    // The focus came back to the button from the status line it waited on: Enter tests again.
    assert.equal(await browser.execute(() => document.activeElement?.textContent), "Test Connection");
    const before = tags();
    await browser.keys(["Enter"]);
    await browser.waitUntil(async () => tags() > before, {
      timeout: 15_000,
      timeoutMsg: "a second Enter sent no test",
    });
    await browser.waitUntil(async () => (await textOf(browser, '[data-testid="provider-status"]')) === "✓ Connected", {
      timeout: 15_000,
    });
    const file = join(app.dataDir, "ai-settings.json");
    await browser.waitUntil(async () => readJson(file)?.base_urls?.ollama === ollama.url, {
      timeout: 5000,
      timeoutMsg: `ai-settings.json holds ${readFileSync(file, "utf8")}`,
    });
    assert.equal(readJson(file).provider, "ollama");
    await screenshot(browser, "settings-ollama.png");
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
    await ollama.close();
  }
});

// A port nothing listens on.
function closedPort() {
  return new Promise((ok) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

const lookup = (account) =>
  spawnSync("secret-tool", ["lookup", "service", BUNDLE_ID, "account", account], { encoding: "utf8" });

test("a DeepSeek key is saved to the keyring and shows Key saved; its test fails here; Remove shows Needs key", async () => {
  assert.ok(
    spawnSync(
      "dbus-send",
      [
        "--session",
        "--print-reply",
        "--dest=org.freedesktop.DBus",
        "/",
        "org.freedesktop.DBus.NameHasOwner",
        "string:org.freedesktop.secrets",
      ],
      { encoding: "utf8" },
    ).stdout.includes("boolean true"),
    "no Secret Service on this bus: run the flows through scripts/keyring-session",
  );
  const port = await closedPort();
  const app = await startApp({ env: { KETTLEBRIM_DEEPSEEK_BASE_URL: `http://127.0.0.1:${port}` } });
  const key = `sk-e2e-${process.pid}`;
  try {
    const { browser } = app;
    await openSettings(browser);
    await choose(browser, "DeepSeek");
    const row = await browser.$('button[role="radio"]*=DeepSeek');
    await eventually(browser, () => row.getText(), /Needs key/, { what: "the DeepSeek row" });
    await (await browser.$("#provider-key")).setValue(key);
    await (await browser.$("button=Save")).click();
    await browser.waitUntil(async () => /Key saved/.test(await row.getText()), {
      timeout: 10_000,
      timeoutMsg: "no Key saved badge",
    });
    assert.equal(lookup("deepseek").stdout, key);
    // The automatic test reaches nothing at the closed port and says so.
    await browser.waitUntil(
      async () => ((await textOf(browser, '[data-testid="provider-status"] .error-text')) ?? "") !== "",
      {
        timeout: 15_000,
        timeoutMsg: "the failed test was never shown",
      },
    );
    assert.equal(await browser.execute(() => document.querySelector("#provider-key")), null);
    assert.match(await textOf(browser, ".provider-panel"), /Saved in the keyring/);
    await screenshot(browser, "settings-deepseek-key.png");

    await (await browser.$("button=Remove")).click();
    await browser.waitUntil(async () => /Needs key/.test(await row.getText()), {
      timeout: 10_000,
      timeoutMsg: "no Needs key badge",
    });
    assert.notEqual(lookup("deepseek").status, 0);
    await eventually(browser, () => textOf(browser, '[data-testid="provider-status"]'), "", {
      what: "the provider status",
    });
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
    spawnSync("secret-tool", ["clear", "service", BUNDLE_ID, "account", "deepseek"]);
  }
});
