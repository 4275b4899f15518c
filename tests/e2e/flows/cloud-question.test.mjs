// With cloud transcription switched on and no OpenAI key stored, an analysis first asks: the
// question says what is missing, Escape goes back Home, and "this computer" analyses here.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { makeVideo, placeholderModel, seedTranscript } from "../lib/fixtures.mjs";
import { ipc, startApp, violations, waitForFrame } from "../lib/harness.mjs";
import { appState, freshHome, queueDialogAnswer, screenshot, settled, waitForView } from "../lib/screens.mjs";
import { checkAccessibility } from "../lib/axe.mjs";

let videos;
let video;

before(() => {
  videos = mkdtempSync(join(tmpdir(), "kb-e2e-videos-"));
  video = makeVideo(join(videos, "talk.mp4"));
});

after(() => rmSync(videos, { recursive: true, force: true }));

test("no key: Transcribe is disabled; Escape returns Home; Use this computer instead analyses", async () => {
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
    const ask = async () => {
      await queueDialogAnswer(browser, video);
      await (await browser.$("button.drop-zone")).click();
      const sheet = await browser.$('[role="dialog"][aria-label="Transcribe with OpenAI?"]');
      // Shown once it has faded in: the driver reads no text from a transparent sheet.
      await sheet.waitForDisplayed({ timeout: 15_000 });
      await settled(browser);
      return sheet;
    };

    let sheet = await ask();
    const text = await browser.execute(() => document.querySelector('[role="dialog"]').textContent);
    assert.match(text, /^Transcribe with OpenAI\?/);
    assert.match(text, /Add your OpenAI API key first\./);
    assert.match(text, /Estimated cost · 3 min of audio/);
    assert.equal(await (await sheet.$("button=Transcribe")).isEnabled(), false);
    await screenshot(browser, "cloud-question.png");
    await checkAccessibility(browser, "the cloud transcription question");
    await browser.keys(["Escape"]);
    const back = await waitForView(browser, "import");
    assert.deepEqual([back.cloudConfirm, back.toast, back.analysis], [null, null, null]);
    await sheet.waitForExist({ reverse: true, timeout: 5000 });

    sheet = await ask();
    await (await sheet.$("button=Use this computer instead (free)")).click();
    const s = await waitForView(browser, "results");
    assert.equal(s.analysis.title, "talk");
    assert.equal((await appState(browser)).cloudConfirm, null);
    assert.equal(
      JSON.parse((await ipc(browser, "list_projects", { limit: 1 })).ok)[0].project_dir,
      s.analysis.project_dir,
    );
    assert.deepEqual(await violations(browser), []);
  } finally {
    await app.stop();
  }
});
