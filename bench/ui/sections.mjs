// Section switches on an empty library: click to the next frame painted with the new screen in it.
export async function run({ startApp, waitForFrame, median, ms }) {
  const switches = Number(process.env.KB_BENCH_SWITCHES ?? 20);
  const app = await startApp();
  try {
    await waitForFrame(app.browser);
    const times = await app.browser.executeAsync((count, done) => {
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
    }, switches);
    console.log(
      `section switch, click to painted (${switches}): median ${ms(median(times))}, worst ${ms(Math.max(...times))}`,
    );
  } finally {
    await app.stop();
  }
}
