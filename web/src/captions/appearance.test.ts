import { describe, expect, test } from "vitest";
import type { CaptionStyle } from "../types";
import { captionAppearance, px, withAlpha, wordStyle } from "./appearance";

// Two presets as `caption_styles` answers them.
const BOLD_POP: CaptionStyle = {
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
  position: "bottom",
  margin: 0.22,
  pop: 112,
};
const BOXED: CaptionStyle = { ...BOLD_POP, id: "boxed", name: "Boxed", uppercase: false, boxed: true, pop: 100 };

// A 1080 × 1920 output shown 480 high, and the captions sheet's magnified tile.
const QUARTER = { outputWidth: 1080, outputHeight: 1920, scale: 0.25 };
const TILE = { outputWidth: 1080, outputHeight: 1920, scale: (150 / 1920) * 1.55, inset: 6 };

// By hand: size 0.052 × 1920 = 99.84 → 100 output pixels; outline 7.68 → 8; shadow 2.88 → 3;
// margin 0.22 × 1920 = 422.4 → 422; box padding 0.008 × 1920 = 15.36 → 15. The tile's scale
// is 232.5 / 1920 = 0.12109375.
describe("bold-pop", () => {
  test.each([
    [
      "480 high",
      QUARTER,
      {
        side: 21.6,
        size: 25 / 1.15,
        bottom: 105.5,
        stroke: "4px #000000",
        shadow: "0.75px 0.75px 0 rgba(0, 0, 0, 0.5)",
      },
    ],
    [
      "sheet tile",
      TILE,
      {
        side: 6,
        size: 12.109375 / 1.15,
        bottom: 51.1015625,
        stroke: "1.9375px #000000",
        shadow: "0.36328125px 0.36328125px 0 rgba(0, 0, 0, 0.5)",
      },
    ],
  ])("%s", (_name, frame, want) => {
    const { block, text } = captionAppearance(BOLD_POP, frame);
    expect(block.left).toBeCloseTo(want.side, 10);
    expect(block.right).toBeCloseTo(want.side, 10);
    expect(block.fontSize).toBeCloseTo(want.size, 10);
    expect(block.bottom).toBeCloseTo(want.bottom, 10);
    expect(block).toMatchObject({
      position: "absolute",
      textAlign: "center",
      fontFamily: '"Arial", Arial, sans-serif',
      fontWeight: 700,
      lineHeight: 1.15,
      color: "#FFFFFF",
      textTransform: "uppercase",
    });
    expect(block.top).toBeUndefined();
    expect(text).toEqual({ WebkitTextStroke: want.stroke, paintOrder: "stroke fill", textShadow: want.shadow });
  });

  test("the spoken word pops to 112 % in the highlight", () => {
    expect(wordStyle(BOLD_POP, true)).toEqual({ color: "#FFE14D", fontSize: "112%" });
    expect(wordStyle(BOLD_POP, false)).toBeUndefined();
  });
});

describe("boxed", () => {
  test.each([
    ["480 high", QUARTER, { size: 25 / 1.15, bottom: 105.5, padding: "0 3.75px" }],
    ["sheet tile", TILE, { size: 12.109375 / 1.15, bottom: 51.1015625, padding: "0 1.81640625px" }],
  ])("%s: the text sits on the box colour at 75 %, no outline or shadow", (_name, frame, want) => {
    const { block, text } = captionAppearance(BOXED, frame);
    expect(block.fontSize).toBeCloseTo(want.size, 10);
    expect(block.bottom).toBeCloseTo(want.bottom, 10);
    expect(block.textTransform).toBe("none");
    expect(text).toEqual({
      background: "rgba(0, 0, 0, 0.75)",
      padding: want.padding,
      boxDecorationBreak: "clone",
      WebkitBoxDecorationBreak: "clone",
    });
  });

  test("without pop the spoken word only changes colour", () => {
    expect(wordStyle(BOXED, true)).toEqual({ color: "#FFE14D" });
  });
});

test.each([
  ["top", { top: 57.5 }],
  ["middle", { top: "50%", transform: "translateY(-50%)" }],
])("position %s", (position, want) => {
  const { block } = captionAppearance(
    { ...BOLD_POP, position: position as CaptionStyle["position"], margin: 0.12 },
    QUARTER,
  );
  // 0.12 × 1920 = 230.4 → 230
  expect(block).toMatchObject(want);
  expect(block.bottom).toBeUndefined();
});

test("regular weight, no shadow at zero, no highlight", () => {
  const plain = { ...BOLD_POP, bold: false, shadow: 0, highlight: null };
  const { block, text } = captionAppearance(plain, QUARTER);
  expect(block.fontWeight).toBe(400);
  expect(text.textShadow).toBeUndefined();
  expect(wordStyle(plain, true)).toBeUndefined();
});

test("a family holding a quote or a semicolon stays one CSS string", () => {
  const { block } = captionAppearance({ ...BOLD_POP, font: 'Evil"; color: red' }, QUARTER);
  expect(block.fontFamily).toBe('"Evil\\"; color: red", Arial, sans-serif');
});

test.each([
  ["#000000", "rgba(0, 0, 0, 0.75)"],
  ["#fff", "rgba(255, 255, 255, 0.75)"],
  ["#FFE14D80", "rgba(255, 225, 77, 0.75)"],
  ["red", "red"],
])("withAlpha(%s)", (color, want) => expect(withAlpha(color, 0.75)).toBe(want));

test("px rounds to whole output pixels before scaling", () => {
  expect(px(0.0015, QUARTER)).toBe(0.75);
  expect(px(0.0002, QUARTER)).toBe(0);
});
