// The arithmetic behind the Home, analysing, Library, Exports and Insights screens.
import { dayLabel } from "./format";

// Placeholder colours of a tile without a thumbnail: the same title, the same hue.
export function titleHue(title: string): number {
  let h = 0;
  for (const ch of title) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}

// The weekly chart's grid: its step and top for the largest weekly count.
export function chartScale(largest: number): { step: number; top: number } {
  const m = Math.max(1, largest);
  const step = m <= 4 ? 1 : m <= 10 ? 2 : m <= 25 ? 5 : Math.ceil(m / 4 / 5) * 5;
  return { step, top: Math.ceil(m / step) * step };
}

export const STAGE_ROWS = [
  { key: "tools", label: "Preparing link import", detail: "One-time download of yt-dlp" },
  { key: "download", label: "Downloading video", detail: "From the link, up to 1080p" },
  { key: "model", label: "Downloading speech model", detail: "One time only" },
  { key: "audio", label: "Extracting audio", detail: "Reading the soundtrack" },
  { key: "transcribe", label: "Transcribing", detail: "Word by word, on device" },
  { key: "find_clips", label: "Finding clips", detail: "Hooks, pacing and clean endings" },
] as const;

export interface StageRow {
  key: string;
  label: string;
  detail: string;
  progress: number | undefined;
  done: boolean;
  active: boolean;
}

// The analysing screen's rows: which show, which are done, which one is running. While the job
// waits for another window's analysis, none is running.
export function stageRows(stage: string | null, progress: Record<string, number>): StageRow[] {
  const shown = STAGE_ROWS.filter((r) => {
    if (r.key === "tools") return stage === "tools" && progress.tools > 0 && progress.tools < 1;
    if (r.key === "download" || r.key === "model") return r.key in progress;
    return true;
  });
  const c = STAGE_ROWS.findIndex((r) => r.key === stage);
  return shown.map((r, i) => {
    const at = STAGE_ROWS.findIndex((x) => x.key === r.key);
    const done = progress[r.key] === 1 || (c >= 0 && at < c);
    const active = !done && stage !== "waiting" && (c >= 0 ? at === c : i === 0);
    return { ...r, progress: progress[r.key], done, active };
  });
}

export type LibrarySort = "recent" | "longest" | "clips";

interface ProjectFacts {
  title: string;
  duration: number;
  clip_count: number;
  updated_at: number;
}

// The query, trimmed and lower-cased, somewhere in the lower-cased text; an empty one keeps all.
export function matches(text: string, query: string): boolean {
  const q = query.trim().toLowerCase();
  return q === "" || text.toLowerCase().includes(q);
}

// The Library's tiles: filtered by title, then sorted (stably, so ties keep the list's order).
export function libraryView<P extends ProjectFacts>(projects: P[], query: string, sort: LibrarySort): P[] {
  const shown = projects.filter((p) => matches(p.title, query));
  const key: (p: P) => number =
    sort === "recent" ? (p) => p.updated_at : sort === "longest" ? (p) => p.duration : (p) => p.clip_count;
  return shown.sort((a, b) => key(b) - key(a));
}

interface ExportFacts {
  id: number;
  title: string;
  created_at: number;
}

// The Exports rows, newest first, in runs of the same day heading.
export function exportGroups<E extends ExportFacts>(
  exports: E[],
  query: string,
  now: number = Date.now(),
): { label: string; rows: E[] }[] {
  const rows = exports
    .filter((e) => matches(e.title, query))
    .sort((a, b) => b.created_at - a.created_at || b.id - a.id);
  const groups: { label: string; rows: E[] }[] = [];
  for (const e of rows) {
    const label = dayLabel(e.created_at, now);
    const last = groups.at(-1);
    if (last && last.label === label) last.rows.push(e);
    else groups.push({ label, rows: [e] });
  }
  return groups;
}

// The weekly chart in its 200-unit-high box: grid lines, one slot per week, and the bars.
export const CHART_HEIGHT = 200;
const BASE = 178;
const PLOT = 168;
const LEFT = 28;

export interface ChartLayout {
  lines: { value: number; y: number }[];
  slots: {
    x: number;
    width: number;
    bar: { x: number; y: number; width: number; height: number; radius: number } | null;
    label: boolean;
  }[];
}

export function chartLayout(counts: number[], width: number): ChartLayout {
  const { step, top } = chartScale(Math.max(0, ...counts));
  const y = (v: number) => BASE - (v / top) * PLOT;
  const lines = [];
  for (let v = 0; v <= top; v += step) lines.push({ value: v, y: y(v) });
  const n = counts.length;
  const f = (width - LEFT) / n;
  const slots = counts.map((count, i) => {
    const x = LEFT + i * f;
    const barWidth = Math.min(24, f - 8);
    const height = BASE - y(count);
    const bar =
      count > 0
        ? { x: x + (f - barWidth) / 2, y: y(count), width: barWidth, height, radius: Math.min(4, height) }
        : null;
    return { x, width: f, bar, label: i % 3 === 0 || i === n - 1 };
  });
  return { lines, slots };
}

// Which rows of a windowed grid are in the DOM: those in view and `overscan` more each side.
export function visibleRows(
  scrollTop: number,
  viewport: number,
  rowHeight: number,
  rows: number,
  overscan = 2,
): { first: number; last: number } {
  if (rows === 0) return { first: 0, last: -1 };
  // A rubber-band scroll may report a place above the top or past the end.
  const top = Math.min(Math.max(0, scrollTop), Math.max(0, rows * rowHeight - viewport));
  const first = Math.max(0, Math.floor(top / rowHeight) - overscan);
  const last = Math.min(rows - 1, Math.ceil((top + viewport) / rowHeight) - 1 + overscan);
  return { first, last: Math.max(first, last) };
}
