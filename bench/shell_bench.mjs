// Shell benchmarks: start-up to first paint, the IPC round trip and the idle memory of the app
// with its WebKit processes. Run under a display (bench/run-shell-bench starts Xvfb).
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startService } from "../tests/e2e/fakes/service.mjs";
import { BUNDLE_ID, binary, ipc, startApp, waitForFrame } from "../tests/e2e/lib/harness.mjs";

const RUNS = Number(process.env.KB_BENCH_RUNS ?? 5);
const CALLS = Number(process.env.KB_BENCH_CALLS ?? 1000);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function descendants(pid) {
  const children = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone
    }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}

function pssKiB(pid) {
  try {
    const m = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8").match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

// One start: the app's own first-paint line, the wall time from spawn to it, and the PSS
// after a short idle.
async function startOnce(home, measureMemory) {
  const t0 = performance.now();
  const env = { ...process.env, HOME: home, NO_COLOR: "1", KETTLEBRIM_SERVICE_URL: service.url };
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  const painted = await new Promise((ok, fail) => {
    let out = "";
    const timer = setTimeout(() => fail(new Error("no first paint within 30 s:\n" + out)), 30_000);
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/first paint (\d+) ms after start/);
      if (m) {
        clearTimeout(timer);
        ok({ own: Number(m[1]), wall: performance.now() - t0 });
      }
    });
    child.on("exit", () => fail(new Error("the app exited:\n" + out)));
  });
  let memory = null;
  if (measureMemory) {
    await sleep(3000);
    const pids = descendants(child.pid).filter((p) => comm(p) !== "dbus-daemon");
    memory = pids.map((p) => ({ pid: p, name: comm(p), pssMiB: pssKiB(p) / 1024 }));
  }
  child.removeAllListeners("exit");
  child.kill("SIGTERM");
  await new Promise((r) => (child.exitCode !== null ? r() : child.once("exit", r)));
  return { ...painted, memory };
}

const home = mkdtempSync(join(tmpdir(), "kb-bench-"));
// Past the onboarding: the idle window shows the frame.
mkdirSync(join(home, ".local", "share", BUNDLE_ID), { recursive: true });
writeFileSync(join(home, ".local", "share", BUNDLE_ID, "app-state.json"), '{\n  "onboarded": true\n}');
const service = await startService();
try {
  await startOnce(home, false); // warm the caches once
  const starts = [];
  let memory = null;
  for (let i = 0; i < RUNS; i++) {
    const r = await startOnce(home, i === RUNS - 1);
    starts.push(r);
    if (r.memory) memory = r.memory;
  }
  console.log(
    `start-up to first paint (median of ${RUNS}): ${median(starts.map((s) => s.own)).toFixed(0)} ms in-process, ` +
      `${median(starts.map((s) => s.wall)).toFixed(0)} ms from spawn`,
  );
  const total = memory.reduce((a, m) => a + m.pssMiB, 0);
  console.log(
    `idle PSS: ${total.toFixed(0)} MiB total (${memory.map((m) => `${m.name} ${m.pssMiB.toFixed(0)}`).join(", ")})`,
  );
} finally {
  rmSync(home, { recursive: true, force: true });
  await service.close();
}

const app = await startApp();
try {
  await waitForFrame(app.browser);
  await ipc(app.browser, "app_state");
  for (const cmd of ["app_state", "app.version"]) {
    // The page's clock ticks in whole milliseconds: time the whole sequence.
    const totalMs = await app.browser.executeAsync(
      (cmd, calls, done) => {
        const ipc = window.webkit.messageHandlers.ipc;
        const msg = JSON.stringify({ cmd, args: {} });
        (async () => {
          const t = performance.now();
          for (let i = 0; i < calls; i++) await ipc.postMessage(msg);
          done(performance.now() - t);
        })();
      },
      cmd,
      CALLS,
    );
    console.log(`IPC round trip ${cmd}: ${(totalMs / CALLS).toFixed(3)} ms on average over ${CALLS} sequential calls`);
  }
} finally {
  await app.stop();
}
