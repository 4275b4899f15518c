// A link typed into "Video link": Debian's yt-dlp fetches it from a loopback server (the
// release site is a loopback 404, so the installed copy serves), the generated speech model
// transcribes it, and the results carry the import's title. A slow download can be cancelled.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { makeVideo } from "../lib/fixtures.mjs";
import { repo, startApp, violations, waitForFrame } from "../lib/harness.mjs";
import { analysingSeen, appState, freshHome, screenshot, waitForView, watchAnalysing } from "../lib/screens.mjs";

// The smallest layout the generator makes: random weights decode slowly, so fewer is faster.
const GENERATOR = join(repo, "tests", "core", "speech", "make_whisper_model.py");
const MODEL = join(repo, "build", "e2e", "models", "mini-en.bin");

function generatedModel() {
  if (existsSync(MODEL) && statSync(MODEL).mtimeMs > statSync(GENERATOR).mtimeMs) return MODEL;
  mkdirSync(dirname(MODEL), { recursive: true });
  execFileSync("/usr/bin/python3", [GENERATOR, `${MODEL}.tmp`, "--size", "mini", "--vocab", "51864"], {
    stdio: "inherit",
  });
  renameSync(`${MODEL}.tmp`, MODEL);
  return MODEL;
}
let media;
let server;
let base;
const asked = [];

before(async () => {
  generatedModel();
  media = mkdtempSync(join(tmpdir(), "kb-e2e-media-"));
  const body = readFileSync(makeVideo(join(media, "talk.mp4"), { seconds: 5 }));
  server = createServer((req, res) => {
    asked.push(req.url);
    const path = req.url.split("?")[0];
    if (path === "/talk.mp4") {
      res.writeHead(200, { "content-type": "video/mp4", "content-length": String(body.length) });
      return res.end(body);
    }
    if (path === "/slow.mp4") {
      // A trickle: the download is still running whenever Cancel comes.
      res.writeHead(200, { "content-type": "video/mp4", "content-length": String(body.length) });
      let sent = 0;
      const timer = setInterval(() => {
        if (sent >= body.length || res.destroyed) return clearInterval(timer);
        res.write(body.subarray(sent, sent + 512));
        sent += 512;
      }, 200);
      res.on("close", () => clearInterval(timer));
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => {
  server?.closeAllConnections();
  server?.close();
  rmSync(media, { recursive: true, force: true });
});

function homeWithModel() {
  const { home, dataDir } = freshHome();
  mkdirSync(join(dataDir, "models"), { recursive: true });
  copyFileSync(generatedModel(), join(dataDir, "models", "ggml-base.en.bin"));
  return home;
}

async function importLink(browser, link) {
  const field = await browser.$('input[aria-label="Video link"]');
  await field.setValue(link);
  await (await browser.$("button=Import")).click();
}

test(
  "a link passes Downloading video and ends in results titled by the import",
  { skip: !existsSync("/usr/bin/yt-dlp") && "no /usr/bin/yt-dlp" },
  async () => {
    const app = await startApp({ home: homeWithModel() });
    try {
      const { browser } = app;
      await waitForFrame(browser);
      await watchAnalysing(browser);
      const link = `${base}/talk.mp4`;
      await importLink(browser, link);
      // A random-weight model decodes its 30 s window slowly on a busy machine.
      const s = await waitForView(browser, "results", 300_000);
      assert.equal(s.analysis.title, "talk");
      assert.equal(s.sourceUrl, link);
      assert.equal(s.stageProgress.download, 1);
      assert.ok(s.input.startsWith(join(app.dataDir, "downloads")), s.input);
      const seen = await analysingSeen(browser);
      if (process.env.KB_E2E_DEBUG) console.log(JSON.stringify(seen.map((x) => [x.at, x.rows.join(" ")])));
      assert.equal(seen[0].name, link);
      assert.ok(seen[0].rows[0].startsWith("download:"), JSON.stringify(seen[0]));
      assert.ok(
        seen.some((snap) => snap.rows.includes("download:done") && snap.rows.some((r) => r.startsWith("transcribe:"))),
      );
      assert.ok(
        seen.some((snap) => snap.name === "talk"),
        "the import's title replaced the link",
      );
      await screenshot(browser, "link-import-results.png");
      assert.deepEqual(await violations(browser), []);
    } finally {
      await app.stop();
    }
  },
);

test(
  "Cancel during a slow download returns Home with no toast",
  { skip: !existsSync("/usr/bin/yt-dlp") && "no /usr/bin/yt-dlp" },
  async () => {
    const app = await startApp({ home: homeWithModel() });
    try {
      const { browser } = app;
      await waitForFrame(browser);
      await watchAnalysing(browser);
      await importLink(browser, `${base}/slow.mp4`);
      await (await browser.$("h1=Finding your best moments")).waitForExist({ timeout: 10_000 });
      await browser.waitUntil(async () => asked.includes("/slow.mp4"), {
        timeout: 30_000,
        timeoutMsg: "yt-dlp never asked",
      });
      // In the middle of the file, past yt-dlp's start.
      await new Promise((r) => setTimeout(r, 1500));
      await screenshot(browser, "link-import-downloading.png");
      await (await browser.$("button=Cancel")).click();
      const s = await waitForView(browser, "import", 20_000);
      assert.equal(s.toast, null);
      await new Promise((r) => setTimeout(r, 500));
      assert.equal((await appState(browser)).toast, null);
      assert.equal(await browser.execute(() => document.querySelector(".toast")), null);
      assert.ok((await analysingSeen(browser)).every((snap) => snap.cancel || snap.rows[0] !== "download:active"));
    } finally {
      await app.stop();
    }
  },
);
