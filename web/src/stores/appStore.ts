import { create } from "zustand";
import { api, errorText, onModelProgress, onPipelineProgress, type ModelProgress, type PipelineProgress } from "../api";
import { loadCaptionFont, saveCaptionFont } from "../storage";

export type View = "import" | "analyzing" | "results" | "editor";
export type Section = "home" | "library" | "exports" | "insights";
export type Aspect = "vertical" | "square" | "landscape";

export interface RenderEntry {
  progress: number;
  output?: string;
}

export interface AppStore {
  view: View;
  section: Section;
  onboarded: boolean | null;
  env: unknown;
  models: unknown[];
  modelId: string;
  styles: unknown[];
  input: string | null;
  inputTitle: string | null;
  sourceUrl: string | null;
  projects: unknown[];
  job: string | null;
  stage: string | null;
  stageProgress: Record<string, number>;
  analysis: unknown;
  selected: Set<string>;
  aspect: Aspect;
  styleId: string | null;
  font: string | null;
  fonts: { family: string; path: string }[];
  captionsOpen: boolean;
  renders: Record<string, RenderEntry>;
  exporting: boolean;
  toast: string | null;
  cloudConfirm: unknown;
  editing: string | null;

  init(): Promise<void>;
  setSection(section: Section): void;
  setFont(font: string | null): void;
  showToast(text: string): void;
  pipelineProgress(p: PipelineProgress): void;
  modelProgress(p: ModelProgress): void;
  loadProjects(): Promise<void>;
}

const TOAST_MS = 5000;
let toastTimer: ReturnType<typeof setTimeout> | null = null;
let subscribed = false;

export const useAppStore = create<AppStore>()((set, get) => ({
  view: "import",
  section: "home",
  onboarded: null,
  env: null,
  models: [],
  modelId: "base.en",
  styles: [],
  input: null,
  inputTitle: null,
  sourceUrl: null,
  projects: [],
  job: null,
  stage: null,
  stageProgress: {},
  analysis: null,
  selected: new Set(),
  aspect: "vertical",
  styleId: "bold-pop",
  font: loadCaptionFont(),
  fonts: [],
  captionsOpen: false,
  renders: {},
  exporting: false,
  toast: null,
  cloudConfirm: null,
  editing: null,

  // The frame's start-up: the application state decides whether the frame shows; the screens
  // add their own reads as they land.
  async init() {
    let onboarded = false;
    try {
      onboarded = (await api.appState()).onboarded === true;
    } catch {
      onboarded = false;
    }
    set({ onboarded });
    if (!subscribed) {
      subscribed = true;
      onPipelineProgress((p) => get().pipelineProgress(p));
      onModelProgress((p) => get().modelProgress(p));
    }
  },

  setSection(section) {
    set({ section });
    if (section === "home" || section === "library") void get().loadProjects();
  },

  setFont(font) {
    saveCaptionFont(font);
    set({ font });
  },

  showToast(text) {
    if (toastTimer) clearTimeout(toastTimer);
    set({ toast: text });
    toastTimer = setTimeout(() => {
      toastTimer = null;
      set({ toast: null });
    }, TOAST_MS);
  },

  pipelineProgress(p) {
    const { job, renders, stageProgress } = get();
    if (p.job !== job) return;
    if (p.stage === "render" && p.clip_id) {
      set({ renders: { ...renders, [p.clip_id]: { ...renders[p.clip_id], progress: p.progress } } });
      return;
    }
    set({ stage: p.stage, stageProgress: { ...stageProgress, [p.stage]: p.progress } });
  },

  modelProgress(p) {
    if (!p.total) return;
    set({ stageProgress: { ...get().stageProgress, model: p.downloaded / p.total } });
  },

  async loadProjects() {
    try {
      set({ projects: await api.listProjects(12) });
    } catch {
      // ignored: the list keeps what it had
    }
  },
}));

export function toastError(e: unknown): void {
  useAppStore.getState().showToast(errorText(e));
}
