import { create } from "zustand";
import { api, errorText, newJobId, onModelProgress, onPipelineProgress, RECENT_PROJECTS } from "../api";
import { loadFontFace } from "../fonts";
import { notify } from "../shell";
import { loadCaptionFont, saveCaptionFont } from "../storage";
import { S } from "../strings";
import type {
  Aspect,
  CaptionFont,
  Clip,
  CloudDecision,
  CaptionStyle,
  CloudConfirm,
  EnvironmentReport,
  ModelEntry,
  ModelProgress,
  ImportedLink,
  OpenedProject,
  PipelineProgress,
  Project,
  RenderRequest,
} from "../types";

export type View = "import" | "analyzing" | "results" | "editor";
export type Section = "home" | "library" | "exports" | "insights";
export type { Aspect } from "../types";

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
  startUrl(link: string): Promise<void>;
  start(path: string, job?: string): Promise<void>;
  cancelImport(): void;
  setModel(id: string): void;
  openProject(id: string): Promise<void>;
  deleteProject(id: string): Promise<void>;
  setSection(section: Section): void;
  setFont(font: string | null): void;
  reset(): void;
  toggle(id: string): void;
  selectAll(all: boolean): void;
  setAspect(aspect: Aspect): void;
  setStyle(id: string | null): void;
  exportSelected(): Promise<void>;
  cancelExport(): void;
  openEditor(id: string): void;
  closeEditor(): void;
  setCaptionsOpen(open: boolean): void;
  applyClips(clips: Clip[]): void;
  addFont(path: string): Promise<void>;
  removeFont(font: CaptionFont): Promise<void>;
  showToast(text: string): void;
  pipelineProgress(p: PipelineProgress): void;
  modelProgress(p: ModelProgress): void;
  saveClip(clip: Clip): Promise<boolean>;
}

const TOAST_MS = 5000;
const FIRST_SELECTED = 5;
let toastTimer: ReturnType<typeof setTimeout> | null = null;
let subscribed = false;
// The job id of the flow started last (an import, an analysis or a project opening). An
// answer or failure of any other flow arrives late and changes nothing.
let currentFlow: string | null = null;
const isCurrent = (job: string) => currentFlow === job;
// The export running now, so "Stop" reaches it even after another project has opened.
let exportJob: string | null = null;
const CANCELLED = ["cancelled", "render cancelled"];

