// The render plan as `plan_for_clip` answers it (the parts the preview reads).
import type { CaptionStyle } from "../types";

export interface CropKeyframe {
  t: number;
  cx: number;
  cy: number;
}

export interface CaptionWord {
  start: number;
  end: number;
  text: string;
}

export interface CaptionLine {
  start: number;
  end: number;
  words: CaptionWord[];
}

export interface RenderPlan {
  version: number;
  clip_id: string;
  source: string;
  source_width: number;
  source_height: number;
  start: number;
  end: number;
  aspect: string;
  output_width: number;
  output_height: number;
  fps: number;
  crop: { width: number; height: number; keyframes: CropKeyframe[] };
  captions: { style: CaptionStyle; lines: CaptionLine[] } | null;
  audio: { enabled: boolean; loudnorm: boolean; target_lufs: number };
}
