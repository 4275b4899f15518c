import { expect, test } from "vitest";
import { previewSize } from "./previewSize";

test.each([
  ["vertical", 600, 1080, 1920, 174.375, 310],
  ["vertical", 810, 1080, 1920, 292.5, 520],
  ["vertical", 1200, 1080, 1920, 292.5, 520],
  ["vertical, tiny window", 400, 1080, 1920, 157.5, 280],
  ["landscape", 600, 1920, 1080, 551.1111, 310],
  ["landscape", 810, 1920, 1080, 560, 315],
  ["landscape", 1200, 1920, 1080, 560, 315],
  ["square", 810, 1080, 1080, 520, 520],
])("%s at a window height of %d", (_name, windowHeight, ow, oh, width, height) => {
  const size = previewSize(windowHeight, ow, oh);
  expect(size.width).toBeCloseTo(width, 3);
  expect(size.height).toBeCloseTo(height, 3);
});

test("without a plan the shape is vertical", () => {
  expect(previewSize(810)).toEqual({ width: 292.5, height: 520 });
});
