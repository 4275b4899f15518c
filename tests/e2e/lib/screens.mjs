// Watching the interface from the page: what the analysing screen showed while it was up
// (it can come and go between two polls), the store's view, the toast and the shell's log.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { artifacts, BUNDLE_ID, ipc, pageState } from "./harness.mjs";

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
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

export const analysingSeen = (browser) => browser.execute(() => window.__analysing);

export const appState = async (browser) => (await pageState(browser)).app;

export async function waitForView(browser, view, timeout = 60_000) {
  let last;
  await browser.waitUntil(
    async () => {
      last = await appState(browser);
      return last.view === view;
    },
    { timeout, interval: 200, timeoutMsg: `the view never became ${view}` },
  ).catch((e) => {
    throw new Error(`${e.message}: view ${last?.view}, toast ${JSON.stringify(last?.toast)}`);
  });
  return last;
}

export async function shellLog(browser) {
  return JSON.parse((await ipc(browser, "automation.shell_log")).ok);
}

export const queueDialogAnswer = (browser, path) => ipc(browser, "automation.queue_dialog_answer", { path });

// Clicks a sidebar section and waits for its screen.
export async function openSection(browser, label, key) {
  const button = await browser.$(`//nav[@aria-label="Sections"]//button[normalize-space(.)="${label}"]`);
  await button.click();
  await (await browser.$(`[data-screen="${key}"]`)).waitForExist({ timeout: 10_000 });
}

export async function screenshot(browser, name) {
  mkdirSync(artifacts, { recursive: true });
  // Let the screen fade settle first.
  await new Promise((r) => setTimeout(r, 300));
  await browser.saveScreenshot(join(artifacts, name));
}
