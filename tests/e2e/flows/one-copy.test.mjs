// One copy per user: a second launch hands over to the running copy and ends with status 0;
// automation sessions beside it run on their own. When the running copy or the bus does not
// answer, or stops answering after its first answer, a launch says so and starts its own window
// cleanly.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startService } from "../fakes/service.mjs";
import { BUNDLE_ID, binary, launchProgram, repo, startApp, waitForFrame, waitForOutput } from "../lib/harness.mjs";

let home;
let service;
let env;
let first;

// Starts the app as a desktop launch does.
const launch = (extraEnv = {}) => launchProgram(binary, { ...env, ...extraEnv });

before(async () => {
  home = mkdtempSync(join(tmpdir(), "kb-e2e-"));
  const dataDir = join(home, ".local", "share", BUNDLE_ID);
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "app-state.json"), '{\n  "onboarded": true\n}');
  service = await startService();
  env = { ...process.env, HOME: home, NO_COLOR: "1" };
  for (const name of ["KETTLEBRIM_SERVICE_URL", "KETTLEBRIM_MODEL_HUB_ORIGIN", "KETTLEBRIM_RELEASE_SITE_ORIGIN"])
    env[name] = service.url;
  delete env.XDG_DATA_HOME;
  delete env.XDG_CACHE_HOME;
  first = launch();
  await waitForOutput(first, /first paint/, 60_000);
});

after(async () => {
  if (first && first.exitCode === null && first.signalCode === null) {
    first.kill("SIGTERM");
    await first.exited;
  }
  await service?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("a second launch hands over to the running copy and exits 0, which keeps running", async () => {
  const second = launch();
  // A copy of its own would keep running: give it a minute, then stop it.
  const limit = setTimeout(() => second.kill("SIGTERM"), 60_000);
  const { code, signal } = await second.exited;
  clearTimeout(limit);
  assert.equal(signal, null, second.out);
  assert.equal(code, 0, second.out);
  assert.match(second.out, /already running/);
  assert.doesNotMatch(second.out, /first paint/);
  assert.equal(first.exitCode, null, first.out);
});

test("an automation session starts beside the running copy", async () => {
  const app = await startApp();
  try {
    await waitForFrame(app.browser);
  } finally {
    await app.stop();
  }
  assert.equal(first.exitCode, null, first.out);
});

// Ends a copy started by a test and waits for it.
async function stop(child) {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill("SIGTERM");
    await child.exited;
  }
}

test("a launch gives up on a running copy that never answers and starts its own window", async () => {
  // A stopped process keeps its name on the bus and answers nothing.
  first.kill("SIGSTOP");
  let second;
  try {
    second = launch();
    await waitForOutput(second, /first paint/, 90_000);
  } finally {
    first.kill("SIGCONT");
    if (second) await stop(second);
  }
  assert.match(second.out, /warn.*starts on its own.*does not answer/i);
  assert.doesNotMatch(second.out, /CRITICAL/);
  assert.equal(first.exitCode, null, first.out);
});

test("a launch gives up within its own limit on a running copy that answers once and then hangs", async () => {
  // A bus of its own, on which a fake copy holds the name: it answers the launch's first question
  // and none after it, where the bus's default would keep the launch waiting 25 s.
  const bus = launchProgram("dbus-daemon", env, { args: ["--session", "--nofork", "--print-address=1"] });
  let hung;
  let second;
  try {
    await waitForOutput(bus, /^unix:\S+\n/, 10_000);
    const busEnv = { ...env, DBUS_SESSION_BUS_ADDRESS: bus.out.split("\n")[0] };
    hung = launchProgram("/usr/bin/python3", busEnv, { args: [join(repo, "tests/e2e/fakes/hung_copy.py"), BUNDLE_ID] });
    await waitForOutput(hung, /owned/, 10_000);
    second = launch(busEnv);
    await waitForOutput(second, /warn.*starts on its own.*does not answer in time/i, 20_000);
    await waitForOutput(second, /first paint/, 90_000);
  } finally {
    if (second) await stop(second);
    for (const child of [hung, bus]) if (child) await stop(child);
  }
  assert.doesNotMatch(second.out, /CRITICAL|could not register/);
  assert.equal(first.exitCode, null, first.out);
});

test("a launch without a session bus warns that another copy may be running", async () => {
  const lone = launch({ DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/bus" });
  try {
    await waitForOutput(lone, /first paint/, 90_000);
  } finally {
    await stop(lone);
  }
  assert.match(lone.out, /warn.*no session bus/i);
  assert.doesNotMatch(lone.out, /CRITICAL/);
});
