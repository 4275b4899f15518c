// The page's update check reaches a loopback update service through the updater plug-in; under
// automation nothing is ever installed.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { ipc, releaseCopy, startApp, waitForFrame } from "../lib/harness.mjs";

const NOT_A_RELEASE = "This copy of Kettlebrim was not installed from a release, so it can't update itself.";

let app;
let service;
const asked = [];
const release = mkdtempSync(join(tmpdir(), "kb-release-"));

before(async () => {
  service = createServer((req, res) => {
    asked.push({ url: req.url, agent: req.headers["user-agent"] });
    if (req.url !== "/updates/linux/x86_64/0.1.1") return res.writeHead(404).end();
    const port = service.address().port;
    res.writeHead(200, { "content-type": "application/json" }).end(
      JSON.stringify({
        version: "0.1.2",
        url: `http://127.0.0.1:${port}/kettlebrim-0.1.2-linux-x86_64.tar.gz`,
        signature: Buffer.from("untrusted comment: x\n").toString("base64"),
        notes: "Faster exports",
      }),
    );
  });
  await new Promise((r) => service.listen(0, "127.0.0.1", r));
  app = await startApp({
    env: { KETTLEBRIM_UPDATE_ORIGIN: `http://127.0.0.1:${service.address().port}` },
    program: releaseCopy(release),
  });
  await waitForFrame(app.browser);
});

after(async () => {
  await app?.stop();
  service?.close();
  rmSync(release, { recursive: true, force: true });
});

test("updater.check answers the loopback offer in the shape the page reads", async () => {
  const answer = await ipc(app.browser, "updater.check");
  assert.ok(answer.ok, JSON.stringify(answer));
  assert.deepEqual(JSON.parse(answer.ok), { version: "0.1.2", currentVersion: "0.1.1", body: "Faster exports" });
  assert.deepEqual(asked.at(-1), { url: "/updates/linux/x86_64/0.1.1", agent: "Kettlebrim/0.1.1" });
});

test("a copy that is no longer a release is offered nothing, and its install is refused before any download", async () => {
  rmSync(join(release, "kettlebrim", "install.json"));
  const before = asked.length;
  const checked = await ipc(app.browser, "updater.check");
  assert.ok("ok" in checked, JSON.stringify(checked));
  assert.equal(JSON.parse(checked.ok), null);
  const answer = await ipc(app.browser, "updater.download_and_install", { channel: 1 });
  assert.deepEqual(answer, { err: NOT_A_RELEASE });
  assert.equal(asked.length, before);
});
