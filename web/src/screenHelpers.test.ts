import { afterEach, describe, expect, test } from "vitest";
import { aspectLabel, audioLength, dayLabel, hoursText } from "./format";
import { chartLayout, chartScale, exportGroups, libraryView, stageRows, titleHue, visibleRows } from "./screenHelpers";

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

  test("exports: newest first (then the higher id), filtered by title, in runs of one day", () => {
    process.env.TZ = "UTC";
    const now = Date.UTC(2026, 5, 10, 12, 0);
    const e = (id: number, title: string, iso: string) => ({ id, title, created_at: Date.parse(iso) / 1000 });
    const rows = [
      e(1, "Hook one", "2026-06-08T09:00:00Z"),
      e(2, "Money", "2026-06-10T08:00:00Z"),
      e(4, "Hook two", "2026-06-10T08:00:00Z"),
      e(3, "Late hook", "2026-06-09T23:59:00Z"),
    ];
    const view = (q: string) =>
      exportGroups(rows, q, now).map((g) => `${g.label}: ${g.rows.map((r) => r.id).join(",")}`);
    expect(view("")).toEqual(["Today: 4,2", "Yesterday: 3", "Monday, June 8: 1"]);
    expect(view("HOOK")).toEqual(["Today: 4", "Yesterday: 3", "Monday, June 8: 1"]);
    expect([aspectLabel("vertical"), aspectLabel("square"), aspectLabel("landscape"), aspectLabel("4:5")]).toEqual([
      "9:16",
      "1:1",
      "16:9",
      "4:5",
    ]);
  });
});

describe("analysing rows", () => {
  const view = (stage: string | null, progress: Record<string, number>) =>
    stageRows(stage, progress)
      .map((r) => `${r.key}${r.done ? "+" : ""}${r.active ? "*" : ""}`)
      .join(" ");

  test.each([
    ["a file before any progress", null, {}, "audio* transcribe find_clips"],
    ["transcribing", "transcribe", { audio: 1, transcribe: 0.4 }, "audio+ transcribe* find_clips"],
    ["a link import downloading", "download", { download: 0.3 }, "download* audio transcribe find_clips"],
    ["the tools being fetched", "tools", { tools: 0.5, download: 0 }, "tools* download audio transcribe find_clips"],
    ["the tools done, the row goes", "tools", { tools: 1, download: 0 }, "download audio transcribe find_clips"],
    [
      "the model after a link import",
      "model",
      { download: 1, model: 0.2 },
      "download+ model* audio transcribe find_clips",
    ],
    ["finished", "find_clips", { audio: 1, transcribe: 1, find_clips: 1 }, "audio+ transcribe+ find_clips+"],
    ["waiting for another window", "waiting", { waiting: 0 }, "audio transcribe find_clips"],
    ["waiting after a link import", "waiting", { download: 1, waiting: 0 }, "download+ audio transcribe find_clips"],
  ])("%s", (_name, stage, progress, rows) => expect(view(stage, progress)).toBe(rows));
});

describe("the Library's order", () => {
  const p = (title: string, updated_at: number, duration: number, clip_count: number) => ({
    title,
    updated_at,
    duration,
    clip_count,
  });
  const list = [
    p("Old talk", 100, 50, 3),
    p("New Talk", 300, 10, 3),
    p("Podcast", 200, 90, 7),
    p("Mid talk", 250, 50, 1),
  ];
  const titles = (ps: { title: string }[]) => ps.map((x) => x.title);

  test.each([
    ["recent", "", ["New Talk", "Mid talk", "Podcast", "Old talk"]],
    ["longest", "", ["Podcast", "Old talk", "Mid talk", "New Talk"]],
    ["clips", "", ["Podcast", "Old talk", "New Talk", "Mid talk"]],
    ["recent", "  TALK ", ["New Talk", "Mid talk", "Old talk"]],
    ["recent", "nothing", []],
  ] as const)("sorted by %s with the query %j", (sort, query, expected) =>
    expect(titles(libraryView([...list], query, sort))).toEqual(expected),
  );

  test("ties keep the order of the list they came in (most recently updated first)", () => {
    const recentFirst = libraryView([...list], "", "recent");
    expect(titles(libraryView(recentFirst, "", "clips"))).toEqual(["Podcast", "New Talk", "Old talk", "Mid talk"]);
  });
});

describe("the weekly chart's geometry", () => {
  test("grid lines, slots, bars and labels in a 668-unit box", () => {
    const counts = [0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 4];
    const { lines, slots } = chartLayout(counts, 28 + 12 * 40);
    expect(lines).toEqual([0, 1, 2, 3, 4].map((v) => ({ value: v, y: 178 - (v / 4) * 168 })));
    expect(slots.map((s) => s.x)).toEqual(counts.map((_, i) => 28 + i * 40));
    expect(slots[0].bar).toBeNull();
    expect(slots[11].bar).toEqual({ x: 28 + 11 * 40 + 8, y: 10, width: 24, height: 168, radius: 4 });
    expect(slots[1].bar).toMatchObject({ width: 24, height: 42, y: 136 });
    expect(slots.flatMap((s, i) => (s.label ? [i] : []))).toEqual([0, 3, 6, 9, 11]);
  });

  test("narrow slots narrow the bars; a short bar rounds no more than its height", () => {
    const { slots } = chartLayout([1, 200, ...Array(10).fill(0)], 28 + 12 * 20);
    expect(slots[1].bar!.width).toBe(12);
    expect(slots[0].bar!.height).toBeCloseTo(168 / 200, 9);
    expect(slots[0].bar!.radius).toBeCloseTo(168 / 200, 9);
  });
});

test.each([
  ["the top", 0, 600, 100, 0, 7],
  ["scrolled a little", 150, 600, 100, 0, 9],
  ["deep down", 5000, 600, 100, 48, 57],
  ["near the end", 9300, 600, 100, 91, 99],
  ["past the end (rubber band)", 12000, 600, 100, 92, 99],
  ["above the top (rubber band)", -40, 600, 100, 0, 7],
  ["fewer rows than fit", 0, 600, 100, 0, 2, 3],
  ["no rows", 0, 600, 100, 0, -1, 0],
])("rows in the page, %s", (_name, top, viewport, row, first, last, rows = 100) =>
  expect(visibleRows(top, viewport, row, rows)).toEqual({ first, last }),
);
