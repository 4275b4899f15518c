// The whole road with the keyboard alone, as someone who uses no mouse goes it: the onboarding,
// a video chosen in the file dialog, two clips chosen on their cards, one trimmed in the editor
// and saved, the export, then Library and Settings. No pointer event is sent; at every stop the
// focused control shows its focus ring, and each screen and sheet passes the accessibility check.
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Key } from "webdriverio";
import { checkAccessibility } from "../lib/axe.mjs";
import { clip, makeVideo, placeholderModel, seedClips, seedTranscript } from "../lib/fixtures.mjs";
import { BUNDLE_ID, startApp, violations, waitForPage } from "../lib/harness.mjs";
import { appState, eventually, queueDialogAnswer, settled, waitForView } from "../lib/screens.mjs";

let app;
let browser;
let video;
let projectDir;

before(async () => {
  const home = mkdtempSync(join(tmpdir(), "kb-e2e-"));
  const dataDir = join(home, ".local", "share", BUNDLE_ID);
  video = makeVideo(join(home, "talk.mp4"));
  seedTranscript(dataDir, video);
  projectDir = seedClips(dataDir, video, [
    clip("clip-01", 10, 14, { title: "The garage", score: 91 }),
    clip("clip-02", 40, 43, { title: "Doubling the price", score: 72 }),
    clip("clip-03", 60, 120, { title: "Boring habits", score: 45 }),
  ]);
  placeholderModel(dataDir);
  app = await startApp({ home, onboarded: false });
  browser = app.browser;
});

after(async () => {
  await app?.stop();
});

// What has focus: its name (label or text), the screen or step it is on, and whether it shows
// a ring of at least 2 px (the link field draws the ring of its input).
const focus = () =>
  browser.execute(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return { name: null, ring: false };
    const ring = (el) => {
      const s = getComputedStyle(el);
      return s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2;
    };
    const field = e.closest(".link-field");
    return {
      name: (e.getAttribute("aria-label") ?? e.textContent ?? "").trim(),
      role: e.getAttribute("role") ?? e.tagName.toLowerCase(),
      // WebKit never counts a focused player as focus-visible: its ring comes with :focus.
      ring:
        e.matches(e.tagName === "VIDEO" ? ":focus" : ":focus-visible") && (ring(e) || (field !== null && ring(field))),
    };
  });

// Waits until focus is on what `wanted` names (its name, or a RegExp of it; `role` when given)
// and shows its ring.
async function focusOn(wanted, role = null) {
  const accepts = (f) =>
    (wanted instanceof RegExp ? wanted.test(f.name ?? "") : f.name === wanted) && f.ring && (!role || f.role === role);
  return eventually(browser, focus, accepts, { what: `the focus (waiting for ${wanted} ${role ?? ""} with its ring)` });
}

// Presses Tab (Shift+Tab with `back`) until focus reaches `wanted`; every control passed on the
// way shows its ring.
async function tabTo(wanted, { back = false, most = 40 } = {}) {
  const matches = (f) => (wanted instanceof RegExp ? wanted.test(f.name ?? "") : f.name === wanted);
  const passed = [];
  for (let i = 0; i < most; i++) {
    await browser.keys(back ? [Key.Shift, Key.Tab] : [Key.Tab]);
    const f = await focus();
    passed.push(f.name);
    assert.ok(f.ring, `no focus ring on ${JSON.stringify(f)}`);
    if (matches(f)) return passed;
  }
  assert.fail(`Tab never reached ${wanted}: passed ${JSON.stringify(passed)}`);
}

const press = (key) => browser.keys([key]);
const valueOf = (name) =>
  browser.execute((n) => document.querySelector(`[aria-label="${n}"]`)?.getAttribute("aria-valuetext"), name);

// The focused heading's top: its screen's top row starts as far down as the sidebar's
// wordmark, and the heading's focus ring lies inside the screen's scrolling box, not cut off.
async function assertHeadroom(where) {
  const seen = await browser.execute(() => {
    const h = document.activeElement;
    const s = getComputedStyle(h);
    const ring = parseFloat(s.outlineWidth) + parseFloat(s.outlineOffset);
    const row = h.closest(".results-bar, .collection-head") ?? h;
    return {
      wordmark: Math.round(document.querySelector(".wordmark").getBoundingClientRect().top),
      row: Math.round(row.getBoundingClientRect().top),
      ringTop: h.getBoundingClientRect().top - ring,
      screenTop: h.closest(".screen").getBoundingClientRect().top,
    };
  });
  assert.equal(seen.row, seen.wordmark, `${where}: ${JSON.stringify(seen)}`);
  assert.ok(seen.ringTop >= seen.screenTop, `${where}: the ring is cut off: ${JSON.stringify(seen)}`);
}
const checked = (selector) => browser.execute((s) => document.querySelector(s)?.getAttribute("aria-checked"), selector);

