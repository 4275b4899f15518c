// User fonts registered with the page so previews draw them. The family and the URL come
// from files the user chose: both go in as CSS strings.
import { cssString } from "./css";
import { convertFileSrc } from "./shell";
import type { CaptionFont } from "./types";

export async function loadFontFace(font: CaptionFont): Promise<void> {
  if (typeof FontFace === "undefined") return;
  const face = new FontFace(cssString(font.family), `url(${cssString(convertFileSrc(font.path))})`);
  await face.load();
  document.fonts.add(face);
}

// A font-family value that starts with the given family.
export function fontFamily(family: string, ...fallbacks: string[]): string {
  return [cssString(family), ...fallbacks].join(", ");
}
