// The shell's test hooks: the open-file dialog answers from a queue and joins the answer to the
// local-file scope; desktop-facing plug-in calls are recorded, not performed.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileUrl, ipc, pageFetch, startApp, violations, waitForFrame } from "../lib/harness.mjs";

let app;

before(async () => {
  app = await startApp();
  await waitForFrame(app.browser);
});

after(async () => {
  await app?.stop();
});

test("queued dialog answers come back in order, then null; the shell log keeps the calls in order", async () => {
  const { browser } = app;
  const video = join(app.home, "talk.mp4");
  writeFileSync(video, "not really a video");
  assert.equal((await pageFetch(browser, fileUrl(video))).status, 403);
  assert.deepEqual(await ipc(browser, "automation.queue_dialog_answer", { path: video }), { ok: "null" });
  assert.deepEqual(await ipc(browser, "automation.queue_dialog_answer", { path: null }), { ok: "null" });
  const filter = { name: "Video", extensions: ["mp4"] };
  const open = { multiple: false, directory: false, title: null, filters: [filter] };
  assert.deepEqual(await ipc(browser, "dialog.open", open), { ok: JSON.stringify(video) });
  assert.deepEqual(await ipc(browser, "dialog.open", open), { ok: "null" });
  assert.deepEqual(await ipc(browser, "dialog.open", open), { ok: "null" });
  // The chosen file may be played now, like one picked by hand.
  assert.equal((await pageFetch(browser, fileUrl(video))).status, 200);

  await ipc(browser, "notification.notify", { title: "Clips are ready", body: "3 clips found in Talk." });
  await ipc(browser, "opener.reveal_item", { paths: [video] });
  await ipc(browser, "opener.open_url", { url: "https://example.com/help" });
  assert.deepEqual(await ipc(browser, "process.restart"), { ok: "null" });
  const log = JSON.parse((await ipc(browser, "automation.shell_log")).ok);
  assert.deepEqual(
    log.map((e) => e.operation),
    [
      "dialog.open",
      "dialog.open",
      "dialog.open",
      "notification.notify",
      "opener.reveal_item",
      "opener.open_url",
      "process.restart",
    ],
  );
  assert.deepEqual(log[0].args, open);
  assert.deepEqual(log[3].args, { title: "Clips are ready", body: "3 clips found in Talk." });
  // Still the same page: the restart was only recorded.
  assert.equal(await browser.execute(() => window.__KB_SHELL__.automation), true);
  assert.deepEqual(await violations(browser), []);
});