test("the onboarding by keyboard: the speech cards follow the arrows", async () => {
  await waitForPage(browser, '[data-step="Welcome"]', "the Welcome step");
  await settled(browser);
  await checkAccessibility(browser, "the Welcome step");
  await tabTo("Continue");
  await press(Key.Enter);
  await waitForPage(browser, '[data-step="Speech"]', "the Speech step");
  await settled(browser);
  await checkAccessibility(browser, "the Speech step");
  // The step comes in on its heading; the next stop is the group's one: the chosen card, named
  // by its name first.
  await focusOn("How should it listen?", "h1");
  const passed = await tabTo(/^Fast/);
  assert.deepEqual(passed.length, 1, JSON.stringify(passed));
  const cards = '[role="radiogroup"] [role="radio"]';
  const states = () =>
    browser.execute((s) => [...document.querySelectorAll(s)].map((c) => c.getAttribute("aria-checked")), cards);
  assert.deepEqual(await states(), ["true", "false", "false"]);
  // What a screen reader finds as each card takes the focus: already checked, never "not selected".
  await browser.execute(() => {
    window.__radioArrivals = [];
    document.addEventListener("focusin", (e) => {
      if (e.target.getAttribute("role") === "radio") window.__radioArrivals.push(e.target.getAttribute("aria-checked"));
    });
  });
  await press(Key.ArrowDown);
  await focusOn(/^Accurate/);
  assert.deepEqual(await states(), ["false", "true", "false"]);
  await press(Key.ArrowUp);
  await focusOn(/^Fast/);
  assert.deepEqual(await states(), ["true", "false", "false"]);
  assert.deepEqual(await browser.execute(() => window.__radioArrivals), ["true", "true"]);
  await tabTo("Continue");
  await press(Key.Enter);
  await waitForPage(browser, '[data-step="Clip finder"]', "the Clip finder step");
  await settled(browser);
  await checkAccessibility(browser, "the Clip finder step");
  await tabTo("Start using Kettlebrim");
  await press(Key.Enter);
  await waitForPage(browser, "nav", "the frame");
  // The new screen's heading takes the focus.
  await focusOn("Long video in. Short clips out.", "h1");
});

test("Home: the video comes through the file dialog, the results follow", async () => {
  await settled(browser);
  await checkAccessibility(browser, "the Home screen");
  await tabTo(/^Drop a video here/);
  await queueDialogAnswer(browser, video);
  await press(Key.Enter);
  await waitForView(browser, "results");
  await browser.waitUntil(async () => (await browser.$$("[data-clip]").length) === 3, {
    timeout: 60_000,
    timeoutMsg: "the results never showed three clips",
  });
  await focusOn("talk", "h1");
  await assertHeadroom("the results screen");
  await checkAccessibility(browser, "the results screen");
});

test("results: two clips chosen on their cards by Space and Enter", async () => {
  await tabTo("Deselect All");
  await press(Key.Enter);
  await eventually(browser, async () => [...(await appState(browser)).selected], [], { what: "the selection" });
  await tabTo("The garage");
  assert.equal((await focus()).role, "checkbox");
  await press(Key.Space);
  await tabTo("Doubling the price");
  await press(Key.Enter);
  await eventually(browser, async () => [...(await appState(browser)).selected].sort(), ["clip-01", "clip-02"], {
    what: "the selection",
  });
  assert.deepEqual(
    await Promise.all(["clip-01", "clip-02", "clip-03"].map((id) => checked(`[data-clip="${id}"] [role="checkbox"]`))),
    ["true", "true", "false"],
  );
});

test("the captions sheet holds the focus and gives it back", async () => {
  await tabTo(/^(Bold Pop|Captions|No captions)$/, { back: true });
  const opener = (await focus()).name;
  await press(Key.Enter);
  await browser.$('[role="dialog"]').waitForExist({ timeout: 5000 });
  await focusOn("Done");
  await checkAccessibility(browser, "the captions sheet");
  // From the first control backwards: the last one of the sheet, not the window under it.
  await browser.keys([Key.Shift, Key.Tab]);
  await focusOn("+ Add font…");
  await press(Key.Tab);
  await focusOn("Done");
  await press(Key.Escape);
  await browser.$('[role="dialog"]').waitForExist({ reverse: true, timeout: 5000 });
  await focusOn(opener);
});

