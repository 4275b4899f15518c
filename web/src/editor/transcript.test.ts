import { expect, test } from "vitest";
import { dragRange, firstInside, isInside, wordAt, type Word } from "./transcript";

const words: Word[] = [
  { start: 19.2, end: 19.5, text: "So" },
  { start: 19.995, end: 20.3, text: "we" },
  { start: 20.4, end: 20.7, text: "started" },
  { start: 21, end: 21.3, text: "the" },
  { start: 30, end: 30.4, text: "company" },
  { start: 39.7, end: 40.008, text: "garage" },
  { start: 40.1, end: 40.4, text: "nobody" },
];

test.each([
  [0, false],
  [1, true],
  [4, true],
  [5, true],
  [6, false],
])("word %d inside 20–40: %s", (i, expected) => {
  expect(isInside(words[i], { start: 20, end: 40 })).toBe(expected);
});

test("the playhead's word is the one being spoken; between words none", () => {
  expect([wordAt(words, 20.4), wordAt(words, 20.69), wordAt(words, 20.7), wordAt(words, 25)]).toEqual([2, 2, -1, -1]);
  expect(firstInside(words, { start: 20, end: 40 })).toBe(1);
  expect(firstInside(words, { start: 50, end: 60 })).toBe(-1);
});

test.each([
  ["forwards and backwards alike", 2, 4, { start: 20.4, end: 30.4 }],
  ["backwards", 4, 2, { start: 20.4, end: 30.4 }],
  ["short drags last 3 s", 2, 3, { start: 20.4, end: 23.4 }],
  ["short drags backwards too", 3, 2, { start: 20.4, end: 23.4 }],
  ["one word", 5, 5, { start: 39.7, end: 42.7 }],
])("%s", (_name, from, to, expected) => {
  const r = dragRange(words, from, to);
  expect([r.start, +r.end.toFixed(6)]).toEqual([expected.start, expected.end]);
});
