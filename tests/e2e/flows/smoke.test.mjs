// The smoke flow: window, page, IPC, policy, local-file scope, media server, screenshot.
import assert from "node:assert/strict";
import { mkdirSync, statSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { artifacts, fileUrl, ipc, pageFetch, startApp, violations, waitForFrame } from "../lib/harness.mjs";

let app;
let browser;

before(async () => {
  app = await startApp();
  browser = app.browser;
  const p = join(app.dataDir, "projects", "p1");
  mkdirSync(p, { recursive: true });
  writeFileSync(join(p, "clip.bin"), "0123456789");
  writeFileSync(join(app.dataDir, "library.db"), "secret");
  writeFileSync(join(app.home, "outside.txt"), "outside");
  symlinkSync(join(app.home, "outside.txt"), join(p, "link.txt"));
  await waitForFrame(browser);
});

after(async () => {
  await app?.stop();
});

test("the window shows the interface at 1280x800", async () => {
  assert.equal(await browser.getTitle(), "Kettlebrim");
  const size = await browser.execute(() => [window.innerWidth, window.innerHeight]);
  assert.deepEqual(size, [1280, 800]);
  assert.deepEqual(await ipc(browser, "window.title"), { ok: '"Kettlebrim"' });
  const nav = await browser.execute(() =>
    [...document.querySelectorAll('nav[aria-label="Sections"] button')].map((b) => b.textContent),
  );
  // The one place that pins the sidebar's sections: the product fixes them and their order;
  // the page's own tests walk every row of its sections table.
  assert.deepEqual(nav, ["Home", "Library", "Exports", "Insights"]);
});

test("commands answer through the IPC channel with their exact texts", async () => {
  assert.deepEqual(await ipc(browser, "app_state"), { ok: '{"onboarded":true}' });
  assert.deepEqual(await ipc(browser, "nope"), { err: "Command nope not found" });
  assert.deepEqual(await ipc(browser, "cancel_job", {}), {
    err: "invalid args `job` for command `cancel_job`: command cancel_job missing required key job",
  });
  // Plug-in operations outside the capability are refused; allowed ones answer.
  assert.deepEqual(await ipc(browser, "process.exit"), { err: "Command process.exit not allowed by ACL" });
  assert.deepEqual(await ipc(browser, "window.close"), { err: "Command window.close not allowed by ACL" });
  assert.deepEqual(await ipc(browser, "dialog.save"), { err: "Command dialog.save not allowed by ACL" });
  assert.deepEqual(await ipc(browser, "app.version"), { ok: '"0.1.1"' });
  assert.deepEqual(await ipc(browser, "opener.open_url", { url: "file:///etc/passwd" }), {
    err: "Not allowed to open url file:///etc/passwd",
  });
  // The page's command wrapper rethrows failures as plain strings.
  const thrown = await browser.executeAsync((done) => {
    import(document.querySelector("link[rel=modulepreload]").href)
      .then((m) =>
        Object.values(m)
          .find((v) => v && typeof v.cancelJob === "function")
          .cancelJob(5),
      )
      .then(
        () => done("resolved"),
        (e) => done(typeof e === "string" ? e : "not a string"),
      );
  });
  assert.equal(thrown, "invalid args `job` for command `cancel_job`: invalid type: integer `5`, expected a string");
});

test("the policy blocks inline scripts and remote fetches", async () => {
  let hits = 0;
  const server = createServer((_, res) => {
    hits += 1;
    res.end("x");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const port = server.address().port;
  try {
    const inline = await browser.executeAsync((done) => {
      let violated = false;
      document.addEventListener("securitypolicyviolation", () => (violated = true));
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true;";
      document.body.appendChild(s);
      setTimeout(() => done({ ran: window.__inlineRan === true, violated }), 200);
    });
    assert.deepEqual(inline, { ran: false, violated: true });
    // The page's own hook saw it too, and nothing else.
    const seen = await violations(browser);
    assert.deepEqual(
      seen.map((v) => [v.directive.startsWith("script-src"), v.blocked]),
      [[true, "inline"]],
      JSON.stringify(seen),
    );
    const remote = await pageFetch(browser, `http://127.0.0.1:${port}/`);
    assert.ok(remote.error, `remote fetch was not blocked: ${JSON.stringify(remote)}`);
    assert.equal(hits, 0);
    // Navigation away from the application scheme is refused; so is a second window.
    const stayed = await browser.executeAsync((url, done) => {
      const popup = window.open(url);
      window.location.href = url;
      setTimeout(() => done({ href: window.location.href, popup: popup === null }), 500);
    }, `http://127.0.0.1:${port}/`);
    assert.equal(stayed.popup, true);
    assert.match(stayed.href, /^kettlebrim:\/\/localhost\//);
    assert.equal(hits, 0);
  } finally {
    server.close();
  }
});

test("the local-file scheme serves only the scope, with byte ranges", async () => {
  const d = app.dataDir;
  const p1 = join(d, "projects", "p1");
  const cases = [
    [fileUrl(join(d, "library.db")), 403],
    [fileUrl(join(p1, "link.txt")), 403],
    [fileUrl(p1), 403],
    [fileUrl(p1) + "/..%2f..%2flibrary.db", 403],
    [fileUrl(join(p1, "missing.bin")), 404],
  ];
  for (const [url, status] of cases) {
    const r = await pageFetch(browser, url);
    assert.equal(r.status, status, `${url}: ${JSON.stringify(r)}`);
  }
  const whole = await pageFetch(browser, fileUrl(join(p1, "clip.bin")));
  assert.deepEqual([whole.status, whole.body], [200, "0123456789"]);
  const part = await pageFetch(browser, fileUrl(join(p1, "clip.bin")), { Range: "bytes=2-5" });
  assert.deepEqual([part.status, part.body, part.range], [206, "2345", "bytes 2-5/10"]);
});

test("the media server needs the run's token and keeps to the scope", async () => {
  const base = await browser.execute(() => window.__KB_SHELL__.mediaBase);
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
  const p1 = join(app.dataDir, "projects", "p1");
  const part = await fetch(base + join(p1, "clip.bin"), { headers: { Range: "bytes=4-" } });
  assert.equal(part.status, 206);
  assert.equal(await part.text(), "456789");
  assert.equal((await fetch(base + join(app.dataDir, "library.db"))).status, 403);
  assert.equal((await fetch(base + join(p1, "link.txt"))).status, 403);
  const wrongToken = base.replace(/[0-9a-f]{32}$/, "0".repeat(32));
  assert.equal((await fetch(wrongToken + join(p1, "clip.bin"))).status, 404);
});

test("the page itself caused no policy violation", async () => {
  // Only the inline script and the remote fetch this flow provoked.
  const provoked = (v) =>
    (v.directive.startsWith("script-src") && v.blocked === "inline") ||
    (v.directive.startsWith("connect-src") && v.blocked.startsWith("http://127.0.0.1:"));
  const seen = await violations(browser);
  assert.deepEqual(
    seen.filter((v) => !provoked(v)),
    [],
    JSON.stringify(seen),
  );
});

test("a screenshot shows the page", async () => {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, "smoke.png");
  await browser.saveScreenshot(file);
  assert.ok(statSync(file).size > 10_000);
});
