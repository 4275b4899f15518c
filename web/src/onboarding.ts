// The arithmetic of the onboarding: a model's corner text and which clip-finder card the last
// step starts on.
import { sizeText } from "./format";
import { S } from "./strings";
import type { AiSettings, ModelEntry, ProviderId } from "./types";

export function modelCorner(model: ModelEntry | undefined): string {
  if (!model) return "";
  return model.installed ? S.downloaded : sizeText(model.size_mb);
}

export type FinderCard = "builtin" | "account";

// A cloud provider chosen before means the user has an account; a local server does not.
export function startingCard(settings: AiSettings): FinderCard {
  return settings.provider !== null && settings.provider !== "ollama" ? "account" : "builtin";
}

export const ACCOUNT_PROVIDERS: readonly ProviderId[] = ["anthropic", "openai", "gemini", "deepseek"];

export function startingAccountProvider(settings: AiSettings): ProviderId {
  const p = settings.provider;
  return p !== null && ACCOUNT_PROVIDERS.includes(p) ? p : "anthropic";
}
