// The command wrapper: one function per command of the dispatcher, each with the type of its
// answer; the job ids, the progress events and the error text every screen uses.
import type { RenderPlan } from "./editor/plan";
import type { Word } from "./editor/transcript";
import { invoke, listen, sendEarly } from "./shell";
import { S } from "./strings";
import type {
  AiEstimate,
  AiRunResult,
  AiSettings,
  AiTarget,
  AppState,
  Aspect,
  BrowserEntry,
  CloudEstimate,
  ImportSettings,
  OpenedProject,
  UsageStats,
  CaptionFont,
  CaptionStyle,
  Clip,
  CrashSettings,
  EnvironmentReport,
  ExportRecord,
  ExportedClip,
  ImportedLink,
  MediaInfo,
  ModelEntry,
  ModelProgress,
  PipelineProgress,
  Project,
  ProviderInfo,
  RenderRequest,
} from "./types";

// What an analysis is started with: the file, the speech model, and what the link import
// already knows about it. `cloud` sends the audio to the cloud transcription instead.
export interface AnalyzeArgs {
  job: string;
  input: string;
  model: string;
  language: string | null;
  title?: string | null;
  sourceUrl?: string | null;
  cloud?: boolean;
}

// The clip to plan the preview of, in the project's source, framed and captioned as it would export.
export interface PlanArgs {
  projectDir: string;
  input: string;
  clip: Clip;
  aspect: Aspect;
  styleId: string | null;
  font?: string | null;
}

const call = <T>(cmd: string, args: Record<string, unknown> = {}) => invoke<T>(cmd, args);

export const api = {
  environment: () => call<EnvironmentReport>("environment"),
  captionStyles: () => call<CaptionStyle[]>("caption_styles"),
  listModels: () => call<ModelEntry[]>("list_models"),
  downloadModel: (id: string) => call<null>("download_model", { id }),
  probeMedia: (path: string) => call<MediaInfo>("probe_media", { path }),
  analyze: ({ job, input, model, language, title = null, sourceUrl = null, cloud = false }: AnalyzeArgs) =>
    call<OpenedProject>("analyze", { job, input, model, language, title, sourceUrl, cloud }),
  cloudEstimate: (input: string) => call<CloudEstimate>("cloud_transcription_estimate", { input }),
  listProjects: (limit?: number) => call<Project[]>("list_projects", { limit: limit ?? null }),
  openProject: (job: string, id: string, model: string) => call<OpenedProject>("open_project", { job, id, model }),
  deleteProject: (id: string) => call<null>("delete_project", { id }),
  planForClip: ({ projectDir, input, clip, aspect, styleId, font = null }: PlanArgs) =>
    call<RenderPlan>("plan_for_clip", { projectDir, input, clip, aspect, styleId, font }),
  renderClips: (request: RenderRequest) => call<ExportedClip[]>("render_clips", { request }),
  captionFonts: () => call<CaptionFont[]>("caption_fonts"),
  addCaptionFont: (path: string) => call<CaptionFont>("add_caption_font", { path }),
  removeCaptionFont: (path: string) => call<null>("remove_caption_font", { path }),
  cancelJob: (job: string) => call<null>("cancel_job", { job }),
  importUrl: (job: string, url: string) => call<ImportedLink>("import_url", { job, url }),
  importSettings: () => call<ImportSettings>("import_settings"),
  saveImportSettings: (settings: ImportSettings) => call<null>("save_import_settings", { settings }),
  installedBrowsers: () => call<BrowserEntry[]>("installed_browsers"),
  aiProviders: () => call<ProviderInfo[]>("ai_providers"),
  aiSettings: () => call<AiSettings>("ai_settings"),
  saveAiSettings: (settings: AiSettings) => call<null>("save_ai_settings", { settings }),
  setApiKey: (provider: string, key: string) => call<null>("set_api_key", { provider, key }),
  deleteApiKey: (provider: string) => call<null>("delete_api_key", { provider }),
  testProvider: (target: AiTarget) => call<null>("test_provider", { target }),
  estimateAi: (projectDir: string, target: AiTarget, customPrompt: string | null) =>
    call<AiEstimate>("estimate_ai", { projectDir, target, customPrompt }),
  findClipsWithAi: (projectDir: string, target: AiTarget, customPrompt: string | null) =>
    call<AiRunResult>("find_clips_with_ai", { projectDir, target, customPrompt }),
  transcriptWords: (projectDir: string, start: number, end: number) =>
    call<Word[]>("transcript_words", { projectDir, start, end }),
  saveClips: (projectDir: string, clips: Clip[]) => call<null>("save_clips", { projectDir, clips }),
  // A path the media server plays, or an address as it is.
  previewSource: (projectDir: string, input: string, proxy: boolean) =>
    call<string>("preview_source", { projectDir, input, proxy }),
  crashSettings: () => call<CrashSettings>("crash_settings"),
  saveCrashSettings: (settings: CrashSettings) => call<null>("save_crash_settings", { settings }),
  reportError: (message: string, stack: string | null) => call<null>("report_error", { message, stack }),
  listExports: (limit?: number) => call<ExportRecord[]>("list_exports", { limit: limit ?? null }),
  usageStats: () => call<UsageStats>("usage_stats"),
  appState: () => call<AppState>("app_state"),
  saveAppState: (state: AppState) => call<null>("save_app_state", { state }),
};

export type Api = typeof api;

// How many projects Recent shows.
export const RECENT_PROJECTS = 12;

// The start-up reads leave while the rest of the interface is still being evaluated: the first
// of them waits for an FFmpeg run, and the store asks for nothing before them.
sendEarly([
  ["environment", {}],
  ["list_models", {}],
  ["caption_styles", {}],
  ["caption_fonts", {}],
  ["app_state", {}],
  ["list_projects", { limit: RECENT_PROJECTS }],
]);

// A short fraction ("0.5" in base 36 is "0.i") gives fewer than five characters: pad them.
export function newJobId(): string {
  const random = Math.random().toString(36).slice(2, 7).padEnd(5, "0");
  return `job-${Date.now().toString(36)}-${random}`;
}

export type { ModelProgress, PipelineProgress };

export function onPipelineProgress(cb: (p: PipelineProgress) => void): () => void {
  return listen<PipelineProgress>("pipeline://progress", cb);
}

export function onModelProgress(cb: (p: ModelProgress) => void): () => void {
  return listen<ModelProgress>("model://progress", cb);
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return S.somethingWrong;
}
