import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, expect, test, vi } from "vitest";
import type { RenderPlan } from "../editor/plan";
import type { SourceState } from "../editor/previewSource";
import { ClipPreview, type PlanState } from "./ClipPreview";

afterEach(cleanup);

const plan: RenderPlan = {
  version: 1,
  clip_id: "clip-01",
  source: "/v/talk.mp4",
  source_width: 1920,
  source_height: 1080,
  start: 20,
  end: 40,
  aspect: "vertical",
  output_width: 1080,
  output_height: 1920,
  fps: 30,
  crop: {
    width: 606,
    height: 1080,
    keyframes: [
      { t: 2, cx: 0.25, cy: 0.5 },
      { t: 4, cx: 0.75, cy: 0.5 },
    ],
  },
  captions: null,
  audio: { enabled: true, loudnorm: true, target_lufs: -14 },
};

const playing: SourceState = { url: "http://127.0.0.1:9/t/v/talk.mp4", preparing: false, error: null };

function show(source: SourceState, planState: PlanState, onMediaError = (_code: number) => {}) {
  const videoRef = createRef<HTMLVideoElement>();
  const view = render(
    <ClipPreview
      videoRef={videoRef}
      source={source}
      planState={planState}
      range={{ start: 20, end: 40 }}
      onTime={() => {}}
      onPlaying={() => {}}
      onMediaError={onMediaError}
    />,
  );
  return { ...view, videoRef };
}

const badge = (container: HTMLElement) => container.querySelector(".preview-badge");

test.each([
  ["before the first plan", playing, { plan: null, error: null, updating: true }, "Loading preview", "center"],
  ["while a new plan is awaited", playing, { plan, error: null, updating: true }, "Updating", "corner"],
  ["with the plan shown", playing, { plan, error: null, updating: false }, null, null],
  [
    "while the proxy is made",
    { ...playing, preparing: true },
    { plan, error: null, updating: false },
    "Preparing preview…",
    "corner",
  ],
  [
    "a failed plan",
    playing,
    { plan, error: "clip clip-01 is too short", updating: false },
    "clip clip-01 is too short",
    "center",
  ],
  [
    "a failed source",
    { url: null, preparing: false, error: "This video can't be previewed." },
    { plan, error: null, updating: false },
    "This video can't be previewed.",
    "center",
  ],
])("the badge %s", (_name, source, planState, text, place) => {
  const { container } = show(source, planState);
  const b = badge(container);
  expect(b?.textContent ?? null).toBe(text);
  if (place) expect(b!.classList.contains(place)).toBe(true);
});

test("the source is drawn at its size times the scale and shifted by the crop every frame", async () => {
  const { container, videoRef } = show(playing, { plan, error: null, updating: false });
  const box = container.querySelector<HTMLElement>(".clip-preview")!;
  const width = parseFloat(box.style.width);
  const height = Math.max(280, Math.min(520, window.innerHeight - 290));
  expect(parseFloat(box.style.height)).toBeCloseTo(height, 6);
  expect(width).toBeCloseTo((height * 1080) / 1920, 6);
  const s = width / 606;
  const video = videoRef.current!;
  expect(parseFloat(video.style.width)).toBeCloseTo(1920 * s, 6);
  expect(parseFloat(video.style.height)).toBeCloseTo(1080 * s, 6);
  // Plan time 3 s: half way from x 177 to 1137.
  video.currentTime = 23;
  await waitFor(() => expect(video.style.transform).toBe(`translate(${-657 * s}px, ${-0 * s}px)`));
  expect(screen.queryByRole("status")).toBeNull();
});

test("a video that loads with sound but no picture counts as undecodable, like the player's own errors", () => {
  const codes = vi.fn();
  const { videoRef } = show(playing, { plan, error: null, updating: false }, codes);
  const video = videoRef.current!;
  fireEvent(video, new Event("error"));
  Object.defineProperty(video, "videoWidth", { value: 0, configurable: true });
  fireEvent(video, new Event("loadeddata"));
  Object.defineProperty(video, "videoWidth", { value: 320, configurable: true });
  fireEvent(video, new Event("loadeddata"));
  expect(codes.mock.calls).toEqual([
    [0, "http://127.0.0.1:9/t/v/talk.mp4"],
    [3, "http://127.0.0.1:9/t/v/talk.mp4"],
  ]);
});

test("the caption line of the moment is drawn with its current word highlighted", async () => {
  const style = {
    id: "bold-pop",
    name: "Bold Pop",
    font: "Arial",
    size: 0.052,
    bold: true,
    uppercase: true,
    color: "#FFFFFF",
    highlight: "#FFE14D",
    outline_color: "#000000",
    outline: 0.004,
    shadow: 0.0015,
    boxed: false,
    box_color: "#000000",
    position: "bottom" as const,
    margin: 0.22,
    pop: 112,
  };
  const w = (start: number, end: number, text: string) => ({ start, end, text });
  const captioned: RenderPlan = {
    ...plan,
    captions: {
      style,
      lines: [
        { start: 0.2, end: 1.4, words: [w(0.2, 0.5, "So"), w(0.6, 0.9, "we"), w(1.0, 1.4, "started")] },
        { start: 2, end: 2.6, words: [w(2, 2.6, "garage.")] },
      ],
    },
  };
  const { container, videoRef } = show(playing, { plan: captioned, error: null, updating: false });
  const video = videoRef.current!;
  video.currentTime = 20.7;
  await waitFor(() => expect(container.querySelector(".preview-captions")?.textContent).toBe("So we started"));
  const spans = [...container.querySelectorAll<HTMLElement>(".preview-captions span span")];
  expect(spans.map((s) => s.style.color)).toEqual(["", "#FFE14D", ""]);
  expect(spans[1].style.fontSize).toBe("112%");
  video.currentTime = 21.5;
  await waitFor(() => expect(container.querySelector(".preview-captions")).toBeNull());
});

test("the preview is a group named Preview, whatever its badge shows", () => {
  const { container } = show(playing, { plan, error: null, updating: false });
  expect(within(container).getByRole("group", { name: "Preview" })).toBe(container.querySelector(".clip-preview"));
});
