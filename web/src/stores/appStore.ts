// The application store, made of one slice per feature: importing (the analysis and its
// clips), exporting, the caption fonts and the window itself. Each slice keeps the guard of
// its own flows and sets only the fields it declares: a change that spans slices calls the
// owning slice's action. The screens read the whole store.
import { create } from "zustand";
import { errorText } from "../api";
import { exportSlice, type ExportSlice } from "./exportSlice";
import { fontsSlice, type FontsSlice } from "./fontsSlice";
import { importSlice, type ImportSlice } from "./importSlice";
import { interfaceSlice, type InterfaceSlice } from "./interfaceSlice";

export type { Aspect } from "../types";
export type { RenderEntry } from "./exportSlice";
export type { Section, View } from "./interfaceSlice";

export type AppStore = ImportSlice & ExportSlice & FontsSlice & InterfaceSlice;

export const useAppStore = create<AppStore>()((...a) => ({
  ...importSlice(...a),
  ...exportSlice(...a),
  ...fontsSlice(...a),
  ...interfaceSlice(...a),
}));

export function toastError(e: unknown): void {
  useAppStore.getState().showToast(errorText(e));
}
