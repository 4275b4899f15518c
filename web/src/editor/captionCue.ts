// The caption line on screen at a plan time and its current word.
import type { CaptionLine } from "./plan";

export function currentLine(lines: CaptionLine[], t: number): CaptionLine | null {
  return lines.find((l) => l.start <= t && t < l.end) ?? null;
}

// The last word, from the second on, that has begun; else the first.
export function currentWord(line: CaptionLine, t: number): number {
  for (let i = line.words.length - 1; i >= 1; i -= 1) {
    if (line.words[i].start <= t) return i;
  }
  return 0;
}
