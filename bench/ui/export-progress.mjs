// Render progress during a real export on a results screen of 15 clips: each event, sent
// with the running job's id, from delivery to the frame that shows it, and how many cards
// each event changed.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { clip, makeVideo, placeholderModel, seedClips, seedTranscript } from "../../tests/e2e/lib/fixtures.mjs";
import { BUNDLE_ID, pageState, startApp, waitForFrame } from "../../tests/e2e/lib/harness.mjs";

const CLIPS = 15;
const EVENTS = Number(process.env.KB_BENCH_EVENTS ?? 100);

export async function run({ median, ms }) {
  const home = mkdtempSync(join(tmpdir(), "kb-bench-"));
  const dataDir = join(home, ".local", "share", BUNDLE_ID);
  const video = makeVideo(join(home, "talk.mp4"));
  seedTranscript(dataDir, video);
  seedClips(
    dataDir,
    video,
    Array.from({ length: CLIPS }, (_, i) =>
      clip(`clip-${String(i + 1).padStart(2, "0")}`, 4 + i * 9, 12 + i * 9, { score: 50 + i * 3 }),
    ),
  );
  placeholderModel(dataDir);
  const app = await startApp({ home });
  const { browser } = app;
  try {
    await waitForFrame(browser);
    await browser.execute((path) => void window.__KB_TEST__.startAnalysis(path), video);
    await browser.waitUntil(async () => (await browser.$$("[data-clip]").length) === CLIPS, { timeout: 60_000 });
    await (await browser.$("button=Select All")).click();
    await (await browser.$(`button=Export ${CLIPS} Clips`)).click();
    await browser.waitUntil(async () => (await pageState(browser)).app.exporting === true, { timeout: 10_000 });
    const job = (await pageState(browser)).app.job;
    // Progress events come while FFmpeg encodes: start once the first clip renders.
    await browser.waitUntil(
      () => browser.execute(() => document.querySelector(".clip-grid").textContent.includes("Rendering")),
      {
        timeout: 60_000,
        interval: 50,
      },
    );

    // The first cards are the ones FFmpeg works on meanwhile; the events go to the later ones.
    // Each event is timed to its card's change in the page and to the next frame; a bare text
    // change on screen, timed the same way, shows what the machine's frame cadence alone costs.
    // Started in the page and collected when done: a loaded machine can take longer than one
    // script call may.
    await browser.execute(
      (job, count) => {
        const done = (r) => (window.__kbBench = r);
        const ids = [...document.querySelectorAll("[data-clip]")].map((c) => c.getAttribute("data-clip")).slice(5);
        const frame = () => new Promise((r) => requestAnimationFrame(r));
        const grid = document.querySelector(".clip-grid");
        (async () => {
          const toDom = [];
          const toFrame = [];
          const touchedOthers = [];
          await frame();
          for (let i = 0; i < count; i++) {
            const id = ids[i % ids.length];
            const progress = (i + 1) / (count + 1);
            const shown = `${Math.round(progress * 100)}%`;
            const card = document.querySelector(`[data-clip="${id}"]`);
            const records = [];
            let changed = null;
            const watch = new MutationObserver((batch) => {
              records.push(...batch);
              if (changed === null && card.textContent.includes(shown)) changed = performance.now();
            });
            watch.observe(grid, { subtree: true, childList: true, characterData: true, attributes: true });
            const t0 = performance.now();
            window.__kbEvent("pipeline://progress", { job, stage: "render", progress, clip_id: id });
            await frame();
            while (changed === null) await frame();
            toFrame.push(performance.now() - t0);
            toDom.push(changed - t0);
            records.push(...watch.takeRecords());
            watch.disconnect();
            const touched = new Set();
            for (const r of records) {
              const owner = (r.target.nodeType === 1 ? r.target : r.target.parentElement)?.closest("[data-clip]");
              const other = owner?.getAttribute("data-clip");
              if (other && other !== id && ids.includes(other)) touched.add(other);
            }
            touchedOthers.push(touched.size);
            await frame();
          }
          const bare = [];
          const probe = document.body.appendChild(document.createElement("div"));
          probe.style.cssText = "position: fixed; left: 4px; bottom: 4px; font-size: 11px";
          for (let i = 0; i < count; i++) {
            const t0 = performance.now();
            probe.textContent = String(i);
            await frame();
            bare.push(performance.now() - t0);
            await frame();
          }
          probe.remove();
          done({ toDom, toFrame, touchedOthers, bare });
        })();
      },
      job,
      EVENTS,
    );
    await browser.waitUntil(() => browser.execute(() => window.__kbBench !== undefined), {
      timeout: 300_000,
      interval: 500,
    });
    const result = await browser.execute(() => window.__kbBench);
    const { toDom, toFrame, touchedOthers, bare } = result;
    console.log(
      `render progress, event to the frame showing it (${EVENTS} events, ${CLIPS} cards): median ${ms(median(toFrame))},` +
        ` worst ${ms(Math.max(...toFrame))}, within 16 ms: ${toFrame.filter((x) => x <= 16).length}/${EVENTS}`,
    );
    console.log(
      `  event to the card changed in the page: median ${ms(median(toDom))}, worst ${ms(Math.max(...toDom))}`,
    );
    console.log(`  a bare visible text change to the next frame, for comparison: median ${ms(median(bare))}`);
    console.log(`  events that changed another card: ${touchedOthers.filter((n) => n > 0).length}/${EVENTS}`);
    await (await browser.$("button=Stop")).click();
    await browser.waitUntil(async () => (await pageState(browser)).app.exporting === false, { timeout: 30_000 });
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
}
