// What a blind user hears from the desktop's own screen reader, by keyboard: Orca runs on the
// flow's display and bus, keys go in through the display as a keyboard's do, and every text
// Orca speaks is read back from its own log. Each screen and onboarding step says where the user
// is as it comes in, an arrow in a radio group speaks the option it checks as selected, a button
// renamed in place is met with its new name, and a refused drop's toast, the analysis stages, the
// results, a busy line and the found clips are spoken as they happen.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startOllama } from "../fakes/ollama.mjs";
import { checkAccessibility } from "../lib/axe.mjs";
import { makeVideo, placeholderModel, seedTranscript } from "../lib/fixtures.mjs";
import { appearance, artifacts, repo, startApp, violations, waitForFrame, waitForPage } from "../lib/harness.mjs";
import { processesOf, saidAsNotification, startOrca } from "../lib/orca.mjs";
import { appState, eventually, freshHome, queueDialogAnswer, settled, waitForView } from "../lib/screens.mjs";

const pressKeys = (keys) => execFileSync("python3", [join(repo, "tests", "e2e", "lib", "press_keys.py"), keys]);

let videos;
let video;

before(() => {
  videos = mkdtempSync(join(tmpdir(), "kb-e2e-videos-"));
  video = makeVideo(join(videos, "talk.mp4"));
});

after(() => rmSync(videos, { recursive: true, force: true }));

