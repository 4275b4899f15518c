// The caption font: the user's own fonts and the one chosen, remembered by the page.
import type { StateCreator } from "zustand";
import { api } from "../api";
import { loadFontFace } from "../fonts";
import { loadCaptionFont, saveCaptionFont } from "../storage";
import type { CaptionFont } from "../types";
import type { AppStore } from "./appStore";

export interface FontsSlice {
  font: string | null;
  fonts: CaptionFont[];

  loadFonts(): Promise<void>;
  setFont(font: string | null): void;
  addFont(path: string): Promise<void>;
  removeFont(font: CaptionFont): Promise<void>;
}

export const fontsSlice: StateCreator<AppStore, [], [], FontsSlice> = (set, get) => ({
  font: loadCaptionFont(),
  fonts: [],

  // The user's fonts, each registered with the page; one that fails to load is skipped. A
  // chosen font that is gone is dropped. The list itself failing rejects.
  async loadFonts() {
    const fonts = await api.captionFonts();
    await Promise.all(fonts.map((f) => loadFontFace(f).catch(() => {})));
    set({ fonts });
    const { font } = get();
    if (font !== null && !fonts.some((f) => f.family === font)) get().setFont(null);
  },

  // Renders made with another font no longer match.
  setFont(font) {
    saveCaptionFont(font);
    set({ font });
    get().clearRenders();
  },

  // The copy the command made is registered with the page and becomes the chosen font.
  async addFont(path) {
    const font = await api.addCaptionFont(path);
    await loadFontFace(font).catch(() => {});
    await get().loadFonts();
    get().setFont(font.family);
  },

  async removeFont(font) {
    await api.removeCaptionFont(font.path);
    if (get().font === font.family) get().setFont(null);
    await get().loadFonts();
  },
});
