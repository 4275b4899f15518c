// Uncaught page errors become crash reports that reach the (loopback) service, five per page.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startApp, violations, waitForFrame } from "../lib/harness.mjs";

let app;

before(async () => {
  app = await startApp();
  await waitForFrame(app.browser);
});

after(async () => {
  await app?.stop();
});

test("seven thrown page errors send five reports to POST /v1/crash", async () => {
  await app.browser.execute(() => {
    for (let i = 0; i < 7; i++) {
      setTimeout(() => {
        throw new Error(`page boom ${i}`);
      }, 10 * i);
    }
  });
  await app.service.waitFor((rs) => rs.filter((r) => r.path === "/v1/crash").length >= 5, 20_000);
  // Give a sixth report every chance to arrive.
  await new Promise((r) => setTimeout(r, 1500));
  const crashes = app.service.crashes();
  assert.equal(crashes.length, 5, JSON.stringify(crashes));
  for (const c of crashes) {
    assert.equal(c.kind, "error");
    assert.equal(c.app_version, "0.1.1");
  }
  const messages = crashes.map((c) => c.message.match(/page boom (\d)/)?.[1]).sort();
  assert.deepEqual(messages, ["0", "1", "2", "3", "4"]);
  assert.ok(
    app.service.requests.every((r) =>
      r.method === "POST" && r.path === "/v1/crash" ? r.headers["content-type"] === "application/json" : true,
    ),
  );
  assert.deepEqual(await violations(app.browser), []);
});
