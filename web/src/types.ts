// The records the commands answer and the stores hold, as the native side writes them.

export interface EnvironmentReport {
  ffmpeg: string | null;
  encoders: string[];
  captions_supported: boolean;
  error: string | null;
}

export interface ModelEntry {
  id: string;
  name: string;
  file: string;
  size_mb: number;
  english_only: boolean;
  installed: boolean;
}

export type CaptionPosition = "top" | "middle" | "bottom";

export interface CaptionStyle {
  id: string;
  name: string;
  font: string;
  size: number;
  bold: boolean;
  uppercase: boolean;
  color: string;
  highlight: string | null;
  outline_color: string;
  outline: number;
  shadow: number;
  boxed: boolean;
  box_color: string;
  position: CaptionPosition;
  margin: number;
  pop: number;
}

export interface CaptionFont {
  family: string;
  path: string;
}

export type Aspect = "vertical" | "square" | "landscape";

export interface Project {
  id: string;
  title: string;
  source_path: string;
  source_url: string | null;
  project_dir: string;
  thumbnail: string | null;
  duration: number;
  clip_count: number;
  created_at: number;
  updated_at: number;
  source_exists: boolean;
}

export interface MediaInfo {
  duration: number;
  width: number;
  height: number;
  fps: number;
  video_codec: string;
  has_audio: boolean;
}

export interface Clip {
  id: string;
  start: number;
  end: number;
  title: string;
  hook: string;
  score: number;
  reason: string;
}

export interface OpenedProject {
  project_id: string;
  title: string;
  project_dir: string;
  input: string;
  media: MediaInfo;
  language: string | null;
  word_count: number;
  clips: Clip[];
}

export interface ExportedClip {
  clip_id: string;
  output: string;
  encoder: string;
}

// What `render_clips` is asked for: the clips of one project in one aspect and style.
export interface RenderRequest {
  job: string;
  project_dir: string;
  input: string;
  clips: Clip[];
  aspect: Aspect;
  style_id: string | null;
  font: string | null;
}

export interface ExportRecord {
  id: number;
  project_id: string;
  clip_id: string;
  title: string;
  path: string;
  aspect: string;
  style: string | null;
  duration: number;
  encoder: string;
  created_at: number;
  exists: boolean;
}

export interface UsageStats {
  projects: number;
  source_seconds: number;
  clips_found: number;
  exports: number;
  export_seconds: number;
  ai_runs: number;
  ai_spend_usd: number;
  ai_runs_unpriced: number;
  weekly_exports: { week_start: number; exports: number }[];
  first_activity: number | null;
}

export interface CloudEstimate {
  minutes: number;
  usd: number;
  has_key: boolean;
}

export type CloudDecision = "cloud" | "local" | "cancel";

export interface CloudConfirm extends CloudEstimate {
  decide(decision: CloudDecision): void;
}

export interface ImportSettings {
  signin_browser: string | null;
  cloud_transcription: boolean;
}

// The downloaded file of a link import and the title the site gave it.
export interface ImportedLink {
  path: string;
  title: string | null;
}

export interface BrowserEntry {
  id: string;
  name: string;
}

export interface CrashSettings {
  enabled: boolean;
}

export interface AppState {
  onboarded: boolean;
}

// The ids are those `ai_providers` lists: the native provider table is the one list of them.
export type ProviderId = string;

export interface ModelPrice {
  provider: ProviderId;
  model: string;
  label: string;
  input: number;
  output: number;
  long_context_threshold: number | null;
  long_input: number;
  long_output: number;
  recommended: boolean;
}

export interface ProviderInfo {
  id: ProviderId;
  name: string;
  needs_key: boolean;
  has_key: boolean;
  default_model: string;
  default_base_url: string | null;
  models: ModelPrice[];
  description: string;
  // Shown in the empty key field; "" for a provider that takes no key.
  key_placeholder: string;
}

export interface AiSettings {
  provider: ProviderId | null;
  models: Partial<Record<ProviderId, string>>;
  base_urls: Partial<Record<ProviderId, string>>;
  custom_prompt: string;
}

// The provider, model and address a search, an estimate or a test is sent with.
export interface AiTarget {
  provider: ProviderId;
  model: string;
  base_url: string | null;
}

// What a search would cost, before it runs.
export interface AiEstimate {
  provider: ProviderId;
  model: string;
  input_tokens: number;
  output_tokens_low: number;
  output_tokens_high: number;
  usd_low: number | null;
  usd_high: number | null;
  free: boolean;
  prices_as_of: string;
  cached: boolean;
}

// A search's clips and what it cost.
export interface AiRunResult {
  clips: Clip[];
  provider: ProviderId;
  model: string;
  input_tokens: number;
  output_tokens: number;
  cost_usd: number | null;
  cached: boolean;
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

export interface UpdateOffer {
  version: string;
  currentVersion: string;
  body: string | null;
}
