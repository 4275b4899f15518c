import { Fragment } from "react";
import { captionAppearance, wordStyle } from "../captions/appearance";
import { S } from "../strings";
import type { CaptionStyle } from "../types";

const HEIGHT = 150;
// A vertical output drawn larger than the tile's height, so the sample words read at a glance.
const FRAME = { outputWidth: 1080, outputHeight: 1920, scale: (HEIGHT / 1920) * 1.55, inset: 6 };
const MAX_MARGIN = 0.14;

const capitalised = (word: string) => word.charAt(0) + word.slice(1).toLowerCase();

// A style's captions over a dark backdrop, in the chosen user font when there is one.
export function StylePreview({ style, font }: { style: CaptionStyle; font: string | null }) {
  const shown = { ...style, font: font ?? style.font, margin: Math.min(style.margin, MAX_MARGIN) };
  const { block, text } = captionAppearance(shown, FRAME);
  const words = S.previewWords.map((w) => (style.uppercase ? w : capitalised(w)));
  return (
    // A picture of the style: the tile is named by the style's name beside it.
    <div className="style-preview" aria-hidden="true" style={{ height: HEIGHT }}>
      <div style={block}>
        <span style={text}>
          {words.map((w, i) => (
            <Fragment key={w}>
              {i > 0 && " "}
              <span style={wordStyle(shown, i === 1)}>{w}</span>
            </Fragment>
          ))}
        </span>
      </div>
    </div>
  );
}
