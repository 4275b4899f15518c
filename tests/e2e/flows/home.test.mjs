// The Home screen's ways in — the file dialog, drops and a speech-model download on the way —
// and the project they leave behind in Recent, the Library, Insights and Exports, until it is
// removed again.
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { makeVideo, placeholderModel, projectDirFor, seedTranscript, speechModel, talk } from "../lib/fixtures.mjs";
import { ipc, startApp, violations, waitForFrame } from "../lib/harness.mjs";
import {
  analysingSeen,
  eventually,
  freshHome,
  appState,
  openSection,
  queueDialogAnswer,
  screenshot,
  settled,
  shellLog,
  waitForView,
  watchAnalysing,
} from "../lib/screens.mjs";

let videos;
let video;

before(() => {
  videos = mkdtempSync(join(tmpdir(), "kb-e2e-videos-"));
  video = makeVideo(join(videos, "talk.mp4"));
});

after(() => rmSync(videos, { recursive: true, force: true }));

async function clickZone(browser) {
  await (await browser.$("button.drop-zone")).click();
}

test("a video from the dialog is analysed into results; after a restart it is in Recent, the Library and Insights until removed", async () => {
  const { home, dataDir } = freshHome();
  placeholderModel(dataDir);
  seedTranscript(dataDir, video);
  let app = await startApp({ home });
  try {
    const { browser } = app;
    await waitForFrame(browser);
    await eventually(browser, () => browser.$("h1").getText(), "Long video in. Short clips out.", {
      what: "the heading",
    });
    await browser.execute(() => window.__KB_TEST__.pretendUnfocused(true));
    await watchAnalysing(browser);
    await queueDialogAnswer(browser, video);
    await clickZone(browser);
    const s = await waitForView(browser, "results");
    assert.equal(s.analysis.title, "talk");
    assert.ok(s.analysis.clips.length > 0);
    assert.equal(s.selected.length, Math.min(5, s.analysis.clips.length));
    const seen = await analysingSeen(browser);
    assert.ok(seen.length > 0, "the analysing screen never showed");
    assert.equal(seen[0].heading, "Finding your best moments");
    assert.equal(seen[0].name, "talk.mp4");
    assert.deepEqual(
      seen[0].rows.map((r) => r.split(":")[0]),
      ["audio", "transcribe", "find_clips"],
    );
    const log = await shellLog(browser);
    const dialog = log.find((e) => e.operation === "dialog.open");
    assert.deepEqual(dialog.args.filters, [{ name: "Video", extensions: ["mp4", "mov", "mkv", "webm", "m4v"] }]);
    const note = log.find((e) => e.operation === "notification.notify");
    assert.deepEqual(note?.args, { title: "Clips are ready", body: `${s.analysis.clips.length} clips found in talk.` });
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop({ keepHome: true });
  }

  app = await startApp({ home });
  try {
    const { browser } = app;
    await waitForFrame(browser);
    const recent = await browser.$(".recent");
    await recent.waitForExist({ timeout: 10_000 });
    await screenshot(browser, "home-recent.png");
    assert.equal(await browser.execute(() => document.querySelector(".recent .card-title").textContent), "talk");

    await openSection(browser, "Insights", "insights");
    await (await browser.$(".stat-card")).waitForExist({ timeout: 10_000 });
    const cards = await browser.execute(() =>
      [...document.querySelectorAll(".stat-card")].map((c) => [...c.children].map((d) => d.textContent)),
    );
    assert.deepEqual(cards[0], ["Videos imported", "1", "3 min of video"]);
    await screenshot(browser, "insights.png");

    await openSection(browser, "Exports", "exports");
    await (await browser.$("h2=No exports yet")).waitForExist({ timeout: 10_000 });

    await openSection(browser, "Library", "library");
    await (await browser.$("p=1 video · 2:30 in total")).waitForExist({ timeout: 10_000 });
    await screenshot(browser, "library.png");
    const dir = projectDirFor(app.dataDir, video);
    assert.ok(existsSync(dir));
    // Reached from the search field by the keyboard alone.
    await browser.execute(() => document.querySelector('input[aria-label="Search videos"]').focus());
    let focused = null;
    for (let i = 0; i < 8 && focused !== "Remove talk"; i++) {
      await browser.keys(["Tab"]);
      focused = await browser.execute(() => document.activeElement?.getAttribute("aria-label") ?? null);
    }
    assert.equal(focused, "Remove talk");
    const remove = await browser.$('[data-screen="library"] button[aria-label="Remove talk"]');
    await browser.waitUntil(async () => (await remove.getCSSProperty("opacity")).value === 1, { timeout: 3000 });
    await remove.click();
    const confirm = await browser.$('[data-screen="library"] button[aria-label="Confirm remove talk"]');
    await eventually(browser, () => confirm.getText(), "Remove?", { what: "the remove button" });
    await confirm.click();
    await (await browser.$("h2=No videos yet")).waitForExist({ timeout: 10_000 });
    assert.equal(existsSync(dir), false);
    assert.deepEqual(await ipc(browser, "list_projects", { limit: null }), { ok: "[]" });

    await openSection(browser, "Insights", "insights");
    await (await browser.$("h2=Nothing to count yet")).waitForExist({ timeout: 10_000 });
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
  }
});

