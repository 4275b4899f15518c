// Events reach the page in emission order: a speech-model download from a loopback hub,
// asked for by the page's own command wrapper, streams "model://progress" into the store.
import assert from "node:assert/strict";
import { existsSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { speechModel } from "../lib/fixtures.mjs";
import { ipc, pageApi, pageState, startApp, violations, waitForFrame } from "../lib/harness.mjs";
import { eventually } from "../lib/screens.mjs";

const SIZE = 3 * 1024 * 1024 + 12345;
let app;
let hub;

before(async () => {
  const body = speechModel(SIZE);
  hub = createServer((req, res) => {
    if (req.url !== "/owner/whisper.cpp/resolve/main/ggml-base.en.bin") {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-length": String(SIZE), "content-type": "application/octet-stream" });
    // Several writes so the download arrives in many chunks.
    let sent = 0;
    const step = () => {
      while (sent < SIZE) {
        const part = body.subarray(sent, Math.min(SIZE, sent + 256 * 1024));
        sent += part.length;
        if (!res.write(part)) return res.once("drain", step);
      }
      res.end();
    };
    step();
  });
  await new Promise((r) => hub.listen(0, "127.0.0.1", r));
  app = await startApp({
    env: {
      KETTLEBRIM_MODEL_HUB_ORIGIN: `http://127.0.0.1:${hub.address().port}`,
      KETTLEBRIM_MODEL_HUB_OWNER: "owner",
    },
  });
  await waitForFrame(app.browser);
});

after(async () => {
  await app?.stop();
  hub?.close();
});

test("model download progress reaches the page in order and the store, ending at the stated length", async () => {
  const browser = app.browser;
  await browser.execute(() => {
    window.__seen = [];
    const deliver = window.__kbEvent;
    window.__kbEvent = (name, payload) => {
      window.__seen.push([name, payload]);
      deliver(name, payload);
    };
  });
  assert.deepEqual(await pageApi(browser, "downloadModel", "base.en"), { ok: null });
  // The answer and the events travel apart: wait for the event of the whole length.
  const seen = await eventually(
    browser,
    () => browser.execute(() => window.__seen),
    (events) => events.some(([name, p]) => name === "model://progress" && p.downloaded === p.total),
    { what: "the events seen" },
  );
  const progress = seen.filter(([name]) => name === "model://progress").map(([, p]) => p);
  assert.ok(progress.length >= 3, `events: ${JSON.stringify(seen)}`);
  for (const p of progress) {
    assert.equal(p.id, "base.en");
    assert.equal(p.total, SIZE);
  }
  const downloaded = progress.map((p) => p.downloaded);
  assert.deepEqual(
    [...downloaded].sort((a, b) => a - b),
    downloaded,
    "events arrive in emission order",
  );
  assert.equal(downloaded.at(-1), SIZE);
  const model = join(app.dataDir, "models", "ggml-base.en.bin");
  assert.ok(existsSync(model));
  assert.equal(statSync(model).size, SIZE);
  const models = JSON.parse((await ipc(browser, "list_models")).ok);
  assert.equal(models.find((m) => m.id === "base.en").installed, true);
  await browser.waitUntil(async () => (await pageState(browser)).app.stageProgress.model === 1, {
    timeout: 5000,
    timeoutMsg: "the store never saw the whole model",
  });
});

test("progress of another job changes nothing", async () => {
  const browser = app.browser;
  const before = await pageState(browser);
  await browser.execute(() => {
    window.__kbEvent("pipeline://progress", {
      job: "job-someone-else",
      stage: "transcribe",
      progress: 0.5,
      clip_id: null,
    });
    window.__kbEvent("pipeline://progress", {
      job: "job-someone-else",
      stage: "render",
      progress: 0.5,
      clip_id: "clip-01",
    });
  });
  const after = await pageState(browser);
  assert.deepEqual(
    [after.app.stage, after.app.stageProgress, after.app.renders],
    [before.app.stage, before.app.stageProgress, before.app.renders],
  );
  assert.deepEqual(await violations(browser), []);
});
