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
  trimByKey,
  type Range,
  type TrimHandle,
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

describe("the trim handles' keys step by a tenth, a second with Shift, five with Page Up or Down, and reach what a drag reaches", () => {
  // The clip 20–40 s of a 150 s video: its timeline spans 0–85 s.
  const clip = { start: 20, end: 40 };
  const window = { start: 0, end: 85 };
  test.each<[string, Range, TrimHandle, string, boolean, Range | null]>([
    ["Right on the start", clip, "start", "ArrowRight", false, { start: 20.1, end: 40 }],
    ["Up on the start", clip, "start", "ArrowUp", false, { start: 20.1, end: 40 }],
    ["Left on the start", clip, "start", "ArrowLeft", false, { start: 19.9, end: 40 }],
    ["Down on the start", clip, "start", "ArrowDown", false, { start: 19.9, end: 40 }],
    ["Shift+Left on the start", clip, "start", "ArrowLeft", true, { start: 19, end: 40 }],
    ["Page Down on the start", clip, "start", "PageDown", false, { start: 15, end: 40 }],
    ["Page Up with Shift on the start", clip, "start", "PageUp", true, { start: 25, end: 40 }],
    [
      "Page Down on a start 3 s into the timeline",
      { start: 3, end: 40 },
      "start",
      "PageDown",
      false,
      { start: 0, end: 40 },
    ],
    ["Home on the start", clip, "start", "Home", false, { start: 0, end: 40 }],
    ["End on the start stops 3 s before the end", clip, "start", "End", false, { start: 37, end: 40 }],
    [
      "Right on a start 3 s before the end",
      { start: 37, end: 40 },
      "start",
      "ArrowRight",
      false,
      { start: 37, end: 40 },
    ],
    [
      "Left on a start at the timeline's beginning",
      { start: 0.05, end: 40 },
      "start",
      "ArrowLeft",
      false,
      { start: 0, end: 40 },
    ],
    ["Right on the end", clip, "end", "ArrowRight", false, { start: 20, end: 40.1 }],
    ["Shift+Up on the end", clip, "end", "ArrowUp", true, { start: 20, end: 41 }],
    ["Shift+Down on the end", clip, "end", "ArrowDown", true, { start: 20, end: 39 }],
    ["Page Up on the end", clip, "end", "PageUp", false, { start: 20, end: 45 }],
    [
      "Page Down on an end 4 s after the start",
      { start: 20, end: 24 },
      "end",
      "PageDown",
      false,
      { start: 20, end: 23 },
    ],
    ["End on the end", clip, "end", "End", false, { start: 20, end: 85 }],
    ["Home on the end stops 3 s after the start", clip, "end", "Home", false, { start: 20, end: 23 }],
    [
      "Shift+Right on an end near the timeline's end",
      { start: 20, end: 84.5 },
      "end",
      "ArrowRight",
      true,
      { start: 20, end: 85 },
    ],
    [
      "a dragged start lands on hundredths",
      { start: 20.037, end: 40 },
      "start",
      "ArrowRight",
      false,
      { start: 20.14, end: 40 },
    ],
    ["a letter", clip, "start", "a", false, null],
    ["Enter", clip, "end", "Enter", false, null],
  ])("%s", (_name, range, which, key, shift, expected) => {
    expect(trimByKey(range, which, key, shift, window, 150)).toEqual(expected);
  });

  test("a window that starts later bounds Home there; steps there and back end where they began", () => {
    expect(trimByKey({ start: 100, end: 130 }, "start", "Home", false, { start: 55, end: 150 }, 150)).toEqual({
      start: 55,
      end: 130,
    });
    let range: Range = clip;
    for (const key of ["ArrowRight", "ArrowRight", "ArrowRight", "ArrowLeft", "ArrowLeft", "ArrowLeft"])
      range = trimByKey(range, "start", key, false, window, 150)!;
    expect(range).toEqual(clip);
    for (let i = 0; i < 10; i++) range = trimByKey(range, "end", "ArrowRight", false, window, 150)!;
    expect(range).toEqual({ start: 20, end: 41 });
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
