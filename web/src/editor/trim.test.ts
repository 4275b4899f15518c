import { describe, expect, test } from "vitest";
import type { Clip } from "../types";
import {
  changed,
  clipToSave,
  contextWindow,
  lengthHint,
  playFrom,
  setEndAt,
  setStartAt,
  timeAtFraction,
  timelineFraction,
} from "./trim";

const saved: Clip = { id: "clip-01", start: 20, end: 40, title: "The garage", hook: "h", score: 80, reason: "r" };

describe("trimming keeps a clip of at least 3 s inside the video", () => {
  test.each([
    ["start 2 s before the end", () => setStartAt({ start: 20, end: 40 }, 38), { start: 37, end: 40 }],
    ["start inside", () => setStartAt({ start: 20, end: 40 }, 25.5), { start: 25.5, end: 40 }],
    ["start before 0", () => setStartAt({ start: 1, end: 40 }, -4), { start: 0, end: 40 }],
    ["start on a clip shorter than 3 s from 0", () => setStartAt({ start: 0, end: 2 }, 1), { start: 0, end: 2 }],
    ["end before start + 3", () => setEndAt({ start: 20, end: 40 }, 21, 150), { start: 20, end: 23 }],
    ["end inside", () => setEndAt({ start: 20, end: 40 }, 33.2, 150), { start: 20, end: 33.2 }],
    ["end past the duration", () => setEndAt({ start: 20, end: 40 }, 170, 150), { start: 20, end: 150 }],
    ["end with no known duration", () => setEndAt({ start: 20, end: 40 }, 170, 0), { start: 20, end: 170 }],
  ])("%s", (_name, run, expected) => {
    expect(run()).toEqual(expected);
  });
});

test.each([
  [{ start: 20, end: 40 }, 150, { start: 0, end: 85 }],
  [{ start: 100, end: 130 }, 150, { start: 55, end: 150 }],
  [{ start: 100, end: 130 }, 0, { start: 55, end: 175 }],
])("the context window of %o in %d s is %o", (clip, duration, expected) => {
  expect(contextWindow(clip, duration)).toEqual(expected);
});

test.each([
  [10, 20],
  [20, 20],
  [30, 30],
  [39.94, 39.94],
  [39.95, 20],
  [45, 20],
])("play from a playhead at %d starts at %d", (playhead, expected) => {
  expect(playFrom(playhead, { start: 20, end: 40 })).toBe(expected);
});

describe("Changed and what Save sends", () => {
  test.each([
    ["nothing", { start: 20, end: 40 }, "The garage", false],
    ["only surrounding spaces", { start: 20, end: 40 }, "  The garage ", false],
    ["the title", { start: 20, end: 40 }, "The garage!", true],
    ["an emptied title", { start: 20, end: 40 }, "  ", true],
    ["the start", { start: 20.5, end: 40 }, "The garage", true],
    ["the end", { start: 20, end: 43 }, "The garage", true],
  ])("%s", (_name, range, title, expected) => {
    expect(changed(saved, range, title)).toBe(expected);
  });

  test("times are rounded to hundredths and the title trimmed; an empty title keeps the old one", () => {
    expect(clipToSave(saved, { start: 20.004, end: 43.125 }, "  New name ")).toEqual({
      ...saved,
      start: 20,
      end: 43.13,
      title: "New name",
    });
    expect(clipToSave(saved, { start: 21.996, end: 40 }, "   ").title).toBe("The garage");
    expect(clipToSave(saved, { start: 21.996, end: 40 }, "").start).toBe(22);
  });
});

test.each([
  [60, "Fits Shorts, Reels and TikTok", false],
  [61, "Fits Reels and TikTok", false],
  [90, "Fits Reels and TikTok", false],
  [180, "Fits TikTok", false],
  [181, "Long for short-form", true],
])("a clip of %d s: %s", (seconds, text, long) => {
  expect(lengthHint(seconds)).toEqual({ text, long });
});

test("the timeline places times inside its window and reads them back", () => {
  const w = { start: 0, end: 85 };
  expect([timelineFraction(-5, w), timelineFraction(42.5, w), timelineFraction(90, w)]).toEqual([0, 0.5, 1]);
  expect([timeAtFraction(0.5, w), timeAtFraction(-1, w), timeAtFraction(2, w)]).toEqual([42.5, 0, 85]);
  // A window shorter than a second spans a second.
  expect(timelineFraction(10.25, { start: 10, end: 10.5 })).toBe(0.25);
});
