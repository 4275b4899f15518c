// Watching the interface from the page: what the analysing screen showed while it was up
// (it can come and go between two polls), the store's view, the toast and the shell's log.
// Screens cross-fade and sheets and toasts fade and slide: what a flow reads after one of them
// it waits for (`eventually`, `settled`), since the driver reads no text from a transparent
// element and the page renders a store change a moment after it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { isDeepStrictEqual } from "node:util";
import { appearance, artifacts, BUNDLE_ID, ipc, pageState } from "./harness.mjs";

// A picture's file name: the dark pass keeps its own beside the light one.
export const pictureName = (name) => (appearance() === "dark" ? name.replace(/\.png$/, "-dark.png") : name);

// Reads until `read` gives what `expected` accepts (a RegExp for a text, a predicate, or a value
// compared deeply) and returns that; on a timeout it fails naming the last value read.
export async function eventually(browser, read, expected, { timeout = 10_000, what = "the value" } = {}) {
  const accepts =
    expected instanceof RegExp
      ? (v) => typeof v === "string" && expected.test(v)
      : typeof expected === "function"
        ? expected
        : (v) => isDeepStrictEqual(v, expected);
  let last;
  await browser
    .waitUntil(
      async () => {
        try {
          last = await read();
        } catch (e) {
          last = `(${e.message})`;
          return false;
        }
        return accepts(last);
      },
      { timeout, interval: 100 },
    )
    .catch(() => {
      const wanted =
        typeof expected === "function"
          ? "what was expected"
          : expected instanceof RegExp
            ? expected
            : JSON.stringify(expected);
      assert.fail(`${what} stayed ${JSON.stringify(last)}, not ${wanted}`);
    });
  return last;
}

// Waits until nothing fades or slides: one screen and one onboarding step are left, and every
// screen, step, sheet and toast stands at full opacity without a transform.
export async function settled(browser, timeout = 30_000) {
  const unsettled = () =>
    browser.execute(() => {
      const moving = (e) => {
        const style = getComputedStyle(e);
        return style.opacity !== "1" || (style.transform !== "none" && style.transform !== "matrix(1, 0, 0, 1, 0, 0)");
      };
      const out = [...document.querySelectorAll(".screen, [data-step], .sheet-dim, .sheet, .toast")]
        .filter(moving)
        .map((e) => `${e.className} at ${getComputedStyle(e).opacity} ${getComputedStyle(e).transform}`);
      if (document.querySelectorAll(".screen").length > 1) out.push("two screens");
      if (document.querySelectorAll("[data-step]").length > 1) out.push("two steps");
      return out;
    });
  await eventually(browser, unsettled, [], { timeout, what: "what moves on the page" });
}

// The whole X screen the app runs on, the window's own title bar included (the driver's
// screenshots show only the page).
export function screenshotScreen(name) {
  mkdirSync(artifacts, { recursive: true });
  const file = join(artifacts, pictureName(name));
  execFileSync(
    "ffmpeg",
    [
      "-hide_banner",
      "-loglevel",
      "error",
      "-y",
      "-f",
      "x11grab",
      "-i",
      process.env.DISPLAY,
      "-frames:v",
      "1",
      "-update",
      "1",
      file,
    ],
    { stdio: ["ignore", "ignore", "inherit"] },
  );
  return file;
}

// A fresh home folder and the app's data folder inside it, to seed before the app starts.
export function freshHome() {
  const home = mkdtempSync(join(tmpdir(), "kb-e2e-"));
  return { home, dataDir: join(home, ".local", "share", BUNDLE_ID) };
}

// Records every state the analysing screen rendered: its heading, name and rows with their
// classes, in order, de-duplicated.
export function watchAnalysing(browser) {
  return browser.execute(() => {
    window.__analysing = [];
    const record = () => {
      const screen = document.querySelector(".analyzing");
      if (!screen) return;
      const snap = {
        heading: screen.querySelector("h1")?.textContent ?? null,
        name: screen.querySelector(".analyzing-name")?.textContent ?? null,
        rows: [...screen.querySelectorAll(".stage-rows li")].map((li) => `${li.dataset.stage}:${li.className}`),
        cancel: [...screen.querySelectorAll("button")].some((b) => b.textContent === "Cancel"),
        at: Math.round(performance.now()),
      };
      const last = window.__analysing.at(-1);
      const same = last && JSON.stringify({ ...last, at: 0 }) === JSON.stringify({ ...snap, at: 0 });
      if (!same) window.__analysing.push(snap);
    };
    new MutationObserver(record).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });
}

export const analysingSeen = (browser) => browser.execute(() => window.__analysing);

export const appState = async (browser) => (await pageState(browser)).app;

export async function waitForView(browser, view, timeout = 60_000) {
  let last;
  await browser
    .waitUntil(
      async () => {
        last = await appState(browser);
        return last.view === view;
      },
      { timeout, interval: 200, timeoutMsg: `the view never became ${view}` },
    )
    .catch((e) => {
      throw new Error(`${e.message}: view ${last?.view}, toast ${JSON.stringify(last?.toast)}`);
    });
  return last;
}

export async function shellLog(browser) {
  return JSON.parse((await ipc(browser, "automation.shell_log")).ok);
}

export const queueDialogAnswer = (browser, path) => ipc(browser, "automation.queue_dialog_answer", { path });

// Clicks a sidebar section and waits for its screen to have faded in.
export async function openSection(browser, label, key) {
  const button = await browser.$(`//nav[@aria-label="Sections"]//button[normalize-space(.)="${label}"]`);
  await button.click();
  await (await browser.$(`[data-screen="${key}"]`)).waitForExist({ timeout: 10_000 });
  await settled(browser);
}

export async function screenshot(browser, name) {
  mkdirSync(artifacts, { recursive: true });
  await settled(browser);
  await browser.saveScreenshot(join(artifacts, pictureName(name)));
}
