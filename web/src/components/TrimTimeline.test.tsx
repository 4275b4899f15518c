import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, expect, test, vi } from "vitest";
import type { Range } from "../editor/trim";
import { TrimTimeline } from "./TrimTimeline";

afterEach(cleanup);

// The window 0–85 s drawn 850 px wide from x = 100: a pixel is a tenth of a second.
function setUp(onSeek = vi.fn()) {
  const ranges: Range[] = [];
  function Host() {
    const [range, setRange] = useState<Range>({ start: 20, end: 40 });
    const [playhead, setPlayhead] = useState(20);
    return (
      <TrimTimeline
        window={{ start: 0, end: 85 }}
        range={range}
        playhead={playhead}
        duration={150}
        onSeek={(t) => {
          onSeek(t);
          setPlayhead(t);
        }}
        onRange={(r) => {
          ranges.push(r);
          setRange(r);
        }}
      />
    );
  }
  const { container } = render(<Host />);
  const track = container.querySelector<HTMLElement>(".trim-track")!;
  track.getBoundingClientRect = () => ({
    left: 100,
    width: 850,
    top: 0,
    height: 30,
    right: 950,
    bottom: 30,
    x: 100,
    y: 0,
    toJSON: () => ({}),
  });
  return { ranges, track, onSeek };
}

const pointer = { button: 0, pointerId: 1 };

test("the handles are sliders holding the rounded seconds", () => {
  setUp();
  const start = screen.getByRole("slider", { name: "Clip start" });
  const end = screen.getByRole("slider", { name: "Clip end" });
  expect([start.getAttribute("aria-valuenow"), end.getAttribute("aria-valuenow")]).toEqual(["20", "40"]);
  expect(start.style.left).toBe(`${(20 / 85) * 100}%`);
  expect(screen.getByText("0:00")).toBeTruthy();
  expect(screen.getByText("1:25")).toBeTruthy();
});

test("dragging the end keeps 3 s after the start; the start stops 3 s before the end", () => {
  const { ranges } = setUp();
  const end = screen.getByRole("slider", { name: "Clip end" });
  fireEvent.pointerDown(end, { ...pointer, clientX: 500 });
  fireEvent.pointerMove(end, { ...pointer, clientX: 555 });
  fireEvent.pointerMove(end, { ...pointer, clientX: 250 });
  fireEvent.pointerUp(end, pointer);
  fireEvent.pointerMove(end, { ...pointer, clientX: 700 });
  expect(ranges.map((r) => [r.start, +r.end.toFixed(6)])).toEqual([
    [20, 45.5],
    [20, 23],
  ]);
  const start = screen.getByRole("slider", { name: "Clip start" });
  fireEvent.pointerDown(start, { ...pointer, clientX: 300 });
  fireEvent.pointerMove(start, { ...pointer, clientX: 900 });
  fireEvent.pointerMove(start, { ...pointer, clientX: 0 });
  // Past the end the start stays where it was: no change is reported.
  expect(ranges.slice(2)).toEqual([{ start: 0, end: 23 }]);
  expect(screen.getByRole("slider", { name: "Clip end" }).getAttribute("aria-valuenow")).toBe("23");
});

test("pressing the track seeks to the time under the pointer; pressing a handle does not", () => {
  const { track, onSeek } = setUp();
  fireEvent.pointerDown(track, { ...pointer, clientX: 425 });
  fireEvent.pointerDown(screen.getByRole("slider", { name: "Clip start" }), { ...pointer, clientX: 300 });
  expect(onSeek.mock.calls.map((c) => +c[0].toFixed(6))).toEqual([32.5]);
});

test("the keys move a focused handle and its values follow; other keys are left to the page", () => {
  const { ranges } = setUp();
  const start = screen.getByRole("slider", { name: "Clip start" });
  const end = screen.getByRole("slider", { name: "Clip end" });
  // A press on a handle gives it the keys.
  fireEvent.pointerDown(start, { ...pointer, clientX: 300 });
  fireEvent.pointerUp(start, pointer);
  expect(document.activeElement).toBe(start);
  // fireEvent answers false when the key's default action was prevented.
  expect(fireEvent.keyDown(start, { key: "ArrowLeft", shiftKey: true })).toBe(false);
  expect(fireEvent.keyDown(start, { key: "ArrowRight" })).toBe(false);
  // A tenth's step is heard: the value said has the tenths, where whole seconds would stay "0:19".
  expect([start.getAttribute("aria-valuenow"), start.getAttribute("aria-valuetext")]).toEqual(["19", "0:19.1"]);
  expect(fireEvent.keyDown(end, { key: "End" })).toBe(false);
  expect([end.getAttribute("aria-valuenow"), end.getAttribute("aria-valuetext")]).toEqual(["85", "1:25.0"]);
  // Already at the end of the timeline: nothing to report.
  fireEvent.keyDown(end, { key: "ArrowUp" });
  expect(fireEvent.keyDown(end, { key: "Tab" })).toBe(true);
  expect(fireEvent.keyDown(end, { key: "ArrowLeft", ctrlKey: true })).toBe(true);
  expect(ranges).toEqual([
    { start: 19, end: 40 },
    { start: 19.1, end: 40 },
    { start: 19.1, end: 85 },
  ]);
});

test("the playhead is a slider holding its time; its keys seek within the timeline, by 5 s with Page Up or Down", () => {
  const { ranges, onSeek } = setUp();
  const playhead = screen.getByRole("slider", { name: "Playhead" });
  expect([playhead.tabIndex, playhead.getAttribute("aria-valuenow"), playhead.getAttribute("aria-valuetext")]).toEqual([
    0,
    "20",
    "0:20.0",
  ]);
  for (const key of ["PageUp", "ArrowRight", "PageDown", "ArrowLeft", "Home", "PageDown", "End"])
    expect(fireEvent.keyDown(playhead, { key }), key).toBe(false);
  // At the timeline's start already, Page Down seeks nowhere.
  expect(onSeek.mock.calls.map((c) => c[0])).toEqual([25, 25.1, 20.1, 20, 0, 85]);
  expect(playhead.getAttribute("aria-valuetext")).toBe("1:25.0");
  expect(fireEvent.keyDown(playhead, { key: "[" })).toBe(true);
  expect(fireEvent.keyDown(playhead, { key: "ArrowLeft", altKey: true })).toBe(true);
  expect(ranges).toEqual([]);
});
