// How numbers, times, lengths and paths read on screen.
import { S } from "./strings";

export function formatUsd(usd: number): string {
  if (usd === 0) return "$0";
  if (usd < 0.01) return S.underOneCent;
  return `$${usd.toFixed(2)}`;
}

export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.round(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const ss = String(s).padStart(2, "0");
  if (h > 0) return `${h}:${String(m).padStart(2, "0")}:${ss}`;
  return `${m}:${ss}`;
}

// A time to the tenth below it, as the trim sliders step: "1:04.6". Cut, not rounded, so a step
// of a tenth always changes what is said (times stand on hundredths).
export function formatTenths(seconds: number): string {
  const tenths = Math.floor(Math.max(0, seconds) * 10 + 1e-6);
  return `${formatDuration(Math.floor(tenths / 10))}.${tenths % 10}`;
}

// "1 clip", "2 clips", "0 clips": the singular for exactly one; the count with the locale's
// thousands separators.
export function countOf(n: number, [one, many]: readonly [string, string]): string {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}

export function fileName(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}

export function relativeTime(unixSeconds: number, now: number = Date.now()): string {
  const diff = now / 1000 - unixSeconds;
  if (diff < 60) return S.justNow;
  if (diff < 3600) return S.minutesAgo(Math.floor(diff / 60));
  if (diff < 86400) return S.hoursAgo(Math.floor(diff / 3600));
  if (diff < 172800) return S.yesterday;
  shortDate ??= new Intl.DateTimeFormat("en", { month: "short", day: "numeric" });
  return shortDate.format(new Date(unixSeconds * 1000));
}

// Made once: a long list formats thousands of dates.
let shortDate: Intl.DateTimeFormat | undefined;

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

// "1.6 GB download" from 1000 MB on, "148 MB download" below.
export function sizeText(sizeMb: number): string {
  const size = sizeMb >= 1000 ? `${(sizeMb / 1000).toFixed(1)} GB` : `${sizeMb} MB`;
  return size + S.sizeDownload;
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

const ASPECTS: Record<string, string> = { vertical: "9:16", square: "1:1", landscape: "16:9" };
export const aspectLabel = (aspect: string) => ASPECTS[aspect] ?? aspect;
