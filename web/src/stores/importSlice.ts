// Bringing a video in: a link import, the speech model, the analysis or the opening of a saved
// project, and the clips it found with the ones chosen for export.
import type { StateCreator } from "zustand";
import { api, errorText, newJobId } from "../api";
import { countOf } from "../format";
import { notify } from "../shell";
import { S } from "../strings";
import type {
  Clip,
  CloudConfirm,
  CloudDecision,
  ImportedLink,
  ModelEntry,
  ModelProgress,
  OpenedProject,
  PipelineProgress,
} from "../types";
import type { AppStore } from "./appStore";

export interface ImportSlice {
  models: ModelEntry[];
  modelId: string;
  input: string | null;
  inputTitle: string | null;
  sourceUrl: string | null;
  job: string | null;
  stage: string | null;
  stageProgress: Record<string, number>;
  analysis: OpenedProject | null;
  selected: Set<string>;
  cloudConfirm: CloudConfirm | null;

  startUrl(link: string): Promise<void>;
  start(path: string, job?: string): Promise<void>;
  cancelImport(): void;
  setModel(id: string): void;
  modelsLoaded(models: ModelEntry[]): void;
  downloadModel(): Promise<void>;
  followJob(job: string): void;
  openProject(id: string): Promise<void>;
  reset(): void;
  toggle(id: string): void;
  selectAll(all: boolean): void;
  applyClips(clips: Clip[]): void;
  saveClip(clip: Clip): Promise<boolean>;
  pipelineProgress(p: PipelineProgress): void;
  modelProgress(p: ModelProgress): void;
}

const FIRST_SELECTED = 5;
const firstClipIds = (a: OpenedProject) => new Set(a.clips.slice(0, FIRST_SELECTED).map((c) => c.id));

export const importSlice: StateCreator<AppStore, [], [], ImportSlice> = (set, get) => {
  // The job id of the flow started last (an import, an analysis or a project opening). An
  // answer or failure of any other flow arrives late and changes nothing.
  let currentFlow: string | null = null;
  const isCurrent = (job: string) => currentFlow === job;
  return {
    models: [],
    modelId: "base.en",
    input: null,
    inputTitle: null,
    sourceUrl: null,
    job: null,
    stage: null,
    stageProgress: {},
    analysis: null,
    selected: new Set(),
    cloudConfirm: null,

    // A link import, then the analysis of the downloaded file under the same job.
    async startUrl(link) {
      const job = newJobId();
      currentFlow = job;
      set({
        input: link,
        inputTitle: null,
        sourceUrl: link,
        job,
        stage: "download",
        stageProgress: { download: 0 },
        analysis: null,
      });
      get().setView("analyzing");
      get().clearRenders();
      let imported: ImportedLink;
      try {
        imported = await api.importUrl(job, link);
      } catch (e) {
        if (!isCurrent(job)) return;
        const text = errorText(e);
        // "render cancelled": the user pressed Cancel.
        if (text !== "render cancelled") get().showToast(text);
        get().setView("import");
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
        input: path,
        inputTitle: continuing ? get().inputTitle : null,
        sourceUrl: continuing ? get().sourceUrl : null,
        job,
        stage: null,
        stageProgress: continuing ? { download: 1 } : {},
        analysis: null,
      });
      get().setView("analyzing");
      get().clearRenders();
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
            get().setView("import");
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
          stageProgress: { ...get().stageProgress, find_clips: 1 },
          selected: firstClipIds(analysis),
        });
        get().setView("results");
        void notify(S.clipsReady, S.clipsFound(countOf(analysis.clips.length, S.clip), analysis.title));
      } catch (e) {
        if (!isCurrent(job)) return;
        const text = errorText(e);
        // "cancelled": the user pressed Cancel while it waited for another window's analysis.
        if (text !== "cancelled") get().showToast(text);
        get().setView("import");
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

    // The start-up list: the first installed model is the one chosen.
    modelsLoaded(models) {
      set({ models, modelId: models.find((m) => m.installed)?.id ?? "base.en" });
    },

    // The chosen model fetched ahead of any analysis (the onboarding's button); its progress
    // shows as the model stage.
    async downloadModel() {
      const { modelId, stageProgress } = get();
      set({ stageProgress: { ...stageProgress, model: 0 } });
      await api.downloadModel(modelId);
      set({ models: await api.listModels() });
    },

    // The job whose progress events the store follows: an export's too.
    followJob(job) {
      set({ job });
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
          input: analysis.input,
          inputTitle: analysis.title,
          selected: firstClipIds(analysis),
        });
        get().showProject();
        get().clearRenders();
      } catch (e) {
        if (!isCurrent(job)) return;
        get().showToast(errorText(e));
      }
    },

    reset() {
      set({
        input: null,
        inputTitle: null,
        sourceUrl: null,
        analysis: null,
        job: null,
        selected: new Set(),
      });
      get().setView("import");
      get().clearRenders();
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

    applyClips(clips) {
      const { analysis } = get();
      if (!analysis) return;
      const next = { ...analysis, clips };
      set({ analysis: next, selected: firstClipIds(next) });
      get().clearRenders();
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
      set({ analysis: { ...analysis, clips } });
      get().dropRender(clip.id);
      get().closeEditor();
      return true;
    },

    pipelineProgress(p) {
      const { job, stageProgress } = get();
      if (p.job !== job) return;
      if (p.stage === "render" && p.clip_id) {
        get().renderProgress(p.clip_id, p.progress);
        return;
      }
      set({ stage: p.stage, stageProgress: { ...stageProgress, [p.stage]: p.progress } });
    },

    modelProgress(p) {
      if (!p.total) return;
      set({ stageProgress: { ...get().stageProgress, model: p.downloaded / p.total } });
    },
  };
};
