// How a caption block looks on screen, drawn the way the renderer burns it in: every length
// is a fraction of the output height, rounded to whole output pixels, then scaled to the
// display.
import type { CSSProperties } from "react";
import { fontFamily } from "../fonts";
import type { CaptionStyle } from "../types";

export interface CaptionFrame {
  outputWidth: number;
  outputHeight: number;
  // display height / output height
  scale: number;
  // Display units kept free on each side; 8 % of the output width when not given.
  inset?: number;
}

export const LINE_HEIGHT = 1.15;
const SIDE = 0.08;
const BOX_PAD = 0.008;
const BOX_ALPHA = 0.75;
const SHADOW_ALPHA = 0.5;

export function px(v: number, frame: CaptionFrame): number {
  return Math.round(v * frame.outputHeight) * frame.scale;
}

// "#RGB", "#RRGGBB" or "#RRGGBBAA" at the given opacity; anything else is used as it is.
export function withAlpha(color: string, alpha: number): string {
  let hex = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i.exec(color)?.[1];
  if (!hex) return color;
  if (hex.length === 3) hex = [...hex].map((c) => c + c).join("");
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

export interface CaptionAppearance {
  // The positioned block that holds the lines.
  block: CSSProperties;
  // The run of words inside it: the box behind every line, or the outline and shadow.
  text: CSSProperties;
}

export function captionAppearance(style: CaptionStyle, frame: CaptionFrame): CaptionAppearance {
  const side = frame.inset ?? SIDE * frame.outputWidth * frame.scale;
  const block: CSSProperties = {
    position: "absolute",
    left: side,
    right: side,
    textAlign: "center",
    fontFamily: fontFamily(style.font, "Arial", "sans-serif"),
    fontWeight: style.bold ? 700 : 400,
    fontSize: px(style.size, frame) / LINE_HEIGHT,
    lineHeight: LINE_HEIGHT,
    color: style.color,
    textTransform: style.uppercase ? "uppercase" : "none",
  };
  if (style.position === "bottom") block.bottom = px(style.margin, frame);
  else if (style.position === "top") block.top = px(style.margin, frame);
  else {
    block.top = "50%";
    block.transform = "translateY(-50%)";
  }

  let text: CSSProperties;
  if (style.boxed) {
    const pad = px(BOX_PAD, frame);
    text = {
      background: withAlpha(style.box_color, BOX_ALPHA),
      padding: `0 ${pad}px`,
      // Each line of a wrapped run gets its own ends.
      boxDecorationBreak: "clone",
      WebkitBoxDecorationBreak: "clone",
    };
  } else {
    // The stroke is centred on the glyph edge: twice the width leaves the outline's width
    // outside the fill, and paint order keeps the fill on top.
    text = {
      WebkitTextStroke: `${2 * px(style.outline, frame)}px ${style.outline_color}`,
      paintOrder: "stroke fill",
    };
    const shadow = px(style.shadow, frame);
    if (shadow > 0) text.textShadow = `${shadow}px ${shadow}px 0 ${withAlpha("#000000", SHADOW_ALPHA)}`;
  }
  return { block, text };
}

// The word being spoken takes the highlight colour and, when the style pops, a larger size.
export function wordStyle(style: CaptionStyle, current: boolean): CSSProperties | undefined {
  if (!current || !style.highlight) return undefined;
  return style.pop > 100 ? { color: style.highlight, fontSize: `${style.pop}%` } : { color: style.highlight };
}
