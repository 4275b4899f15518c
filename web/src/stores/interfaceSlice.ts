// What the window shows: the view and section, the start-up reads and the onboarding, the
// recent projects, the sheets and the toast.
import type { StateCreator } from "zustand";
import { announce } from "../announce";
import { api, errorText, onModelProgress, onPipelineProgress, RECENT_PROJECTS } from "../api";
import type { Section } from "../sectionIds";
import type { EnvironmentReport, Project } from "../types";
import type { AppStore } from "./appStore";

export type View = "import" | "analyzing" | "results" | "editor";
// Most toasts carry a failure; the few that carry a result say so, to be read without
// interrupting.
export type ToastTone = "failure" | "result";
export type { Section };

export interface InterfaceSlice {
  view: View;
  section: Section;
  onboarded: boolean | null;
  // The failure of a start-up read; the window then offers to try again.
  startupError: string | null;
  env: EnvironmentReport | null;
  projects: Project[];
  captionsOpen: boolean;
  toast: string | null;
  editing: string | null;

  init(): Promise<void>;
  loadProjects(): Promise<void>;
  finishOnboarding(): void;
  deleteProject(id: string): Promise<void>;
  setSection(section: Section): void;
  setView(view: View): void;
  showProject(): void;
  openEditor(id: string): void;
  closeEditor(): void;
  setCaptionsOpen(open: boolean): void;
  showToast(text: string, tone?: ToastTone): void;
}

const TOAST_MS = 5000;

export const interfaceSlice: StateCreator<AppStore, [], [], InterfaceSlice> = (set, get) => {
  // The toast's timer: a new toast restarts it.
  let toastTimer: ReturnType<typeof setTimeout> | null = null;
  // The progress events are followed once, by the first start-up that gets that far.
  let subscribed = false;
  return {
    view: "import",
    section: "home",
    onboarded: null,
    startupError: null,
    env: null,
    projects: [],
    captionsOpen: false,
    toast: null,
    editing: null,

    // Start-up: the environment, models and styles, the fonts, then the application state with the recent
    // projects decide between the onboarding and the frame. A failed read or font list stops
    // here with its text; calling init again retries.
    async init() {
      set({ startupError: null });
      try {
        const [env, models, styles] = await Promise.all([api.environment(), api.listModels(), api.captionStyles()]);
        set({ env });
        get().modelsLoaded(models);
        get().stylesLoaded(styles, env.captions_supported === true);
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

    setView(view) {
      set({ view });
    },

    // An opened project shows its clips in Home, whichever section it was opened from.
    showProject() {
      set({ section: "home", view: "results" });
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

    showToast(text, tone = "failure") {
      if (toastTimer) clearTimeout(toastTimer);
      set({ toast: text });
      announce(text, tone === "failure" ? "assertive" : "polite");
      toastTimer = setTimeout(() => {
        toastTimer = null;
        set({ toast: null });
      }, TOAST_MS);
    },
  };
};
