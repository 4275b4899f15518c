// The Library with 10,000 projects (rows put straight into "library.db" with sqlite3): switching
// to it (the recent tiles first, then the full list), and scrolling it top to bottom in 3 s —
// frame intervals and the most tiles the page held at once.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeVideo } from "../../tests/e2e/lib/fixtures.mjs";
import { BUNDLE_ID } from "../../tests/e2e/lib/harness.mjs";

const PROJECTS = 10_000;
const SWITCHES = Number(process.env.KB_BENCH_SWITCHES ?? 6);
const sql = (text) => `'${text.replaceAll("'", "''")}'`;

export function seedLibrary(repo, home) {
  const dataDir = join(home, ".local", "share", BUNDLE_ID);
  // The app makes and migrates the database on first use.
  execFileSync(join(repo, "build", "kb-call"), ["list_projects", "{}"], {
    env: { ...process.env, HOME: home },
    stdio: "ignore",
  });
  const video = makeVideo(join(home, "videos", "talk.mp4"), { seconds: 10 });
  const thumbs = join(dataDir, "projects", "bench");
  mkdirSync(thumbs, { recursive: true });
  const thumbnail = join(thumbs, "thumbnail.jpg");
  execFileSync("ffmpeg", [
    "-hide_banner",
    "-loglevel",
    "error",
    "-y",
    "-f",
    "lavfi",
    "-i",
    "testsrc2=size=480x270",
    "-frames:v",
    "1",
    thumbnail,
  ]);
  const insert = `
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${PROJECTS - 1})
    INSERT INTO projects (id, title, source_path, source_url, project_dir, thumbnail, duration, clip_count, created_at, updated_at)
    SELECT printf('%016x', i + 1),
           printf('Episode %d: %s', i + 1, CASE i % 4 WHEN 0 THEN 'the garage years' WHEN 1 THEN 'pricing, honestly' WHEN 2 THEN 'why habits win' ELSE 'questions from you' END),
           ${sql(video)}, NULL, ${sql(join(dataDir, "projects"))} || '/' || printf('%016x', i + 1),
           CASE WHEN i % 3 = 0 THEN NULL ELSE ${sql(thumbnail)} END,
           600 + (i * 37) % 7200, i % 23, 1760000000 - i * 60, 1760000000 - i * 60
    FROM n;`;
  execFileSync("sqlite3", [join(dataDir, "library.db"), insert]);
}

export async function run({ repo, startApp, waitForFrame, median, percentile, ms }) {
  const home = mkdtempSync(join(tmpdir(), "kb-bench-library-"));
  seedLibrary(repo, home);
  const app = await startApp({ home });
  try {
    const { browser } = app;
    await waitForFrame(browser);
    const switches = await browser.executeAsync(
      (count, total, done) => {
        const nav = (label) =>
          [...document.querySelectorAll('nav[aria-label="Sections"] button')].find(
            (b) => b.textContent.trim() === label,
          );
        const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const until = async (test) => {
          while (!test()) await new Promise((r) => setTimeout(r, 0));
          await painted();
        };
        const full = `${total} videos`;
        (async () => {
          const out = [];
          for (let i = 0; i < count; i++) {
            await new Promise((r) => setTimeout(r, 300));
            const t0 = performance.now();
            nav("Library").click();
            await until(() => document.querySelector('[data-screen="library"] .project-card'));
            const recent = performance.now() - t0;
            await until(() =>
              document.querySelector('[data-screen="library"] .subtitle')?.textContent.startsWith(full),
            );
            out.push({ recent, full: performance.now() - t0 });
            nav("Home").click();
            await until(() => !document.querySelector('[data-screen="library"]'));
          }
          nav("Library").click();
          await until(() => document.querySelector('[data-screen="library"] .subtitle')?.textContent.startsWith(full));
          done(out);
        })();
      },
      SWITCHES,
      PROJECTS,
    );
    console.log(
      `switch to the Library (${SWITCHES}): recent tiles painted median ${ms(median(switches.map((s) => s.recent)))}, ` +
        `worst ${ms(Math.max(...switches.map((s) => s.recent)))}; full list painted median ${ms(median(switches.map((s) => s.full)))}, ` +
        `worst ${ms(Math.max(...switches.map((s) => s.full)))}`,
    );

    const scroll = await browser.executeAsync((done) => {
      const grid = document.querySelector('[data-screen="library"] .project-grid');
      const span = grid.scrollHeight - grid.clientHeight;
      const frames = [];
      let tiles = 0;
      let last = null;
      let start = null;
      const step = (now) => {
        if (start === null) start = now;
        if (last !== null) frames.push(now - last);
        last = now;
        tiles = Math.max(tiles, document.querySelectorAll(".project-card").length);
        const t = Math.min(1, (now - start) / 3000);
        grid.scrollTop = t * span;
        if (t < 1) requestAnimationFrame(step);
        else
          requestAnimationFrame((end) => {
            frames.push(end - last);
            done({
              frames,
              tiles,
              span,
              reached: grid.scrollTop,
              lastTitle: [...document.querySelectorAll(".card-title")].at(-1)?.textContent,
            });
          });
      };
      setTimeout(() => requestAnimationFrame(step), 500);
    });
    const f = scroll.frames;
    console.log(
      `scroll ${PROJECTS} projects through in 3 s: ${f.length} frames, median ${ms(median(f))}, p95 ${ms(percentile(f, 95))}, ` +
        `max ${ms(Math.max(...f))}, over 50 ms: ${f.filter((x) => x > 50).length}; at most ${scroll.tiles} tiles in the page; ` +
        `scrolled ${Math.round(scroll.reached)} of ${scroll.span} px to "${scroll.lastTitle}"`,
    );
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
}