// How a project tile shows its title: cut by its own box within the tile, as a block (the
// ellipsis is drawn only on a block's own lines, not in a flex row), with the whole name as
// its tooltip.
const tileTitle = (browser, scope) =>
  browser.execute((scope) => {
    const title = document.querySelector(`${scope} .card-title`);
    const tile = title.closest(".project-card").getBoundingClientRect();
    const box = title.getBoundingClientRect();
    const style = getComputedStyle(title);
    return {
      tooltip: title.title,
      cutByItself: title.scrollWidth > title.clientWidth,
      withinTile: box.left >= tile.left - 0.5 && box.right <= tile.right + 0.5,
      display: style.display,
      overflow: style.textOverflow,
    };
  }, scope);

test("a long file name ends in an ellipsis on the Recent and Library tiles and is whole in their tooltips and the results title's", async () => {
  const stem =
    "How we built the company in a garage while nobody believed in us and what those years taught us about money and patience".slice(
      0,
      116,
    );
  const long = makeVideo(join(videos, `${stem}.mp4`), { seconds: 30 });
  const { home, dataDir } = freshHome();
  placeholderModel(dataDir);
  seedTranscript(dataDir, long, talk(30));
  const app = await startApp({ home });
  try {
    const { browser } = app;
    await waitForFrame(browser);
    await queueDialogAnswer(browser, long);
    await clickZone(browser);
    await waitForView(browser, "results");
    const heading = await browser.$(".results-title h1");
    await heading.waitForExist({ timeout: 10_000 });
    assert.equal(await heading.getAttribute("title"), stem);

    await (await browser.$("button.back-button")).click();
    await (await browser.$(".recent .card-title")).waitForExist({ timeout: 10_000 });
    await settled(browser);
    const shown = { tooltip: stem, cutByItself: true, withinTile: true, display: "block", overflow: "ellipsis" };
    assert.deepEqual(await tileTitle(browser, ".recent"), shown);

    await openSection(browser, "Library", "library");
    await (await browser.$('[data-screen="library"] .card-title')).waitForExist({ timeout: 10_000 });
    assert.deepEqual(await tileTitle(browser, '[data-screen="library"]'), shown);
    await screenshot(browser, "library-long-title.png");
  } finally {
    await app.stop();
  }
});

test("drops: a text file is refused with a toast; a .MOV copy starts an analysis", async () => {
  const { home, dataDir } = freshHome();
  placeholderModel(dataDir);
  const mov = join(videos, "Interview.MOV");
  copyFileSync(video, mov);
  seedTranscript(dataDir, mov);
  const app = await startApp({ home });
  try {
    const { browser } = app;
    const notes = join(videos, "notes.txt");
    writeFileSync(notes, "not a video");
    await waitForFrame(browser);
    const drag = (type, paths) =>
      browser.execute(
        (type, paths) => window.__kbEvent("shell://drag-drop", { type, paths, position: { x: 40, y: 40 } }),
        type,
        paths,
      );
    await drag("enter", [notes]);
    await (await browser.$("span=Release to import")).waitForExist({ timeout: 5000 });
    await drag("drop", [notes]);
    await (await browser.$("div.toast=Drop an MP4, MOV, MKV or WEBM video.")).waitForExist({ timeout: 5000 });
    assert.equal((await appState(browser)).view, "import");
    await watchAnalysing(browser);
    await drag("enter", [notes, mov]);
    await drag("drop", [notes, mov]);
    const s = await waitForView(browser, "results");
    assert.equal(s.input, mov);
    assert.equal(s.analysis.title, "Interview");
    assert.equal((await analysingSeen(browser))[0].name, "Interview.MOV");
  } finally {
    await app.stop();
  }
});

test("without a speech model it is downloaded first from the hub, and its row ends done", async () => {
  const body = speechModel(2 * 1024 * 1024 + 4);
  const hub = createServer((req, res) => {
    if (!req.url.endsWith("/ggml-base.en.bin")) return res.writeHead(404).end();
    res.writeHead(200, { "content-length": String(body.length) });
    // In pieces, with pauses, so the row is seen running.
    let sent = 0;
    const step = () => {
      if (sent >= body.length) return res.end();
      const part = body.subarray(sent, sent + 256 * 1024);
      sent += part.length;
      res.write(part);
      setTimeout(step, 60);
    };
    step();
  });
  await new Promise((r) => hub.listen(0, "127.0.0.1", r));
  const { home, dataDir } = freshHome();
  seedTranscript(dataDir, video);
  const app = await startApp({
    home,
    env: { KETTLEBRIM_MODEL_HUB_ORIGIN: `http://127.0.0.1:${hub.address().port}`, KETTLEBRIM_MODEL_HUB_OWNER: "owner" },
  });
  try {
    const { browser } = app;
    await waitForFrame(browser);
    await (await browser.$("span=148 MB download")).waitForExist({ timeout: 5000 });
    await watchAnalysing(browser);
    await queueDialogAnswer(browser, video);
    await clickZone(browser);
    const s = await waitForView(browser, "results");
    assert.equal(s.models.find((m) => m.id === "base.en").installed, true);
    const modelRow = (await analysingSeen(browser))
      .map((snap) => snap.rows.find((r) => r.startsWith("model:")))
      .filter(Boolean);
    assert.equal(modelRow[0], "model:active");
    assert.equal(modelRow.at(-1), "model:done");
    assert.ok(existsSync(join(app.dataDir, "models", "ggml-base.en.bin")));
  } finally {
    await app.stop();
    hub.close();
  }
});
