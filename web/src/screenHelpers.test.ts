import { afterEach, describe, expect, test } from "vitest";
import { audioLength, chartScale, dayLabel, hoursText, stageRows, titleHue } from "./screenHelpers";

test("the same title gives the same hue, another title another", () => {
  expect(titleHue("Weekly podcast")).toBe(titleHue("Weekly podcast"));
  expect(titleHue("Weekly podcast")).not.toBe(titleHue("Weekly podcast 2"));
  expect(titleHue("ab")).toBe((97 * 31 + 98) % 360);
});

test.each([
  [3599, "60 min"],
  [3600, "1.0 h"],
  [35_999, "10.0 h"],
  [36_000, "10 h"],
  [150, "3 min"],
])("hoursText(%s) = %s", (s, text) => expect(hoursText(s)).toBe(text));

test.each([
  [0.4, "1 min"],
  [59.6, "1 h 0 min"],
  [125, "2 h 5 min"],
  [2.5, "3 min"],
])("audioLength(%s) = %s", (m, text) => expect(audioLength(m)).toBe(text));

test.each([
  [4, 1, 4],
  [5, 2, 6],
  [11, 5, 15],
  [26, 10, 30],
  [0, 1, 1],
])("chart for a largest week of %s: step %s up to %s", (m, step, top) => expect(chartScale(m)).toEqual({ step, top }));

describe("day groups", () => {
  const zone = process.env.TZ;
  afterEach(() => {
    process.env.TZ = zone;
  });

  test("around the October change in Berlin, yesterday is the calendar day before", () => {
    process.env.TZ = "Europe/Berlin";
    // Sunday 2026-10-25 has 25 hours there; "now" is Monday 00:30 local (Sunday 23:30 UTC).
    const now = Date.UTC(2026, 9, 25, 23, 30);
    const at = (iso: string) => Date.parse(iso) / 1000;
    expect(dayLabel(at("2026-10-25T23:10:00Z"), now)).toBe("Today");
    expect(dayLabel(at("2026-10-24T22:10:00Z"), now)).toBe("Yesterday"); // Sunday 00:10, 25 h 20 min back
    expect(dayLabel(at("2026-10-25T00:30:00Z"), now)).toBe("Yesterday"); // Sunday 01:30 local
    expect(dayLabel(at("2026-10-24T21:50:00Z"), now)).toBe("Saturday, October 24");
    expect(dayLabel(at("2025-12-31T12:00:00Z"), now)).toBe("Wednesday, December 31, 2025");
  });

  test("a late export of yesterday is Yesterday though under 24 hours back", () => {
    process.env.TZ = "UTC";
    const now = Date.UTC(2026, 5, 10, 8, 0);
    expect(dayLabel(Date.UTC(2026, 5, 9, 23, 30) / 1000, now)).toBe("Yesterday");
  });
});

describe("analysing rows", () => {
  const view = (stage: string | null, progress: Record<string, number>) =>
    stageRows(stage, progress).map((r) => `${r.key}${r.done ? "+" : ""}${r.active ? "*" : ""}`).join(" ");

  test.each([
    ["a file before any progress", null, {}, "audio* transcribe find_clips"],
    ["transcribing", "transcribe", { audio: 1, transcribe: 0.4 }, "audio+ transcribe* find_clips"],
    ["a link import downloading", "download", { download: 0.3 }, "download* audio transcribe find_clips"],
    ["the tools being fetched", "tools", { tools: 0.5, download: 0 }, "tools* download audio transcribe find_clips"],
    ["the tools done, the row goes", "tools", { tools: 1, download: 0 }, "download audio transcribe find_clips"],
    ["the model after a link import", "model", { download: 1, model: 0.2 }, "download+ model* audio transcribe find_clips"],
    ["finished", "find_clips", { audio: 1, transcribe: 1, find_clips: 1 }, "audio+ transcribe+ find_clips+"],
  ])("%s", (_name, stage, progress, rows) => expect(view(stage, progress)).toBe(rows));
});
