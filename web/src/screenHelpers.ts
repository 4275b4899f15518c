// The arithmetic behind the Home, analysing, Library, Exports and Insights screens.

// Placeholder colours of a tile without a thumbnail: the same title, the same hue.
export function titleHue(title: string): number {
  let h = 0;
  for (const ch of title) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}

// "{minutes} min" below an hour; hours with one decimal below ten, whole from ten on.
export function hoursText(seconds: number): string {
  if (seconds < 3600) return `${Math.round(seconds / 60)} min`;
  const h = seconds / 3600;
  return `${h < 10 ? h.toFixed(1) : Math.round(h)} h`;
}

// An audio length in minutes as the cloud question shows it.
export function audioLength(minutes: number): string {
  const m = Math.round(minutes);
  if (m < 60) return `${Math.max(1, m)} min`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}

// The weekly chart's grid: its step and top for the largest weekly count.
export function chartScale(largest: number): { step: number; top: number } {
  const m = Math.max(1, largest);
  const step = m <= 4 ? 1 : m <= 10 ? 2 : m <= 25 ? 5 : Math.ceil(m / 4 / 5) * 5;
  return { step, top: Math.ceil(m / step) * step };
}

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

// The day heading of an export: "Today", "Yesterday" (the calendar day before today, whatever
// the length of the days in between), else the weekday and date, with the year when not this one.
export function dayLabel(unixSeconds: number, now: number = Date.now()): string {
  const day = new Date(unixSeconds * 1000);
  const today = new Date(now);
  if (sameDay(day, today)) return "Today";
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(day, yesterday)) return "Yesterday";
  return day.toLocaleDateString("en", {
    weekday: "long",
    month: "long",
    day: "numeric",
    ...(day.getFullYear() === today.getFullYear() ? {} : { year: "numeric" }),
  });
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

// The analysing screen's rows: which show, which are done, which one is running.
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
    const active = !done && (c >= 0 ? at === c : i === 0);
    return { ...r, progress: progress[r.key], done, active };
  });
}
