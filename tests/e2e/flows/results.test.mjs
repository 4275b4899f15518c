// The results screen on a seeded project: exporting two short clips that then play in their
// cards, the captions sheet with a font added through the dialog, and stopping a long export.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { clip, makeVideo, placeholderModel, seedClips, seedTranscript } from "../lib/fixtures.mjs";
import { BUNDLE_ID, artifacts, ipc, pageState, startApp, violations, waitForFrame } from "../lib/harness.mjs";
import { eventually, screenshot, settled } from "../lib/screens.mjs";

const FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Oblique.ttf";
let app;
let projectDir;

before(async () => {
  const home = mkdtempSync(join(tmpdir(), "kb-e2e-"));
  const dataDir = join(home, ".local", "share", BUNDLE_ID);
  const video = makeVideo(join(home, "talk.mp4"));
  seedTranscript(dataDir, video);
  projectDir = seedClips(dataDir, video, [
    clip("clip-01", 10, 13, { title: "The garage", score: 91 }),
    clip("clip-02", 40, 43, { title: "Doubling the price", score: 72 }),
    clip("clip-03", 60, 120, { title: "Boring habits", score: 45 }),
  ]);
  placeholderModel(dataDir);
  app = await startApp({ home });
  await waitForFrame(app.browser);
  // Straight to the analysis of the seeded video, as the Home screen would start it.
  await app.browser.execute((path) => void window.__KB_TEST__.startAnalysis(path), video);
  await app.browser.waitUntil(async () => (await app.browser.$$("[data-clip]").length) === 3, {
    timeout: 60_000,
    timeoutMsg: "the results never showed three clips",
  });
  // The analysing screen fades out over them first.
  await settled(app.browser);
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  await app?.stop();
});

const card = (id) => app.browser.$(`[data-clip="${id}"]`);
const button = (text) => app.browser.$(`button=${text}`);
const shellLog = async () => JSON.parse((await ipc(app.browser, "automation.shell_log")).ok);
const text = async (id) => (await card(id)).getText();

test("two short clips export, play in their cards and are announced", async () => {
  const { browser } = app;
  await screenshot(browser, "results.png");
  await (await button("Deselect All")).click();
  await (await button("Select All")).waitForExist({ timeout: 5000 });
  await (await card("clip-01")).click();
  await (await card("clip-02")).click();
  await browser.execute(() => window.__KB_TEST__.pretendUnfocused(true));
  await (await button("Export 2 Clips")).click();
  await browser.waitUntil(
    async () => (await text("clip-01")).includes("Exported") && (await text("clip-02")).includes("Exported"),
    { timeout: 180_000, interval: 250, timeoutMsg: "the two clips were never exported" },
  );
  await browser.waitUntil(
    () =>
      browser.execute(() =>
        [...document.querySelectorAll("[data-clip] video")].map((v) => v.readyState).every((r) => r >= 2),
      ),
    { timeout: 20_000, timeoutMsg: "the exported players never loaded" },
  );
  assert.equal(await browser.execute(() => document.querySelectorAll("[data-clip] video").length), 2);
  // The count shows once the export has ended, which may come a moment after the cards.
  await eventually(browser, () => browser.$(".results-sub").getText(), /2 exported/, {
    what: "the line under the bar",
  });
  await screenshot(browser, "results-exported.png");
  const outputs = ["clip-01", "clip-02"].map((id) => join(projectDir, "exports", `${id}.mp4`));
  for (const file of outputs) assert.ok(existsSync(file), file);
  assert.equal(await (await card("clip-03")).$("video").isExisting(), false);

  await (await card("clip-01")).$("button=Show in Folder").click();
  // The notification follows the export's answer on its own, through the permission question.
  const log = await eventually(
    browser,
    shellLog,
    (entries) => ["opener.reveal_item", "notification.notify"].every((op) => entries.some((e) => e.operation === op)),
    { what: "the shell log" },
  );
  assert.deepEqual(log.find((e) => e.operation === "opener.reveal_item").args, { paths: [outputs[0]] });
  assert.deepEqual(
    log.filter((e) => e.operation === "notification.notify").map((e) => e.args),
    [{ title: "Export finished", body: "2 clips are ready to post." }],
  );
  // The player's own clicks leave the selection alone.
  await (await card("clip-02")).$("video").click();
  assert.deepEqual((await pageState(browser)).app.selected.sort(), ["clip-01", "clip-02"]);
  await browser.execute(() => window.__KB_TEST__.pretendUnfocused(false));
});

