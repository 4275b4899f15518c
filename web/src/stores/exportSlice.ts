// Exporting the chosen clips: the aspect and caption style they render in, and each clip's
// render with its progress and file.
import type { StateCreator } from "zustand";
import { api, errorText, newJobId } from "../api";
import { notify } from "../shell";
import { S } from "../strings";
import type { Aspect, CaptionStyle, RenderRequest } from "../types";
import type { AppStore } from "./appStore";

export interface RenderEntry {
  progress: number;
  output?: string;
}

export interface ExportSlice {
  styles: CaptionStyle[];
  aspect: Aspect;
  styleId: string | null;
  renders: Record<string, RenderEntry>;
  exporting: boolean;

  setAspect(aspect: Aspect): void;
  setStyle(id: string | null): void;
  stylesLoaded(styles: CaptionStyle[], captionsSupported: boolean): void;
  exportSelected(): Promise<void>;
  cancelExport(): void;
  renderProgress(clipId: string, progress: number): void;
  clearRenders(): void;
  dropRender(clipId: string): void;
}

const CANCELLED = ["cancelled", "render cancelled"];

export const exportSlice: StateCreator<AppStore, [], [], ExportSlice> = (set, get) => {
  // The export running now, so "Stop" reaches it even after another project has opened.
  let exportJob: string | null = null;
  return {
    styles: [],
    aspect: "vertical",
    styleId: "bold-pop",
    renders: {},
    exporting: false,

    setAspect(aspect) {
      set({ aspect, renders: {} });
    },

    setStyle(id) {
      set({ styleId: id, renders: {} });
    },

    // Without captions on this system the clips start out with none.
    stylesLoaded(styles, captionsSupported) {
      set({ styles, styleId: captionsSupported ? "bold-pop" : null });
    },

    // Renders the selected clips in the analysis's order. The answer belongs to the job it was
    // asked under: once another project has opened (clip ids repeat across projects) it writes
    // nothing and only ends the export.
    async exportSelected() {
      const { analysis, selected, aspect, styleId, font, exporting } = get();
      if (!analysis || exporting) return;
      const clips = analysis.clips.filter((c) => selected.has(c.id));
      if (clips.length === 0) return;
      const job = newJobId();
      exportJob = job;
      get().followJob(job);
      set({ exporting: true, renders: Object.fromEntries(clips.map((c) => [c.id, { progress: 0 }])) });
      const request: RenderRequest = {
        job,
        project_dir: analysis.project_dir,
        input: analysis.input,
        clips,
        aspect,
        style_id: styleId,
        font,
      };
      try {
        const exported = await api.renderClips(request);
        if (get().job !== job) return;
        const renders = { ...get().renders };
        for (const e of exported) renders[e.clip_id] = { progress: 1, output: e.output };
        set({ renders });
        void notify(S.exportFinished, S.readyToPost(exported.length));
      } catch (e) {
        if (get().job !== job) return;
        const text = errorText(e);
        if (!CANCELLED.includes(text)) get().showToast(text);
        const kept = Object.entries(get().renders).filter(([, r]) => r.output !== undefined);
        set({ renders: Object.fromEntries(kept) });
      } finally {
        if (exportJob === job) exportJob = null;
        set({ exporting: false });
      }
    },

    cancelExport() {
      const job = exportJob ?? get().job;
      if (job) api.cancelJob(job).catch(() => {});
    },

    renderProgress(clipId, progress) {
      const { renders } = get();
      set({ renders: { ...renders, [clipId]: { ...renders[clipId], progress } } });
    },

    // Once the video, its clips or the font change, no render matches them.
    clearRenders() {
      set({ renders: {} });
    },

    dropRender(clipId) {
      const { [clipId]: _dropped, ...renders } = get().renders;
      set({ renders });
    },
  };
};
