// A failed assertion in the tensor library ends the window's process for good: one crash report,
// no process of its own left behind holding the display, the bus or its pipes, and the next
// launch opens its window (the one-copy name on the bus is free again).
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { startService } from "../fakes/service.mjs";
import { BUNDLE_ID, binary, launchProgram, repo, waitForOutput } from "../lib/harness.mjs";

const ABORTING = join(repo, "build", "kb-abort-window");

let home;
let dataDir;
let service;
let env;
const started = [];

// Starts a program in its own process group, as a desktop launch does.
function launch(program) {
  const child = launchProgram(program, env, { detached: true });
  started.push(child);
  return child;
}

// Whether any process of the group `pgid` is still there.
function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

before(async () => {
  home = mkdtempSync(join(tmpdir(), "kb-e2e-"));
  dataDir = join(home, ".local", "share", BUNDLE_ID);
  mkdirSync(dataDir, { recursive: true });
  writeFileSync(join(dataDir, "app-state.json"), '{\n  "onboarded": true\n}');
  service = await startService();
  env = { ...process.env, HOME: home, NO_COLOR: "1" };
  for (const name of ["KETTLEBRIM_SERVICE_URL", "KETTLEBRIM_MODEL_HUB_ORIGIN", "KETTLEBRIM_RELEASE_SITE_ORIGIN"])
    env[name] = service.url;
  delete env.XDG_DATA_HOME;
  delete env.XDG_CACHE_HOME;
  delete env.GGML_NO_BACKTRACE;
});

after(async () => {
  for (const child of started) {
    if (groupAlive(child.pid)) process.kill(-child.pid, "SIGKILL");
  }
  await service?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

test("an assertion on six threads leaves one report and no process, and the next launch opens its window", async () => {
  const aborting = launch(ABORTING);
  const limit = setTimeout(() => process.kill(-aborting.pid, "SIGKILL"), 60_000);
  const ended = await aborting.exited;
  clearTimeout(limit);
  assert.equal(ended.signal, "SIGABRT", aborting.out);
  assert.match(aborting.out, /started/);
  assert.equal(groupAlive(aborting.pid), false, "a process of the failed one is left:\n" + aborting.out);

  const reports = readdirSync(join(dataDir, "crashes")).filter((name) => name.endsWith(".json"));
  assert.equal(reports.length, 1, aborting.out);
  const report = JSON.parse(readFileSync(join(dataDir, "crashes", reports[0]), "utf8"));
  assert.equal(report.kind, "panic");
  assert.match(report.message, /^worker [0-5] failed$/);
  assert.match(report.detail, /^at tests\/shell\/abort_window\.cpp:\d+\n/);

  const next = launch(binary);
  await waitForOutput(next, /first paint/, 60_000);
  next.kill("SIGTERM");
  await next.exited;
});