test("the captions sheet: every style and None, which clears the players; a font added through the dialog, then removed", async () => {
  const { browser } = app;
  // The opener's tooltip is the page's own (the system's one of a title outstays the sheet): it
  // shows while the pointer rests on the button and goes as the sheet opens.
  const tip = () =>
    browser.execute(() => {
      const b = document.querySelector(".captions-button");
      const t = document.getElementById(b.getAttribute("aria-describedby"));
      const s = getComputedStyle(t);
      return {
        title: b.hasAttribute("title"),
        text: t.textContent,
        shown: s.display !== "none" && s.visibility === "visible",
      };
    });
  await (await button("Bold Pop")).moveTo();
  await eventually(
    browser,
    tip,
    { title: false, text: "Caption style and font", shown: true },
    { what: "the tooltip" },
  );
  await (await button("Bold Pop")).click();
  const sheet = await browser.$('[role="dialog"][aria-label="Captions"]');
  await sheet.waitForDisplayed({ timeout: 5000 });
  assert.deepEqual(await tip(), { title: false, text: "Caption style and font", shown: false });
  const names = await browser.execute(() =>
    [...document.querySelectorAll(".style-tile")].map((t) => t.querySelector(".style-name").textContent),
  );
  const styles = JSON.parse((await ipc(browser, "caption_styles")).ok).map((s) => s.name);
  assert.ok(styles.length > 0);
  assert.deepEqual(names, [...styles, "None"]);

  await (
    await browser.$('//button[contains(@class, "style-tile")][.//span[@class="style-name" and .="None"]]')
  ).click();
  await browser.waitUntil(async () => (await browser.$$("[data-clip] video").length) === 0, { timeout: 5000 });
  assert.equal((await pageState(browser)).app.styleId, null);

  await ipc(browser, "automation.queue_dialog_answer", { path: FONT });
  await (await button("+ Add font…")).click();
  const chosen = async () => (await browser.$('.chip[aria-pressed="true"]')).getText();
  await browser.waitUntil(async () => (await chosen()) === "DejaVu Sans", {
    timeout: 10_000,
    timeoutMsg: "the font never became the chosen chip",
  });
  assert.equal(await browser.execute(() => localStorage.getItem("captionFont")), "DejaVu Sans");
  const dialog = (await shellLog()).filter((e) => e.operation === "dialog.open").at(-1);
  assert.deepEqual(dialog.args.filters, [{ name: "Font", extensions: ["ttf", "otf", "TTF", "OTF"] }]);
  await screenshot(browser, "captions-sheet.png");

  await (await browser.$(".chip-wrap")).moveTo();
  await (await browser.$('button[aria-label="Remove DejaVu Sans"]')).click();
  await browser.waitUntil(async () => (await browser.$$(".chip-wrap").length) === 0, { timeout: 10_000 });
  await eventually(browser, chosen, "Style default", { what: "the chosen chip" });
  assert.equal(await browser.execute(() => localStorage.getItem("captionFont")), null);
  assert.equal((await pageState(browser)).app.font, null);

  await (await button("Done")).click();
  await sheet.waitForExist({ reverse: true, timeout: 5000 });
  await (await button("No captions")).waitForExist({ timeout: 5000 });
});

test("Stop during the long clip's render: no toast, no progress bar, no file", async () => {
  const { browser } = app;
  await (await card("clip-01")).click();
  await (await card("clip-02")).click();
  await (await card("clip-03")).click();
  await (await button("Export 1 Clip")).click();
  await browser.waitUntil(async () => (await text("clip-03")).includes("Rendering"), {
    timeout: 120_000,
    interval: 100,
    timeoutMsg: "the long clip never started rendering",
  });
  await (await button("Stop")).click();
  await browser.waitUntil(async () => (await pageState(browser)).app.exporting === false, { timeout: 30_000 });
  const s = (await pageState(browser)).app;
  assert.deepEqual([s.toast, s.renders], [null, {}]);
  // The page renders the ended export a moment after the store has it.
  await (await button("Export 1 Clip")).waitForExist({ timeout: 5000 });
  await eventually(browser, async () => (await browser.$$(".bar")).length, 0, { what: "the progress bars" });
  assert.equal(await browser.$(".toast").isExisting(), false);
  assert.equal(existsSync(join(projectDir, "exports", "clip-03.mp4")), false);
  assert.deepEqual(await violations(browser), []);
});
