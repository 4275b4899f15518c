// Navigation start to the frame painted with the start-up reads answered (each read timed),
// and a section switch from click to paint.
import { startApp, waitForFrame } from "../../tests/e2e/lib/harness.mjs";

const RUNS = Number(process.env.KB_BENCH_RUNS ?? 5);
const SWITCHES = Number(process.env.KB_BENCH_SWITCHES ?? 20);
const READS = ["environment", "list_models", "caption_styles", "caption_fonts", "app_state", "list_projects"];

async function frameTimings() {
  const app = await startApp();
  try {
    await waitForFrame(app.browser);
    await app.browser.waitUntil(async () => (await app.browser.execute(() => window.__KB_TEST__.timings().framePainted)) !== null, {
      timeout: 5000,
    });
    return await app.browser.execute(() => window.__KB_TEST__.timings());
  } finally {
    await app.stop();
  }
}

export async function run({ median, ms }) {
  const starts = [];
  for (let i = 0; i < RUNS; i++) starts.push(await frameTimings());
  console.log(`navigation start to the frame painted (median of ${RUNS}): ${ms(median(starts.map((s) => s.framePainted)))}` +
    ` (runs: ${starts.map((s) => s.framePainted.toFixed(0)).join(", ")})`);
  for (const cmd of READS) {
    const spans = starts.map((s) => s.calls[cmd]).filter(Boolean);
    if (spans.length === 0) continue;
    console.log(`  ${cmd}: sent at ${ms(median(spans.map((c) => c.started)))}, answered in ${ms(median(spans.map((c) => c.ended - c.started)))} (median)`);
  }

  // Section switches: click to the next frame painted with the new screen in it.
  const app = await startApp();
  try {
    await waitForFrame(app.browser);
    const times = await app.browser.executeAsync(
      (count, done) => {
        const buttons = [...document.querySelectorAll('nav[aria-label="Sections"] button')];
        const order = ["library", "exports", "insights", "home"];
        const out = [];
        const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        (async () => {
          await new Promise((r) => setTimeout(r, 300));
          for (let i = 0; i < count; i++) {
            const target = order[i % order.length];
            const key = target === "home" ? "home-import" : target;
            const t0 = performance.now();
            buttons[["home", "library", "exports", "insights"].indexOf(target)].click();
            while (!document.querySelector(`[data-screen="${key}"]`)) await new Promise((r) => setTimeout(r, 0));
            await painted();
            out.push(performance.now() - t0);
            await new Promise((r) => setTimeout(r, 200));
          }
          done(out);
        })();
      },
      SWITCHES,
    );
    console.log(`section switch, click to painted (${SWITCHES}): median ${ms(median(times))}, worst ${ms(Math.max(...times))}`);
  } finally {
    await app.stop();
  }
}
