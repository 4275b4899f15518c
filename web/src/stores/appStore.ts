import { create } from "zustand";
import { api, errorText, onModelProgress, onPipelineProgress } from "../api";
import { loadFontFace } from "../fonts";
import { loadCaptionFont, saveCaptionFont } from "../storage";
import type {
  CaptionFont,
  CaptionStyle,
  CloudConfirm,
  EnvironmentReport,
  ModelEntry,
  ModelProgress,
  OpenedProject,
  PipelineProgress,
  Project,
} from "../types";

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
  // The failure of a start-up read; the window then offers to try again.
  startupError: string | null;
  env: EnvironmentReport | null;
  models: ModelEntry[];
  modelId: string;
  styles: CaptionStyle[];
  input: string | null;
  inputTitle: string | null;
  sourceUrl: string | null;
  projects: Project[];
  job: string | null;
  stage: string | null;
  stageProgress: Record<string, number>;
  analysis: OpenedProject | null;
  selected: Set<string>;
  aspect: Aspect;
  styleId: string | null;
  font: string | null;
  fonts: CaptionFont[];
  captionsOpen: boolean;
  renders: Record<string, RenderEntry>;
  exporting: boolean;
  toast: string | null;
  cloudConfirm: CloudConfirm | null;
  editing: string | null;

  init(): Promise<void>;
  loadFonts(): Promise<void>;
  loadProjects(): Promise<void>;
  finishOnboarding(): void;
  setSection(section: Section): void;
  setFont(font: string | null): void;
  showToast(text: string): void;
  pipelineProgress(p: PipelineProgress): void;
  modelProgress(p: ModelProgress): void;
}

const TOAST_MS = 5000;
const RECENT_PROJECTS = 12;
let toastTimer: ReturnType<typeof setTimeout> | null = null;
let subscribed = false;

export const useAppStore = create<AppStore>()((set, get) => ({
  view: "import",
  section: "home",
  onboarded: null,
  startupError: null,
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

  // Start-up: the three reads, the fonts, then the application state with the recent
  // projects decide between the onboarding and the frame. A failed read or font list stops
  // here with its text; calling init again retries.
  async init() {
    set({ startupError: null });
    try {
      const [env, models, styles] = await Promise.all([api.environment(), api.listModels(), api.captionStyles()]);
      set({
        env,
        models,
        styles,
        modelId: models.find((m) => m.installed)?.id ?? "base.en",
        styleId: env.captions_supported === true ? "bold-pop" : null,
      });
      await get().loadFonts();
    } catch (e) {
      set({ startupError: errorText(e) });
      return;
    }
    const [state] = await Promise.all([api.appState().catch(() => null), get().loadProjects()]);
    set({ onboarded: state?.onboarded === true || get().projects.length > 0 });
    if (!subscribed) {
      subscribed = true;
      onPipelineProgress((p) => get().pipelineProgress(p));
      onModelProgress((p) => get().modelProgress(p));
    }
  },

  // The user's fonts, each registered with the page; one that fails to load is skipped. A
  // chosen font that is gone is dropped. The list itself failing rejects.
  async loadFonts() {
    const fonts = await api.captionFonts();
    await Promise.all(fonts.map((f) => loadFontFace(f).catch(() => {})));
    set({ fonts });
    const { font } = get();
    if (font !== null && !fonts.some((f) => f.family === font)) get().setFont(null);
  },

  async loadProjects() {
    try {
      set({ projects: await api.listProjects(RECENT_PROJECTS) });
    } catch {
      // ignored: the list keeps what it had
    }
  },

  finishOnboarding() {
    set({ onboarded: true });
    api.saveAppState({ onboarded: true }).catch(() => {});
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
}));

export function toastError(e: unknown): void {
  useAppStore.getState().showToast(errorText(e));
}
