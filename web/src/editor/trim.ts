// The clip editor's arithmetic: the clamps of a trim, the context window, what "Save" sends and
// when it is offered, the length hints and the timeline's positions.
import type { Clip } from "../types";
import { S } from "../strings";

export interface Range {
  start: number;
  end: number;
}

export const MIN_LENGTH = 3;
export const CONTEXT_SECONDS = 45;
// Play from a playhead this close to the end starts over.
const END_MARGIN = 0.05;

// A duration of 0 means the source reported none: no upper bound then, rather than a clip
// squeezed to nothing at 0.
const limit = (duration: number) => (duration > 0 ? duration : Infinity);

export function setStartAt(range: Range, t: number): Range {
  return { start: Math.max(0, Math.min(t, range.end - MIN_LENGTH)), end: range.end };
}

export function setEndAt(range: Range, t: number, duration: number): Range {
  return { start: range.start, end: Math.min(limit(duration), Math.max(t, range.start + MIN_LENGTH)) };
}

export type TrimHandle = "start" | "end";

// A slider's keyboard steps, in seconds: an arrow, an arrow with Shift, and Page Up or Down.
export const KEY_STEP = 0.1;
export const KEY_STEP_LARGE = 1;
export const KEY_STEP_PAGE = 5;

const UP = new Set(["ArrowRight", "ArrowUp", "PageUp"]);
const DOWN = new Set(["ArrowLeft", "ArrowDown", "PageDown"]);

// Where a key sends a timeline slider at `now`: the arrows and Page Up or Down step it, Home and
// End send it to the ends of the timeline, never past them. Steps land on hundredths, so
// stepping back returns exactly to where the slider was. Null for keys a slider does not take.
export function timeByKey(now: number, key: string, shift: boolean, window: Range): number | null {
  const step = key === "PageUp" || key === "PageDown" ? KEY_STEP_PAGE : shift ? KEY_STEP_LARGE : KEY_STEP;
  let t: number;
  if (DOWN.has(key)) t = roundTime(now - step);
  else if (UP.has(key)) t = roundTime(now + step);
  else if (key === "Home") t = window.start;
  else if (key === "End") t = window.end;
  else return null;
  return Math.min(Math.max(t, window.start), window.end);
}

// What a key does to a trim handle: it moves as a slider does, under the rules of a drag
// (which reaches only the context window). Null for keys the handle does not take.
export function trimByKey(
  range: Range,
  which: TrimHandle,
  key: string,
  shift: boolean,
  window: Range,
  duration: number,
): Range | null {
  const t = timeByKey(which === "start" ? range.start : range.end, key, shift, window);
  if (t === null) return null;
  return which === "start" ? setStartAt(range, t) : setEndAt(range, t, duration);
}

// Transcript and timeline around the clip as it was saved.
export function contextWindow(clip: Range, duration: number): Range {
  return {
    start: Math.max(0, clip.start - CONTEXT_SECONDS),
    end: Math.min(limit(duration), clip.end + CONTEXT_SECONDS),
  };
}

// Where playback begins from a paused playhead.
export function playFrom(playhead: number, range: Range): number {
  return playhead < range.start || playhead >= range.end - END_MARGIN ? range.start : playhead;
}

export const roundTime = (t: number) => Math.round(t * 100) / 100;

export function changed(saved: Clip, range: Range, title: string): boolean {
  return range.start !== saved.start || range.end !== saved.end || title.trim() !== saved.title;
}

// The record "Save" hands to the store.
export function clipToSave(saved: Clip, range: Range, title: string): Clip {
  const trimmed = title.trim();
  return { ...saved, start: roundTime(range.start), end: roundTime(range.end), title: trimmed || saved.title };
}

export function lengthHint(seconds: number): { text: string; long: boolean } {
  if (seconds <= 60) return { text: S.fitsAll, long: false };
  if (seconds <= 90) return { text: S.fitsReelsTikTok, long: false };
  if (seconds <= 180) return { text: S.fitsTikTok, long: false };
  return { text: S.longForShortForm, long: true };
}

// The timeline spans the window [a, b]; a time's place along it, 0..1.
export function timelineFraction(t: number, window: Range): number {
  const length = Math.max(window.end - window.start, 1);
  return (Math.min(Math.max(t, window.start), window.end) - window.start) / length;
}

// The time under a place along the timeline (0..1, clamped).
export function timeAtFraction(fraction: number, window: Range): number {
  const length = Math.max(window.end - window.start, 1);
  const f = Math.min(Math.max(fraction, 0), 1);
  return Math.min(window.start + f * length, window.end);
}
