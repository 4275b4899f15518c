import { expect, test } from "vitest";
import { currentLine, currentWord } from "./captionCue";
import type { CaptionLine } from "./plan";

const w = (start: number, end: number, text: string) => ({ start, end, text });
const lines: CaptionLine[] = [
  { start: 0.2, end: 1.4, words: [w(0.2, 0.5, "So"), w(0.6, 0.9, "we"), w(1.0, 1.4, "started")] },
  { start: 2.0, end: 2.6, words: [w(2.0, 2.6, "garage.")] },
];

test.each([
  [0.1, null, null],
  [0.2, 0, 0],
  [0.55, 0, 0],
  [0.6, 0, 1],
  [0.95, 0, 1],
  [1.0, 0, 2],
  [1.39, 0, 2],
  [1.4, null, null],
  [2.3, 1, 0],
])("at %d s the line is %s and the word %s", (t, line, word) => {
  const l = currentLine(lines, t);
  expect(l === null ? null : lines.indexOf(l)).toBe(line);
  expect(l === null ? null : currentWord(l, t)).toBe(word);
});

test("a first word starting late still counts as the current one", () => {
  const early: CaptionLine = { start: 0, end: 2, words: [w(0.5, 0.8, "late"), w(1, 1.2, "start")] };
  expect(currentWord(early, 0.1)).toBe(0);
});
