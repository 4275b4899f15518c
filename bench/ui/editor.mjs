// The clip editor: frame times while the preview plays with its crop and captions moving
// (10 s), and the plan requests a 2-second handle drag sends against the answers it gets.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { clip, makeVideo, placeholderModel, seedClips, seedTranscript } from "../../tests/e2e/lib/fixtures.mjs";
import { BUNDLE_ID, pageState, startApp, waitForFrame } from "../../tests/e2e/lib/harness.mjs";

const PLAY_MS = Number(process.env.KB_BENCH_PLAY_MS ?? 10_000);
const DRAG_MS = 2000;

export async function run({ median, ms }) {
  const home = mkdtempSync(join(tmpdir(), "kb-bench-"));
  const dataDir = join(home, ".local", "share", BUNDLE_ID);
  const video = makeVideo(join(home, "talk.mp4"));
  seedTranscript(dataDir, video);
  seedClips(dataDir, video, [clip("clip-01", 20, 40)]);
  placeholderModel(dataDir);
  const app = await startApp({ home });
  const { browser } = app;
  const click = async (selector) => {
    const el = await browser.$(selector);
    await el.waitForClickable({ timeout: 10_000 });
    await el.click();
  };
  try {
    await waitForFrame(browser);
    await browser.execute((path) => void window.__KB_TEST__.startAnalysis(path), video);
    await browser.waitUntil(async () => (await pageState(browser)).app.view === "results", { timeout: 60_000 });
    await browser.waitUntil(
      async () => {
        const trim = await (await browser.$('[data-clip="clip-01"]')).$("button=Trim and preview");
        if (await trim.isClickable()) await trim.click();
        return (await pageState(browser)).app.view === "editor";
      },
      { timeout: 15_000, interval: 500 },
    );
    // Every plan request and answer, counted on the page's side of the channel.
    await browser.execute(() => {
      const handler = window.webkit.messageHandlers.ipc;
      const send = handler.postMessage.bind(handler);
      const seen = (window.__kbPlans = { sent: 0, answered: 0, inFlight: 0, most: 0 });
      handler.postMessage = (message) => {
        if (!message.includes('"cmd":"plan_for_clip"')) return send(message);
        seen.sent += 1;
        seen.inFlight += 1;
        seen.most = Math.max(seen.most, seen.inFlight);
        const settle = () => {
          seen.answered += 1;
          seen.inFlight -= 1;
        };
        const p = send(message);
        p.then(settle, settle);
        return p;
      };
    });
    // The first plan (with its reframing) in place before anything is timed.
    await browser.waitUntil(() => browser.execute(() => document.querySelector(".preview-badge") === null), {
      timeout: 120_000,
      interval: 200,
    });
    await click("button=Play");
    await browser.waitUntil(() => browser.execute(() => !document.querySelector(".clip-preview video").paused), {
      timeout: 20_000,
    });

    const frames = async () => {
      await browser.execute((span) => {
        const gaps = [];
        let last = performance.now();
        const started = last;
        window.__kbFrames = null;
        const tick = (now) => {
          gaps.push(now - last);
          last = now;
          if (now - started < span) requestAnimationFrame(tick);
          else window.__kbFrames = gaps;
        };
        requestAnimationFrame(tick);
      }, PLAY_MS);
      await browser.waitUntil(() => browser.execute(() => window.__kbFrames !== null), {
        timeout: PLAY_MS + 20_000,
        interval: 500,
      });
      const gaps = await browser.execute(() => window.__kbFrames);
      const sorted = [...gaps].sort((a, b) => a - b);
      return `${gaps.length} frames in ${PLAY_MS / 1000} s: median ${ms(median(gaps))}, 95th percentile ${ms(sorted[Math.floor(sorted.length * 0.95)])}, worst ${ms(sorted.at(-1))}`;
    };
    const captions = await browser.execute(() => document.querySelector(".preview-captions") !== null);
    console.log(`playing preview with crop and captions moving (captions drawn: ${captions}), ${await frames()}`);
    await click("button=Pause");
    // The same source at the same size in a bare player over the page, for the machine's own
    // cost of playing it.
    await browser.execute(() => {
      const own = document.querySelector(".clip-preview video");
      const bare = document.createElement("video");
      bare.id = "kb-bench-bare";
      bare.muted = true;
      bare.src = own.currentSrc;
      bare.style.cssText = `position:fixed;left:0;top:0;z-index:50;width:${own.style.width};height:${own.style.height}`;
      bare.addEventListener(
        "loadeddata",
        () => {
          bare.currentTime = 20;
          bare.play();
        },
        { once: true },
      );
      document.body.appendChild(bare);
    });
    await browser.waitUntil(() => browser.execute(() => document.querySelector("#kb-bench-bare").currentTime > 20.2), {
      timeout: 20_000,
    });
    console.log(`bare player of the same source and size, ${await frames()}`);
    await browser.execute(() => document.querySelector("#kb-bench-bare").remove());

    // A handle dragged back and forth for 2 s in small steps.
    const before = await browser.execute(() => ({ ...window.__kbPlans }));
    const handle = await browser.$('[role="slider"][aria-label="Clip end"]');
    const steps = 40;
    let action = browser.action("pointer").move({ origin: handle }).down({ button: 0 });
    for (let i = 0; i < steps; i++) {
      action = action.move({ origin: "pointer", x: i % 20 < 10 ? 6 : -6, y: 0, duration: DRAG_MS / steps });
    }
    await action.up({ button: 0 }).perform();
    await browser.waitUntil(
      () => browser.execute(() => window.__kbPlans.inFlight === 0 && !document.querySelector(".preview-badge")),
      {
        timeout: 120_000,
        interval: 200,
      },
    );
    const after = await browser.execute(() => ({ ...window.__kbPlans }));
    console.log(
      `dragging a handle for ${DRAG_MS / 1000} s: ${after.sent - before.sent} plan requests, ${after.answered - before.answered} answers,` +
        ` at most ${after.most} in flight at once`,
    );
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
}