test("the editor: trimmed by keys and saved; focus returns to the card", async () => {
  await tabTo("Trim and preview The garage");
  await press(Key.Enter);
  await waitForView(browser, "editor");
  await focusOn("Trim and preview The garage", "h1");
  await settled(browser);
  await checkAccessibility(browser, "the clip editor");
  await tabTo("Clip end");
  // One press a call: keys named twice in one call are pressed once. Ten steps of 0.1 s.
  for (let i = 0; i < 10; i++) await press(Key.ArrowLeft);
  await eventually(browser, () => valueOf("Clip end"), "0:13.0", { what: "the clip end" });
  await press(Key.PageUp);
  await eventually(browser, () => valueOf("Clip end"), "0:18.0", { what: "the clip end after Page Up" });
  await press(Key.PageDown);
  await eventually(browser, () => valueOf("Clip end"), "0:13.0", { what: "the clip end after Page Down" });
  // The playhead moves by its keys while the preview is paused, and "[" sets the start there.
  await tabTo("Playhead", { back: true });
  assert.equal(await valueOf("Playhead"), "0:10.0");
  await press(Key.PageDown);
  await eventually(browser, () => valueOf("Playhead"), "0:05.0", { what: "the playhead after Page Down" });
  await press("[");
  await eventually(browser, () => valueOf("Clip start"), "0:05.0", { what: "the clip start set at the playhead" });
  // And is said.
  await eventually(
    browser,
    () => browser.execute(() => document.querySelector('[aria-live="polite"]')?.textContent),
    "Clip start 0:05.0",
    { what: "the start said" },
  );
  await press(Key.PageUp);
  await eventually(browser, () => valueOf("Playhead"), "0:10.0", { what: "the playhead after Page Up" });
  await press("[");
  await eventually(browser, () => valueOf("Clip start"), "0:10.0", { what: "the clip start set again" });
  await tabTo("Save", { back: true });
  await press(Key.Enter);
  await waitForView(browser, "results", 90_000);
  await focusOn("Trim and preview The garage");
  assert.equal(
    await browser.execute(() => document.activeElement.closest("[data-clip]")?.getAttribute("data-clip")),
    "clip-01",
  );
  const [saved] = JSON.parse(readFileSync(join(projectDir, "clips-active.json"), "utf8"));
  assert.deepEqual([saved.id, saved.start, saved.end], ["clip-01", 10, 13]);
});

test("the export by keyboard", async () => {
  await tabTo("Export 2 Clips", { back: true });
  await press(Key.Enter);
  await browser.waitUntil(
    () =>
      browser.execute(() =>
        ["clip-01", "clip-02"].every((id) =>
          document.querySelector(`[data-clip="${id}"]`)?.textContent.includes("Exported"),
        ),
      ),
    { timeout: 180_000, interval: 250, timeoutMsg: "the two clips were never exported" },
  );
  await settled(browser);
  await checkAccessibility(browser, "the results with two exported clips");
});

test("Library, Exports, Insights and Settings from the sidebar; the Settings sheet wraps and gives focus back", async () => {
  await tabTo("Library");
  await press(Key.Enter);
  await browser.$('[data-screen="library"]').waitForExist({ timeout: 10_000 });
  await focusOn("Library", "h1");
  await assertHeadroom("the Library screen");
  await checkAccessibility(browser, "the Library screen");
  // The tile is named by its title first; its remove question goes when the focus leaves it.
  await tabTo(/^talk, 3 clips · .*, 2:30$/);
  await tabTo("Remove talk");
  await press(Key.Enter);
  await focusOn("Confirm remove talk");
  await browser.keys([Key.Shift, Key.Tab]);
  await focusOn(/^talk, 3 clips · /);
  await press(Key.Tab);
  await focusOn("Remove talk");
  assert.equal(await browser.$$(".project-card").length, 1);
  for (const [section, key] of [
    ["Exports", "exports"],
    ["Insights", "insights"],
  ]) {
    await tabTo(section);
    await press(Key.Enter);
    await browser.$(`[data-screen="${key}"]`).waitForExist({ timeout: 10_000 });
    await focusOn(section, "h1");
    await assertHeadroom(`the ${section} screen`);
    await checkAccessibility(browser, `the ${section} screen`);
  }
  await tabTo("Settings");
  await press(Key.Enter);
  await browser.$('[role="dialog"]').waitForExist({ timeout: 5000 });
  await focusOn("Done");
  // Wait for the sections that load, so the last control is the last one.
  await browser.$("button=Send crash reports").waitForExist({ timeout: 10_000 });
  await checkAccessibility(browser, "the Settings sheet");
  await browser.keys([Key.Shift, Key.Tab]);
  await focusOn("Send crash reports");
  await press(Key.Tab);
  await focusOn("Done");
  await press(Key.Escape);
  await browser.$('[role="dialog"]').waitForExist({ reverse: true, timeout: 5000 });
  await focusOn("Settings", "button");
});

test("the road caused no policy violation", async () => {
  assert.deepEqual(await violations(browser), []);
});
