// A page message over the size limit is refused on its text, before it is parsed, and the app
// answers the next call as before; a message at the limit is taken.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, waitForFrame } from "../lib/harness.mjs";

const LIMIT = 64 * 1024 * 1024;
let app;

before(async () => {
  app = await startApp();
  await waitForFrame(app.browser);
});

after(async () => {
  await app?.stop();
});

// Sends `{"cmd":"app_state","args":{},"pad":"xx…"}` padded to exactly `bytes`; the message is
// built in the page, so only the answer crosses the driver.
function sendPadded(browser, bytes) {
  return browser.executeAsync((bytes, done) => {
    const head = '{"cmd":"app_state","args":{},"pad":"';
    const text = head + "x".repeat(bytes - head.length - 2) + '"}';
    window.webkit.messageHandlers.ipc.postMessage(text).then(
      (r) => done({ ok: r, length: text.length }),
      (e) => done({ err: e instanceof Error ? e.message : String(e), length: text.length }),
    );
  }, bytes);
}

test("one byte over the limit is refused with its size; the limit itself and the next call are answered", async () => {
  const { browser } = app;
  const table = [
    [LIMIT + 1, { err: "The request is too large (65 MB; the limit is 64 MB)." }],
    [LIMIT + 20 * 1024 * 1024, { err: "The request is too large (84 MB; the limit is 64 MB)." }],
    [LIMIT, { ok: '{"onboarded":true}' }],
    [200, { ok: '{"onboarded":true}' }],
  ];
  for (const [bytes, expected] of table) {
    const { length, ...answer } = await sendPadded(browser, bytes);
    assert.equal(length, bytes);
    assert.deepEqual(answer, expected, `a message of ${bytes} bytes`);
  }
});
