// The command wrapper: one function per command of the dispatcher, and the helpers every
// screen uses.
import { invoke, listen } from "./shell";

type Json = unknown;
const call = <T = Json>(cmd: string, args: Record<string, unknown> = {}) => invoke<T>(cmd, args);

export const api = {
  environment: () => call("environment"),
  captionStyles: () => call<Json[]>("caption_styles"),
  listModels: () => call<Json[]>("list_models"),
  downloadModel: (id: string) => call("download_model", { id }),
  probeMedia: (path: string) => call("probe_media", { path }),
  analyze: (
    job: string,
    input: string,
    model: string,
    language: string | null,
    title: string | null = null,
    sourceUrl: string | null = null,
    cloud = false,
  ) => call("analyze", { job, input, model, language, title, sourceUrl, cloud }),
  cloudEstimate: (input: string) => call("cloud_transcription_estimate", { input }),
  listProjects: (limit?: number) => call<Json[]>("list_projects", { limit: limit ?? null }),
  openProject: (job: string, id: string, model: string) => call("open_project", { job, id, model }),
  deleteProject: (id: string) => call("delete_project", { id }),
  planForClip: (projectDir: string, input: string, clip: Json, aspect: string, styleId: string | null, font: string | null = null) =>
    call("plan_for_clip", { projectDir, input, clip, aspect, styleId, font }),
  renderClips: (request: Json) => call("render_clips", { request }),
  captionFonts: () => call<{ family: string; path: string }[]>("caption_fonts"),
  addCaptionFont: (path: string) => call("add_caption_font", { path }),
  removeCaptionFont: (path: string) => call("remove_caption_font", { path }),
  cancelJob: (job: string) => call<null>("cancel_job", { job }),
  importUrl: (job: string, url: string) => call("import_url", { job, url }),
  importSettings: () => call("import_settings"),
  saveImportSettings: (settings: Json) => call<null>("save_import_settings", { settings }),
  installedBrowsers: () => call<Json[]>("installed_browsers"),
  aiProviders: () => call<Json[]>("ai_providers"),
  aiSettings: () => call("ai_settings"),
  saveAiSettings: (settings: Json) => call<null>("save_ai_settings", { settings }),
  setApiKey: (provider: string, key: string) => call<null>("set_api_key", { provider, key }),
  deleteApiKey: (provider: string) => call<null>("delete_api_key", { provider }),
  testProvider: (target: Json) => call("test_provider", { target }),
  estimateAi: (projectDir: string, target: Json, customPrompt: string | null) =>
    call("estimate_ai", { projectDir, target, customPrompt }),
  findClipsWithAi: (projectDir: string, target: Json, customPrompt: string | null) =>
    call("find_clips_with_ai", { projectDir, target, customPrompt }),
  transcriptWords: (projectDir: string, start: number, end: number) => call("transcript_words", { projectDir, start, end }),
  saveClips: (projectDir: string, clips: Json[]) => call<null>("save_clips", { projectDir, clips }),
  previewSource: (projectDir: string, input: string, proxy: boolean) => call("preview_source", { projectDir, input, proxy }),
  crashSettings: () => call("crash_settings"),
  saveCrashSettings: (settings: Json) => call<null>("save_crash_settings", { settings }),
  reportError: (message: string, stack: string | null) => call<null>("report_error", { message, stack }),
  listExports: (limit?: number) => call<Json[]>("list_exports", { limit: limit ?? null }),
  usageStats: () => call("usage_stats"),
  appState: () => call<{ onboarded: boolean }>("app_state"),
  saveAppState: (state: { onboarded: boolean }) => call<null>("save_app_state", { state }),
};

export type Api = typeof api;

export function newJobId(): string {
  return `job-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 7)}`;
}

export interface PipelineProgress {
  job: string;
  stage: string;
  progress: number;
  clip_id: string | null;
}

export interface ModelProgress {
  id: string;
  downloaded: number;
  total: number | null;
}

export function onPipelineProgress(cb: (p: PipelineProgress) => void): () => void {
  return listen<PipelineProgress>("pipeline://progress", cb);
}

export function onModelProgress(cb: (p: ModelProgress) => void): () => void {
  return listen<ModelProgress>("model://progress", cb);
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return "Something went wrong.";
}

export function formatUsd(usd: number): string {
  if (usd === 0) return "$0";
  if (usd < 0.01) return "under $0.01";
  return `$${usd.toFixed(2)}`;
}

export function formatDuration(seconds: number): string {
  const total = Math.max(0, Math.round(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const ss = String(s).padStart(2, "0");
  if (h > 0) return `${h}:${String(m).padStart(2, "0")}:${ss}`;
  return `${m}:${ss}`;
}

export function fileName(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}

export function relativeTime(unixSeconds: number, now: number = Date.now()): string {
  const diff = now / 1000 - unixSeconds;
  if (diff < 60) return "Just now";
  if (diff < 3600) return `${Math.floor(diff / 60)} min ago`;
  if (diff < 86400) return `${Math.floor(diff / 3600)} hr ago`;
  if (diff < 172800) return "Yesterday";
  return new Date(unixSeconds * 1000).toLocaleDateString("en", { month: "short", day: "numeric" });
}
