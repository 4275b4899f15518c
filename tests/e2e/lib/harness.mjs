// Starts WebKitWebDriver and a Kettlebrim session with a fresh home folder.
import { spawn } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { remote } from "webdriverio";
import { startService } from "../fakes/service.mjs";

const here = dirname(fileURLToPath(import.meta.url));
export const repo = resolve(here, "../../..");
export const binary = process.env.KB_APP_BINARY ?? join(repo, "build", "kettlebrim");
export const artifacts = join(repo, "build", "e2e");

export const BUNDLE_ID = "com.quillfenworks.kettlebrim";

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.unref();
    s.on("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

async function waitForDriver(port, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`, { signal: AbortSignal.timeout(1000) });
      if (r.ok) return;
    } catch {
      // not up yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("WebKitWebDriver did not start");
}

// A copy of the app laid out as a release unpacks it, in `folder`: the program beside its
// "install.json". Returns the program's path, for `startApp`'s `program`.
export function releaseCopy(folder, version = "0.1.1") {
  const root = join(folder, "kettlebrim");
  mkdirSync(root, { recursive: true });
  const program = join(root, "kettlebrim");
  copyFileSync(binary, program);
  chmodSync(program, 0o755);
  const info = { product: "kettlebrim", target: "linux", arch: "x86_64", version };
  writeFileSync(join(root, "install.json"), JSON.stringify(info));
  return program;
}

// The appearance the flows run the app in: the system's light one, or dark when
// KB_E2E_APPEARANCE says so (the flows' second pass, `flows/dark/`). GTK's own setting in the
// fresh home turns the page's prefers-color-scheme to dark.
export const appearance = () => (process.env.KB_E2E_APPEARANCE === "dark" ? "dark" : "light");

function chooseAppearance(home) {
  if (appearance() !== "dark") return;
  const gtk = join(home, ".config", "gtk-3.0");
  mkdirSync(gtk, { recursive: true });
  writeFileSync(join(gtk, "settings.ini"), "[Settings]\ngtk-application-prefer-dark-theme=1\n");
}

// Every remote base the app reads, pointed at the loopback recorder unless a test gives its
// own (loopback) fake.
const REMOTE_BASES = ["KETTLEBRIM_SERVICE_URL", "KETTLEBRIM_MODEL_HUB_ORIGIN", "KETTLEBRIM_RELEASE_SITE_ORIGIN"];

// One app session. `home` is a fresh folder unless one is given; `dataDir` the app's data
// folder inside it; `env` adds variables for the app; `service` is the recorder standing in
// for the remote hosts (one per session). `onboarded` (the default) writes the finished
// onboarding into a data folder that has no application state yet; false leaves the folder
// as a first run finds it. `program` is the executable to run (the build's own by default).
// Starts a program as a desktop launch does (no arguments) and collects its output in `out`;
// `exited` settles with its code and signal. `detached` gives it a process group of its own.
export function launchProgram(program, env, { detached = false, args = [] } = {}) {
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"], detached });
  child.out = "";
  child.stdout.on("data", (d) => (child.out += d));
  child.stderr.on("data", (d) => (child.out += d));
  child.exited = new Promise((ok) => child.once("exit", (code, signal) => ok({ code, signal })));
  return child;
}

// Resolves once the program's output matches `pattern`; fails if it ends first or after `ms`.
export function waitForOutput(child, pattern, ms) {
  return new Promise((ok, fail) => {
    const timer = setInterval(() => {
      if (pattern.test(child.out)) done(ok);
      else if (child.exitCode !== null) done(() => fail(new Error("the app ended:\n" + child.out)));
    }, 100);
    const limit = setTimeout(() => done(() => fail(new Error(`no ${pattern} within ${ms} ms:\n` + child.out))), ms);
    const done = (then) => {
      clearInterval(timer);
      clearTimeout(limit);
      then();
    };
  });
}

export async function startApp({
  home = mkdtempSync(join(tmpdir(), "kb-e2e-")),
  env: extra = {},
  onboarded = true,
  program = binary,
} = {}) {
  const dataDir = join(home, ".local", "share", BUNDLE_ID);
  mkdirSync(dataDir, { recursive: true });
  const appState = join(dataDir, "app-state.json");
  if (onboarded && !existsSync(appState)) writeFileSync(appState, '{\n  "onboarded": true\n}');
  chooseAppearance(home);
  const service = await startService();
  const port = await freePort();
  const bases = Object.fromEntries(REMOTE_BASES.map((name) => [name, service.url]));
  const env = { ...process.env, ...bases, ...extra, HOME: home, NO_COLOR: "1" };
  delete env.XDG_DATA_HOME;
  delete env.XDG_CACHE_HOME;
  delete env.XDG_CONFIG_HOME;
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  driver.stdout.on("data", (d) => (log += d));
  driver.stderr.on("data", (d) => (log += d));
  await waitForDriver(port, 10_000);
  let browser;
  try {
    browser = await remote({
      hostname: "127.0.0.1",
      port,
      logLevel: "warn",
      connectionRetryTimeout: 60_000,
      connectionRetryCount: 0,
      capabilities: {
        "webkitgtk:browserOptions": { binary: program, args: ["--automation"] },
        timeouts: { pageLoad: 10_000, script: 20_000 },
      },
    });
  } catch (e) {
    driver.kill("SIGTERM");
    await service.close();
    throw new Error(`no session: ${e.message}\n${log}`);
  }
  return {
    browser,
    home,
    dataDir,
    service,
    log: () => log,
    async stop({ keepHome = false } = {}) {
      try {
        await browser.deleteSession();
      } catch {
        // the app may be gone already
      }
      driver.kill("SIGTERM");
      await new Promise((r) => (driver.exitCode !== null ? r() : driver.once("exit", r)));
      await service.close();
      if (!keepHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

// Calls a member of the page's own command wrapper (`api`) and resolves {ok} or {err}.
export function pageApi(browser, member, ...args) {
  return browser.executeAsync(
    (member, args, done) => {
      import(document.querySelector("link[rel=modulepreload]").href)
        .then((m) =>
          Object.values(m)
            .find((v) => v && typeof v[member] === "function")
            [member](...args),
        )
        .then(
          (r) => done({ ok: r ?? null }),
          (e) => done({ err: typeof e === "string" ? e : String(e) }),
        );
    },
    member,
    args,
  );
}

// The page's test hooks.
export const pageState = (browser) => browser.execute(() => window.__KB_TEST__.state());
export const violations = (browser) => browser.execute(() => window.__KB_TEST__.violations());

// Waits until the page shows an element matching `selector`. Until the page has loaded the
// driver's commands fail with a timeout of its own: they are asked again.
export async function waitForPage(browser, selector, what = selector) {
  await browser.waitUntil(async () => (await browser.execute((s) => !!document.querySelector(s), selector)) === true, {
    // A busy machine (several suites at once) can take a while to start WebKit.
    timeout: 45_000,
    timeoutMsg: `${what} never rendered`,
  });
}

// Waits until the page has rendered its frame.
export const waitForFrame = (browser) => waitForPage(browser, "nav", "the frame");

// Sends one call through the real IPC channel; resolves {ok} or {err}.
export function ipc(browser, cmd, args = {}) {
  return browser.executeAsync(
    (cmd, args, done) => {
      window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd, args })).then(
        (r) => done({ ok: r }),
        (e) => done({ err: e instanceof Error ? e.message : String(e) }),
      );
    },
    cmd,
    args,
  );
}

// fetch from the page; resolves {status, body, range} or {error}. WebKit's driver reports a
// blocked fetch as a script error even when the page catches it.
export async function pageFetch(browser, url, headers = {}) {
  try {
    return await pageFetchRaw(browser, url, headers);
  } catch (e) {
    if (/Load failed/.test(e.message)) return { error: e.message };
    throw e;
  }
}

function pageFetchRaw(browser, url, headers) {
  return browser.executeAsync(
    (url, headers, done) => {
      fetch(url, { headers })
        .then(async (r) => done({ status: r.status, body: await r.text(), range: r.headers.get("Content-Range") }))
        .catch((e) => done({ error: String(e) }));
    },
    url,
    headers,
  );
}

export function fileUrl(path) {
  return "kbfile://localhost" + path.split("/").map(encodeURIComponent).join("/");
}
