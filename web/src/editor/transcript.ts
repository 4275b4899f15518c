// Which transcript words the clip holds, which one the playhead is on, and the range a drag
// across words gives.
import type { Range } from "./trim";
import { MIN_LENGTH } from "./trim";

export interface Word {
  start: number;
  end: number;
  text: string;
}

// Word times and clip times are both rounded to hundredths here and there: allow for it.
const SLACK = 0.01;

export function isInside(word: Word, range: Range): boolean {
  return word.start >= range.start - SLACK && word.end <= range.end + SLACK;
}

// The word being spoken at t, or -1.
export function wordAt(words: Word[], t: number): number {
  return words.findIndex((w) => w.start <= t && t < w.end);
}

export function firstInside(words: Word[], range: Range): number {
  return words.findIndex((w) => isInside(w, range));
}

// A drag from one word to another, in either direction.
export function dragRange(words: Word[], from: number, to: number): Range {
  const earlier = words[Math.min(from, to)];
  const later = words[Math.max(from, to)];
  return { start: earlier.start, end: Math.max(later.end, earlier.start + MIN_LENGTH) };
}