// Waits until Orca has spoken `wanted` as a notification (the text, or a RegExp of the whole
// spoken log) after its first `since` lines, and gives back what it spoke from there; a timeout
// names the last lines it did speak.
async function hears(orca, wanted, { timeout = 20_000, since = 0 } = {}) {
  const spoken = () => orca.spoken().slice(since);
  const heard = () =>
    typeof wanted === "string" ? saidAsNotification(spoken(), wanted) : wanted.test(spoken().join("\n"));
  const deadline = Date.now() + timeout;
  while (!heard()) {
    if (Date.now() > deadline)
      assert.fail(`Orca never spoke ${wanted}; its last lines:\n${orca.spoken().slice(-15).join("\n")}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return spoken();
}

const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Presses Tab on the display until the page's focus is on an element `selector` matches (and,
// with `text`, whose text that is).
async function tabTo(browser, selector, { backwards = false, most = 12, text = null } = {}) {
  const there = (s, t) =>
    document.activeElement?.matches(s) === true && (t === null || document.activeElement.textContent.trim() === t);
  for (let i = 0; i < most; i++) {
    if (await browser.execute(there, selector, text)) return;
    pressKeys(backwards ? "Shift_L+Tab" : "Tab");
    await new Promise((r) => setTimeout(r, 150));
  }
  assert.fail(`Tab never reached ${selector}`);
}

// One session: Orca first, then the app in the same home folder; afterwards the spoken log is
// kept beside the other artifacts and nothing of the reader is left running.
async function withReader(home, options, body) {
  const orca = await startOrca(home);
  let app;
  try {
    app = await startApp({ home, ...options });
    await body(app, orca);
  } finally {
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(
      join(artifacts, `orca-spoken-${appearance()}-${options.onboarded ? "road" : "onboarding"}.txt`),
      orca.spoken().join("\n") + "\n",
    );
    await app?.stop({ keepHome: true });
    await orca.stop();
    const left = processesOf(home);
    rmSync(home, { recursive: true, force: true });
    assert.deepEqual(left, [], "processes left behind");
  }
}

test("each onboarding step says which step it is as it comes in; its radio arrows and renamed button are spoken right", async () => {
  const { home } = freshHome();
  await withReader(home, { onboarded: false }, async ({ browser }, orca) => {
    await waitForPage(browser, '[data-step="Welcome"]', "the Welcome step");
    await hears(orca, "Step 1 of 3. Welcome to Kettlebrim.");
    await checkAccessibility(browser, "the Welcome step");
    await tabTo(browser, "button.primary");
    pressKeys("Return");
    await hears(orca, "Step 2 of 3. How should it listen?");
    await settled(browser);

    // Arrows in the radio group: the option the focus moves to is spoken as the selected one,
    // never as "not selected" with its check still to come; round the ends both ways.
    await tabTo(browser, '[role="radio"][aria-checked="true"]');
    for (const [key, title] of [
      ["Right", "Accurate"],
      ["Down", "Best, any language"],
      ["Right", "Fast"],
      ["Left", "Best, any language"],
      ["Up", "Accurate"],
    ]) {
      const since = orca.spoken().length;
      pressKeys(key);
      const said = (await hears(orca, new RegExp(`${literal(title)}[^]*?\\b(not )?selected\\b`), { since })).join("\n");
      const state = said.match(new RegExp(`${literal(title)}[^]*?\\b((?:not )?selected)\\b`))[1];
      assert.equal(state, "selected", `${key} to ${title} was spoken:\n${said}`);
      const focused = await browser.execute(() => [
        document.activeElement.querySelector(".card-title")?.textContent,
        document.activeElement.getAttribute("aria-checked"),
      ]);
      assert.deepEqual(focused, [title, "true"], `${key} to ${title}`);
    }

    await tabTo(browser, "button.primary");
    pressKeys("Return");
    await hears(orca, "Step 3 of 3. Who picks the clips?");
    // The forward button was renamed as the last step came in: met again, it says its new name.
    let since = orca.spoken().length;
    await tabTo(browser, "button.primary");
    let said = await hears(orca, /Start using Kettlebrim push button/, { since });
    assert.doesNotMatch(said.join("\n"), /Continue/);
    // Back, and the step is said again.
    await tabTo(browser, ".onboarding-buttons button.plain", { backwards: true });
    pressKeys("Return");
    const spoken = await hears(
      orca,
      /Step 2 of 3\. How should it listen\?[^]*Step 3 of 3[^]*Step 2 of 3\. How should it listen\?/,
    );
    assert.ok(spoken.length > 0);
    // And back on an earlier step it is "Continue" again.
    since = orca.spoken().length;
    await tabTo(browser, "button.primary");
    said = await hears(orca, /Continue push button/, { since });
    assert.doesNotMatch(said.join("\n"), /Start using/);
    assert.deepEqual(await violations(browser), []);
  });
});

test("the road by keyboard: arrivals, a refused drop, the stages, the results, a busy line and the found clips are spoken", async () => {
  const ollama = await startOllama();
  const { home, dataDir } = freshHome();
  seedTranscript(dataDir, video);
  placeholderModel(dataDir);
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(
    join(dataDir, "ai-settings.json"),
    JSON.stringify({ provider: "ollama", models: {}, base_urls: { ollama: ollama.url }, custom_prompt: "" }, null, 2),
  );
  try {
    await withReader(home, { onboarded: true }, async ({ browser }, orca) => {
      await waitForFrame(browser);
      await hears(orca, "Home.");
      await checkAccessibility(browser, "Home");

      // Tab goes round the page and never leaves it for one of the window's own widgets.
      const stops = await browser.execute(
        () =>
          [...document.querySelectorAll("a[href], button, input, select, textarea, summary, [tabindex]")].filter(
            (e) => e.tabIndex >= 0 && !e.disabled && e.checkVisibility(),
          ).length,
      );
      const seen = new Set();
      for (let i = 0; i < stops + 2; i++) {
        pressKeys(i % 5 === 4 ? "Shift_L+Tab" : "Tab");
        const at = await eventually(
          browser,
          () =>
            browser.execute(() =>
              document.hasFocus() && document.activeElement !== document.body ? document.activeElement.outerHTML : null,
            ),
          (v) => v !== null,
          { timeout: 3000, what: `the page's focus after Tab ${i + 1}` },
        );
        seen.add(at);
      }
      assert.ok(seen.size >= Math.min(stops, 3), `Tab visited ${seen.size} of ${stops} controls`);

      // A failure's toast, at once.
      const notes = join(videos, "notes.txt");
      writeFileSync(notes, "not a video");
      await browser.execute(
        (paths) => window.__kbEvent("shell://drag-drop", { type: "drop", paths, position: { x: 40, y: 40 } }),
        [notes],
      );
      await hears(orca, "Drop an MP4, MOV, MKV or WEBM video.");

      // The video chosen by keyboard: the analysing screen, its stages, then the results.
      await queueDialogAnswer(browser, video);
      await tabTo(browser, ".drop-zone");
      pressKeys("Return");
      await hears(orca, "Analyzing. Finding your best moments.");
      await waitForView(browser, "results");
      const clips = (await appState(browser)).analysis.clips.length;
      const spoken = await hears(orca, `Results. ${clips} ${clips === 1 ? "clip" : "clips"}.`);
      assert.ok(
        spoken.some((line) => /^(notification )?(Extracting audio|Transcribing|Finding clips)/.test(line)),
        `no stage was spoken:\n${spoken.join("\n")}`,
      );
      await checkAccessibility(browser, "Results");

      // Find clips with AI: its busy line as it starts, then what it found.
      await tabTo(browser, ".results-actions button.plain");
      pressKeys("Return");
      const find = await browser.$('[role="dialog"][aria-label="Find clips with AI"]');
      await find.waitForDisplayed({ timeout: 5000 });
      const findButton = await find.$("button=Find Clips");
      await browser.waitUntil(() => findButton.isEnabled(), {
        timeout: 10_000,
        timeoutMsg: "Find Clips stayed disabled",
      });
      await tabTo(browser, ".find-ai button.primary");
      pressKeys("Return");
      await hears(orca, "Finding clips with qwen3:8b…");
      await hears(orca, /notification Found \d+ clips with qwen3:8b/);
      await find.waitForExist({ reverse: true, timeout: 10_000 });

      // Another section by keyboard: its arrival.
      await tabTo(browser, 'nav button:not([aria-current="page"])', { backwards: true, most: 30 });
      const section = await browser.execute(() => document.activeElement.textContent.trim());
      pressKeys("Return");
      await hears(orca, `${section}.`);
      await waitForPage(browser, `[data-screen="${section.toLowerCase()}"]`);
      await checkAccessibility(browser, section);

      // A name changed under the user's key press is said at once, and the control met again
      // after the change is read by its name of now: the project's remove button asks, then
      // goes back to "Remove" once the focus has left it.
      if (section !== "Library") {
        await tabTo(browser, "nav button", { text: "Library", backwards: true, most: 30 });
        pressKeys("Return");
        await hears(orca, "Library.");
      }
      await waitForPage(browser, '[data-screen="library"] .card-remove');
      const title = await browser.execute(() => document.querySelector(".project-card .card-title").textContent);
      let since = orca.spoken().length;
      await tabTo(browser, ".card-remove");
      await hears(orca, new RegExp(`^Remove ${literal(title)} push button`, "m"), { since });
      since = orca.spoken().length;
      pressKeys("Return");
      await hears(orca, new RegExp(`^notification Confirm remove ${literal(title)}\\.?$`, "m"), { since });
      since = orca.spoken().length;
      pressKeys("Shift_L+Tab");
      await hears(orca, /push button/, { since });
      since = orca.spoken().length;
      pressKeys("Tab");
      const said = await hears(orca, new RegExp(`^Remove ${literal(title)} push button`, "m"), { since });
      assert.doesNotMatch(said.join("\n"), /Confirm/);
      // Nothing was removed: the question was only asked.
      assert.equal(await browser.execute(() => document.querySelectorAll(".project-card").length), 1);
      assert.deepEqual(await violations(browser), []);
    });
  } finally {
    await ollama.close();
  }
});
