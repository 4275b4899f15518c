// The desktop's screen reader for the flows: Orca, the one Debian ships, on the flow's display
// and private bus, speaking through speech-dispatcher's dummy module, with a window manager for
// it to follow the active window. Every text it speaks is appended to a file in the home
// folder, which the flow reads: nothing stands in for the reader.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// Wraps the function that hands each text to the speech server; the texts go to the file as
// they are spoken, one a line.
const customizations = (file) => `import orca.speech

_speak = orca.speech._speak


def _spoken(text, acss, interrupt):
    with open(${JSON.stringify(file)}, "a", encoding="utf-8") as log:
        log.write(" ".join(text.split()) + "\\n")
    _speak(text, acss, interrupt)


orca.speech._speak = _spoken
`;

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, ms, what) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (check()) return;
    await pause(100);
  }
  assert.fail(`${what} within ${ms} ms`);
}

function start(program, args, env) {
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  child.out = "";
  child.stdout.on("data", (d) => (child.out += d));
  child.stderr.on("data", (d) => (child.out += d));
  child.exited = new Promise((ok) => child.once("exit", ok));
  return child;
}

async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  // Each was started in a process group of its own: its helpers (the speech module) go with it.
  const group = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch {
      // gone already
    }
  };
  group("SIGTERM");
  const ended = await Promise.race([child.exited.then(() => true), pause(5000).then(() => false)]);
  if (!ended) {
    group("SIGKILL");
    await child.exited;
  }
}

// The processes that run with `home` as their home folder, by id and name.
export function processesOf(home) {
  const found = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      if (!readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${home}`)) continue;
      found.push(`${pid} ${readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").join(" ").trim()}`);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

// Starts the window manager, speech-dispatcher and Orca with `home` as their home folder (the
// app's own, so the app and the reader share one desktop session) and waits until Orca has
// said that it is on. Returns the texts spoken so far and `stop`.
export async function startOrca(home) {
  const runtime = join(home, ".runtime");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const speechd = join(home, ".config", "speech-dispatcher");
  mkdirSync(speechd, { recursive: true });
  // The dummy module still opens a sound device, which a machine without sound lacks: ALSA's
  // null device takes what it plays.
  writeFileSync(
    join(speechd, "speechd.conf"),
    'AddModule "dummy" "sd_dummy" ""\nDefaultModule dummy\nAudioOutputMethod "alsa"\n',
  );
  writeFileSync(join(home, ".asoundrc"), "pcm.!default { type null }\n");
  const orcaDir = join(home, ".local", "share", "orca");
  mkdirSync(orcaDir, { recursive: true });
  const file = join(home, "spoken.txt");
  writeFileSync(file, "");
  writeFileSync(join(orcaDir, "orca-customizations.py"), customizations(file));

  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime };
  for (const name of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"]) delete env[name];
  const started = [];
  const spoken = () => readFileSync(file, "utf8").split("\n").filter(Boolean);
  const stop = async () => {
    for (const child of started.reverse()) await end(child);
  };
  try {
    started.push(start("openbox", [], env));
    // The reader's own client would start a second speech server if ours were not up yet.
    started.push(start("speech-dispatcher", ["-s", "-t", "0", "-C", speechd], env));
    const socket = join(runtime, "speech-dispatcher", "speechd.sock");
    await until(() => existsSync(socket), 10_000, "speech-dispatcher made no socket");
    const orca = start("orca", ["--replace"], env);
    started.push(orca);
    await until(
      () => spoken().includes("Screen reader on.") || orca.exitCode !== null,
      30_000,
      "Orca never said it was on",
    );
    assert.equal(orca.exitCode, null, `Orca ended:\n${orca.out}`);
  } catch (e) {
    const out = started.map((c) => `${c.spawnargs.join(" ")}:\n${c.out}`).join("\n");
    await stop();
    throw new Error(`${e.message}\n${out}`);
  }
  return { spoken, stop };
}

// Whether the reader said `text` as a notification: its role, then the text (in one utterance
// or two).
export const saidAsNotification = (spoken, text) => ` ${spoken.join(" ")} `.includes(` notification ${text} `);
