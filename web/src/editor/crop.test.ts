import { expect, test } from "vitest";
import { cropPosition } from "./crop";
import type { CropKeyframe, RenderPlan } from "./plan";

// A 1920x1080 source cropped to 606x1080 for a vertical clip.
const plan = (keyframes: CropKeyframe[], source = [1920, 1080], crop = [606, 1080]): RenderPlan => ({
  version: 1,
  clip_id: "clip-01",
  source: "/v.mp4",
  source_width: source[0],
  source_height: source[1],
  start: 20,
  end: 40,
  aspect: "vertical",
  output_width: 1080,
  output_height: 1920,
  fps: 30,
  crop: { width: crop[0], height: crop[1], keyframes },
  captions: null,
  audio: { enabled: true, loudnorm: true, target_lufs: -14 },
});

const two = plan([
  { t: 2, cx: 0.25, cy: 0.5 },
  { t: 4, cx: 0.75, cy: 0.5 },
]);

test.each([
  // 0.25 * 1920 - 303 = 177; 0.75 * 1920 - 303 = 1137
  ["before the first keyframe", two, 0, { x: 177, y: 0 }],
  ["at the first", two, 2, { x: 177, y: 0 }],
  ["a quarter of the way", two, 2.5, { x: 417, y: 0 }],
  ["half way", two, 3, { x: 657, y: 0 }],
  ["after the last", two, 9, { x: 1137, y: 0 }],
  ["no keyframes: centred", plan([]), 3, { x: 657, y: 0 }],
  ["no keyframes, odd room: centred and rounded", plan([], [1921, 1081]), 3, { x: 658, y: 1 }],
  ["a centre past the edges stays inside", plan([{ t: 0, cx: 1.2, cy: -0.3 }]), 1, { x: 1314, y: 0 }],
  ["a crop larger than the source sits at 0", plan([{ t: 0, cx: 0.5, cy: 0.5 }], [500, 500]), 1, { x: 0, y: 0 }],
  // 0.3 * 1920 - 303 = 273; 0.3001 * 1920 - 303 = 273.192 → 273 (rounded before moving)
  ["keyframe corners are rounded", plan([{ t: 0, cx: 0.3001, cy: 0.5 }]), 0, { x: 273, y: 0 }],
])("%s", (_name, p, t, expected) => {
  expect(cropPosition(p, t)).toEqual(expected);
});

test("keyframes at one time do not divide by zero; the later one holds after it", () => {
  const p = plan([
    { t: 1, cx: 0.25, cy: 0.5 },
    { t: 1, cx: 0.75, cy: 0.5 },
    { t: 3, cx: 0.75, cy: 0.5 },
  ]);
  for (const t of [0.5, 1, 1.0005, 2]) {
    const { x } = cropPosition(p, t);
    expect(Number.isFinite(x)).toBe(true);
  }
  expect(cropPosition(p, 0.5).x).toBe(177);
  expect(cropPosition(p, 2).x).toBe(1137);
});
