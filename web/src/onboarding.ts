// The arithmetic of the onboarding: a model's corner text and which clip-finder card the last
// step starts on.
import { sizeText } from "./format";
import { S } from "./strings";
import type { AiSettings, ModelEntry, ProviderId, ProviderInfo } from "./types";

export function modelCorner(model: ModelEntry | undefined): string {
  if (!model) return "";
  return model.installed ? S.downloaded : sizeText(model.size_mb);
}

export type FinderCard = "builtin" | "account";

// A cloud provider chosen before means the user has an account; a local server does not.
export function startingCard(settings: AiSettings): FinderCard {
  return settings.provider !== null && settings.provider !== "ollama" ? "account" : "builtin";
}

// The account form offers the providers that take a key, in the order the list comes in.
export const accountProviders = (providers: ProviderInfo[]): ProviderInfo[] => providers.filter((p) => p.needs_key);

export function startingAccountProvider(settings: AiSettings, providers: ProviderInfo[]): ProviderId {
  const p = settings.provider;
  return p !== null && accountProviders(providers).some((a) => a.id === p) ? p : "anthropic";
}
