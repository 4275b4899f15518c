// Where the crop window stands at a moment of the plan, as the export moves it: each keyframe's
// corner kept inside the source and rounded, straight lines between keyframes.
import type { RenderPlan } from "./plan";

export interface Point {
  x: number;
  y: number;
}

// The smallest time step divided by, so two keyframes at one time do not divide by zero.
const MIN_GAP = 0.001;

function corner(centre: number, source: number, crop: number): number {
  const room = Math.max(source - crop, 0);
  return Math.round(Math.min(Math.max(centre * source - crop / 2, 0), room));
}

export function cropPosition(plan: RenderPlan, t: number): Point {
  const { source_width: sw, source_height: sh } = plan;
  const { width: cw, height: ch, keyframes } = plan.crop;
  if (keyframes.length === 0) return { x: Math.round((sw - cw) / 2), y: Math.round((sh - ch) / 2) };
  const at = (i: number): Point => ({ x: corner(keyframes[i].cx, sw, cw), y: corner(keyframes[i].cy, sh, ch) });
  if (t <= keyframes[0].t) return at(0);
  const last = keyframes.length - 1;
  if (t >= keyframes[last].t) return at(last);
  let i = 0;
  while (keyframes[i + 1].t <= t) i += 1;
  const a = at(i);
  const b = at(i + 1);
  const f = (t - keyframes[i].t) / Math.max(keyframes[i + 1].t - keyframes[i].t, MIN_GAP);
  return { x: a.x + (b.x - a.x) * f, y: a.y + (b.y - a.y) * f };
}
