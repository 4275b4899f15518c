// The update offer in the real window, run from a copy laid out as a release: the pill, the
// sheet with the release notes as text, the busy rule while an analysis runs, and the plain
// refusal of a copy that stopped being a release after the offer. Nothing is installed or
// restarted here; the updater's own tests cover installing.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { NOTES, startUpdateServer } from "../fakes/update-server.mjs";
import { artifacts, ipc, pageState, releaseCopy, startApp, violations, waitForFrame } from "../lib/harness.mjs";
import { eventually, pictureName } from "../lib/screens.mjs";
import { checkAccessibility } from "../lib/axe.mjs";

const BUSY = "Finish the current export or analysis first.";
const NOT_A_RELEASE = "This copy of Kettlebrim was not installed from a release, so it can't update itself.";

let app;
let browser;
let updates;
let hub;
let hubResponses = [];
const release = mkdtempSync(join(tmpdir(), "kb-release-"));

// The speech model trickles in a little at a time, fast enough for the download's low-speed
// limit, until the test ends it by dropping the connection.
function startThrottledHub() {
  hub = createServer((req, res) => {
    if (req.url !== "/owner/whisper.cpp/resolve/main/ggml-base.en.bin") return res.writeHead(404).end();
    res.writeHead(200, { "content-length": String(64 * 1024 * 1024), "content-type": "application/octet-stream" });
    res.write(Buffer.from("lmgg"));
    const timer = setInterval(() => res.write(Buffer.alloc(4096, 7)), 250);
    res.on("close", () => clearInterval(timer));
    hubResponses.push(res);
  });
  return new Promise((ok) => hub.listen(0, "127.0.0.1", ok));
}

const shot = (name) => browser.saveScreenshot(join(artifacts, pictureName(name)));
const dialog = () => browser.$("[role=dialog]");
const installButton = () => browser.$("button=Install and Restart");
const laterButton = () => browser.$("button=Later");

async function openSheet() {
  await browser.$("button.update-pill").click();
  await dialog().waitForDisplayed({ timeout: 5000 });
  // Screenshots want the sheet, not its fade.
  await browser.waitUntil(
    () =>
      browser.execute(() =>
        [".sheet-dim", ".sheet"].every((s) => getComputedStyle(document.querySelector(s)).opacity === "1"),
      ),
    { timeout: 5000, timeoutMsg: "the sheet never finished appearing" },
  );
}

before(async () => {
  mkdirSync(artifacts, { recursive: true });
  updates = await startUpdateServer({ status: 204 });
  await startThrottledHub();
  app = await startApp({
    env: {
      KETTLEBRIM_UPDATE_ORIGIN: updates.url,
      KETTLEBRIM_MODEL_HUB_ORIGIN: `http://127.0.0.1:${hub.address().port}`,
      KETTLEBRIM_MODEL_HUB_OWNER: "owner",
    },
    program: releaseCopy(release),
  });
  browser = app.browser;
  await waitForFrame(browser);
});

after(async () => {
  await app?.stop();
  for (const res of hubResponses) res.destroy();
  hub?.closeAllConnections();
  hub?.close();
  await updates?.close();
  rmSync(release, { recursive: true, force: true });
});

test("an endpoint answering 204 shows no pill", async () => {
  await browser.executeAsync((done) => window.__KB_TEST__.checkForUpdate().then(done));
  assert.ok(updates.manifestRequests() >= 1);
  assert.equal((await pageState(browser)).update.update, null);
  assert.equal(await browser.$("button.update-pill").isExisting(), false);
});

test("an offer shows the pill and the sheet with its versions and notes as text; Later closes it", async () => {
  updates.answerWith(200);
  await browser.executeAsync((done) => window.__KB_TEST__.checkForUpdate().then(done));
  const pill = browser.$("button.update-pill");
  await eventually(browser, () => pill.getText(), "Update to 0.1.2", { what: "the pill" });
  await shot("update-pill.png");

  await openSheet();
  await checkAccessibility(browser, "the update sheet");
  const text = await dialog().getText();
  assert.match(text, /Kettlebrim 0\.1\.2 is ready/);
  assert.match(text, /You have 0\.1\.1\. Your projects and settings stay as they are\./);
  const notes = await browser.execute(() => {
    // The notes' own text, inside the box that scrolls them.
    const box = document.querySelector(".update-notes .update-notes-text");
    const range = document.createRange();
    range.selectNodeContents(box);
    const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    return {
      text: box.textContent,
      elements: box.children.length,
      whiteSpace: getComputedStyle(box).whiteSpace,
      lines: tops.size,
    };
  });
  assert.deepEqual(notes, { text: NOTES, elements: 0, whiteSpace: "pre-wrap", lines: 2 });
  assert.equal(await installButton().isEnabled(), true);
  assert.doesNotMatch(text, new RegExp(BUSY));
  await shot("update-sheet.png");

  await laterButton().click();
  await dialog().waitForExist({ reverse: true, timeout: 5000 });
  assert.equal((await pageState(browser)).update.open, false);
});

test("while an analysis runs the sheet asks to finish it first", async () => {
  const video = join(app.home, "talk.mp4");
  writeFileSync(video, "not really a video");
  await browser.execute((path) => window.__KB_TEST__.startAnalysis(path), video);
  await browser.waitUntil(async () => hubResponses.length > 0, {
    timeout: 10_000,
    timeoutMsg: "the hub was never asked",
  });
  assert.equal((await pageState(browser)).app.view, "analyzing");

  await openSheet();
  assert.match(await dialog().getText(), new RegExp(BUSY));
  assert.equal(await installButton().isEnabled(), false);
  assert.equal(await laterButton().isEnabled(), true);
  await shot("update-sheet-busy.png");
});

test("once it has ended, installing a copy that is no longer a release is refused in red and nothing restarts", async () => {
  for (const res of hubResponses) res.destroy();
  await browser.waitUntil(async () => (await pageState(browser)).app.view !== "analyzing", {
    timeout: 20_000,
    timeoutMsg: "the analysis never ended",
  });
  const install = installButton();
  await install.waitForEnabled({ timeout: 5000 });
  assert.doesNotMatch(await dialog().getText(), new RegExp(BUSY));

  rmSync(join(release, "kettlebrim", "install.json"));
  await install.click();
  const error = browser.$(".update-sheet .error-text");
  await error.waitForDisplayed({ timeout: 10_000 });
  assert.equal(await error.getText(), NOT_A_RELEASE);
  const color = await browser.execute(() => {
    const probe = document.createElement("span");
    probe.style.color = getComputedStyle(document.documentElement).getPropertyValue("--red-text");
    document.body.append(probe);
    const red = getComputedStyle(probe).color;
    probe.remove();
    return { shown: getComputedStyle(document.querySelector(".update-sheet .error-text")).color, red };
  });
  assert.equal(color.shown, color.red);
  await installButton().waitForEnabled({ timeout: 5000 });
  assert.equal(await laterButton().isEnabled(), true);
  const state = (await pageState(browser)).update;
  assert.deepEqual([state.installing, state.progress], [false, null]);
  await shot("update-sheet-refused.png");

  assert.equal(updates.archiveRequests(), 0);
  const log = JSON.parse((await ipc(browser, "automation.shell_log")).ok);
  assert.equal(log.filter((e) => e.operation === "process.restart").length, 0);

  await laterButton().click();
  await dialog().waitForExist({ reverse: true, timeout: 5000 });
  assert.deepEqual(await violations(browser), []);
});
