import { Fragment, memo } from "react";
import { captionAppearance, wordStyle } from "../captions/appearance";
import type { CaptionLine } from "../editor/plan";
import type { CaptionStyle } from "../types";

interface Props {
  style: CaptionStyle;
  line: CaptionLine;
  // Index of the current word in the line.
  word: number;
  outputWidth: number;
  outputHeight: number;
  // display height / output height
  scale: number;
}

// The caption line on screen, drawn as the export burns it in.
export const PreviewCaptions = memo(function PreviewCaptions({
  style,
  line,
  word,
  outputWidth,
  outputHeight,
  scale,
}: Props) {
  const { block, text } = captionAppearance(style, { outputWidth, outputHeight, scale });
  return (
    <div className="preview-captions" style={block}>
      <span style={text}>
        {line.words.map((w, i) => (
          <Fragment key={i}>
            {i > 0 && " "}
            <span style={wordStyle(style, i === word)}>{w.text}</span>
          </Fragment>
        ))}
      </span>
    </div>
  );
});