const firstClipIds = (a: OpenedProject) => new Set(a.clips.slice(0, FIRST_SELECTED).map((c) => c.id));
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
      const projects = await api.listProjects(RECENT_PROJECTS);
      // The same answer keeps the same list, so screens that follow it do not reload for nothing.
      if (JSON.stringify(projects) !== JSON.stringify(get().projects)) set({ projects });
    } catch {
      // ignored: the list keeps what it had
    }
  },

  finishOnboarding() {
    set({ onboarded: true });
    api.saveAppState({ onboarded: true }).catch(() => {});
  },

  // A link import, then the analysis of the downloaded file under the same job.
  async startUrl(link) {
    const job = newJobId();
    currentFlow = job;
    set({
      view: "analyzing",
      input: link,
      inputTitle: null,
      sourceUrl: link,
      job,
      stage: "download",
      stageProgress: { download: 0 },
      analysis: null,
      renders: {},
    });
    let imported: ImportedLink;
    try {
      imported = await api.importUrl(job, link);
    } catch (e) {
      if (!isCurrent(job)) return;
      const text = errorText(e);
      // "render cancelled": the user pressed Cancel.
      if (text !== "render cancelled") get().showToast(text);
      set({ view: "import" });
      return;
    }
    if (!isCurrent(job)) return;
    set({ inputTitle: imported.title ? imported.title : null });
    await get().start(imported.path, job);
  },

  async start(path, continuing) {
    const job = continuing ?? newJobId();
    currentFlow = job;
    set({
      view: "analyzing",
      input: path,
      inputTitle: continuing ? get().inputTitle : null,
      sourceUrl: continuing ? get().sourceUrl : null,
      job,
      stage: null,
      stageProgress: continuing ? { download: 1 } : {},
      analysis: null,
      renders: {},
    });
    try {
      const settings = await api.importSettings().catch(() => null);
      if (!isCurrent(job)) return;
      let cloud = false;
      if (settings?.cloud_transcription === true) {
        const estimate = await api.cloudEstimate(path);
        if (!isCurrent(job)) return;
        const decision = await new Promise<CloudDecision>((decide) => set({ cloudConfirm: { ...estimate, decide } }));
        set({ cloudConfirm: null });
        if (!isCurrent(job)) return;
        if (decision === "cancel") {
          set({ view: "import" });
          return;
        }
        cloud = decision === "cloud";
      }
      const { modelId } = get();
      if (!cloud && !get().models.find((m) => m.id === modelId)?.installed) {
        set({ stage: "model", stageProgress: { ...get().stageProgress, model: 0 } });
        await api.downloadModel(modelId);
        const models = await api.listModels();
        if (!isCurrent(job)) return;
        set({ models });
      }
      const { inputTitle, sourceUrl } = get();
      const analysis = await api.analyze({
        job,
        input: path,
        model: modelId,
        language: null,
        title: inputTitle,
        sourceUrl,
        cloud,
      });
      if (!isCurrent(job)) return;
      set({
        analysis,
        view: "results",
        stageProgress: { ...get().stageProgress, find_clips: 1 },
        selected: firstClipIds(analysis),
      });
      void notify(S.clipsReady, S.clipsFound(analysis.clips.length, analysis.title));
    } catch (e) {
      if (!isCurrent(job)) return;
      get().showToast(errorText(e));
      set({ view: "import" });
      // A model found damaged is no longer installed: the next analysis downloads it first.
      api
        .listModels()
        .then((models) => set({ models }))
        .catch(() => {});
    }
  },

  cancelImport() {
    const { job } = get();
    if (job) api.cancelJob(job).catch(() => {});
  },

  setModel(id) {
    set({ modelId: id });
  },

  // No analysing screen: the project replaces what is shown once it has opened.
  async openProject(id) {
    const job = newJobId();
    currentFlow = job;
    try {
      const analysis = await api.openProject(job, id, get().modelId);
      if (!isCurrent(job)) return;
      set({
        job,
        analysis,
        section: "home",
        input: analysis.input,
        inputTitle: analysis.title,
        view: "results",
        renders: {},
        selected: firstClipIds(analysis),
      });
    } catch (e) {
      if (!isCurrent(job)) return;
      get().showToast(errorText(e));
    }
  },

  async deleteProject(id) {
    set({ projects: get().projects.filter((p) => p.id !== id) });
    try {
      await api.deleteProject(id);
    } catch (e) {
      get().showToast(errorText(e));
      await get().loadProjects();
    }
  },

  setSection(section) {
    set({ section });
    if (section === "home" || section === "library") void get().loadProjects();
  },

  setFont(font) {
    saveCaptionFont(font);
    set({ font, renders: {} });
  },

  reset() {
    set({
      view: "import",
      input: null,
      inputTitle: null,
      sourceUrl: null,
      analysis: null,
      job: null,
      renders: {},
      selected: new Set(),
    });
    void get().loadProjects();
  },

  toggle(id) {
    const selected = new Set(get().selected);
    if (!selected.delete(id)) selected.add(id);
    set({ selected });
  },

  selectAll(all) {
    set({ selected: new Set(all ? (get().analysis?.clips ?? []).map((c) => c.id) : []) });
  },

  setAspect(aspect) {
    set({ aspect, renders: {} });
  },

  setStyle(id) {
    set({ styleId: id, renders: {} });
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
    set({ job, exporting: true, renders: Object.fromEntries(clips.map((c) => [c.id, { progress: 0 }])) });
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

  openEditor(id) {
    set({ editing: id, view: "editor" });
  },

  closeEditor() {
    set({ editing: null, view: "results" });
  },

  setCaptionsOpen(open) {
    set({ captionsOpen: open });
  },

  applyClips(clips) {
    const { analysis } = get();
    if (!analysis) return;
    const next = { ...analysis, clips };
    set({ analysis: next, selected: firstClipIds(next), renders: {} });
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

  // The whole list goes to disk with the clip replaced; the clip's export no longer matches
  // it. False when the save failed (the editor stays open) or another project opened meanwhile.
  async saveClip(clip) {
    const { analysis } = get();
    if (!analysis) return false;
    const clips = analysis.clips.map((c) => (c.id === clip.id ? clip : c));
    try {
      await api.saveClips(analysis.project_dir, clips);
    } catch (e) {
      if (get().analysis === analysis) get().showToast(errorText(e));
      return false;
    }
    if (get().analysis !== analysis) return false;
    const { [clip.id]: _dropped, ...renders } = get().renders;
    set({ analysis: { ...analysis, clips }, renders, editing: null, view: "results" });
    return true;
  },
}));

export function toastError(e: unknown): void {
  useAppStore.getState().showToast(errorText(e));
}
