// The preview's size on screen for a window height and the plan's output shape.
import type { RenderPlan } from "./plan";

const MAX_HEIGHT = 520;
const MIN_HEIGHT = 280;
const MAX_WIDTH = 560;
// Room the editor's bars and controls take from the window's height.
const CHROME = 290;

export function previewSize(
  windowHeight: number,
  outputWidth = 1080,
  outputHeight = 1920,
): { width: number; height: number } {
  let height = Math.max(MIN_HEIGHT, Math.min(MAX_HEIGHT, windowHeight - CHROME));
  let width = (height * outputWidth) / outputHeight;
  if (width > MAX_WIDTH) {
    width = MAX_WIDTH;
    height = (MAX_WIDTH * outputHeight) / outputWidth;
  }
  return { width, height };
}

// Display pixels per source pixel.
export const previewScale = (width: number, plan: RenderPlan | null) => (plan ? width / plan.crop.width : 1);
