// Navigation start to the frame painted with the start-up reads answered, each read timed.
const READS = ["environment", "list_models", "caption_styles", "caption_fonts", "app_state", "list_projects"];

export async function run({ startApp, waitForFrame, median, ms, runs }) {
  const starts = [];
  for (let i = 0; i < runs; i++) {
    const app = await startApp();
    try {
      await waitForFrame(app.browser);
      await app.browser.waitUntil(
        async () => (await app.browser.execute(() => window.__KB_TEST__.timings().framePainted)) !== null,
        {
          timeout: 5000,
        },
      );
      starts.push(await app.browser.execute(() => window.__KB_TEST__.timings()));
    } finally {
      await app.stop();
    }
  }
  console.log(
    `navigation start to the frame painted (median of ${runs}): ${ms(median(starts.map((s) => s.framePainted)))}` +
      ` (runs: ${starts.map((s) => s.framePainted.toFixed(0)).join(", ")})`,
  );
  for (const cmd of READS) {
    const spans = starts.map((s) => s.calls[cmd]).filter(Boolean);
    if (spans.length === 0) continue;
    console.log(
      `  ${cmd}: sent at ${ms(median(spans.map((c) => c.started)))}, answered in ${ms(median(spans.map((c) => c.ended - c.started)))} (median)`,
    );
  }
}
