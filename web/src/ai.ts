// What the AI sheets compute from the providers and the settings: the target a search or a
// test is sent with, the names shown for it, and the texts of prices and estimates.
import { formatUsd } from "./format";
import { S } from "./strings";
import type { AiEstimate, AiRunResult, AiSettings, AiTarget, ModelPrice, ProviderId, ProviderInfo } from "./types";

export type { AiEstimate, AiRunResult, AiTarget };

// The longest focus text, in characters (code points): the native side refuses to save a longer one.
export const FOCUS_LIMIT = 100_000;
// The count is shown from here on, so the limit never comes as a surprise.
export const FOCUS_COUNT_FROM = 90_000;
export const focusLength = (focus: string): number => [...focus].length;

// Only a missing entry falls back: an empty model or address the user left stays empty.
export function aiTarget(id: ProviderId, settings: AiSettings, providers: ProviderInfo[]): AiTarget {
  const info = providers.find((p) => p.id === id);
  const model = settings.models[id];
  const base = settings.base_urls[id];
  return {
    provider: id,
    model: model !== undefined ? model : (info?.default_model ?? ""),
    base_url: base !== undefined ? base : (info?.default_base_url ?? null),
  };
}

export function currentAiTarget(settings: AiSettings, providers: ProviderInfo[]): AiTarget | null {
  return settings.provider === null ? null : aiTarget(settings.provider, settings, providers);
}

export function modelLabel(target: AiTarget, providers: ProviderInfo[]): string {
  const rows = providers.find((p) => p.id === target.provider)?.models ?? [];
  return rows.find((r) => r.model === target.model)?.label ?? target.model;
}

// "Claude Opus (recommended) · $4 in / $20 out per 1M tokens": prices as plain numbers.
export function modelOptionText(row: ModelPrice): string {
  const recommended = row.recommended ? S.recommended : "";
  return `${row.label}${recommended} · $${row.input} in / $${row.output} out per 1M tokens`;
}

// The "Estimated cost" value and the note under it.
export function estimateTexts(e: AiEstimate, providerName: string): { value: string; note: string } {
  const value = e.cached
    ? S.noCharge
    : e.free
      ? S.free
      : e.usd_low !== null && e.usd_high !== null
        ? `${formatUsd(e.usd_low)} – ${formatUsd(e.usd_high)}`
        : S.unknownCost;
  const note = e.cached
    ? S.alreadyFound
    : e.free
      ? S.runsHere
      : e.usd_high === null
        ? S.notInPriceTable
        : S.estimateNote(e.input_tokens.toLocaleString(), providerName, e.prices_as_of);
  return { value, note };
}

// The charge the search toast names.
export function chargeText(r: Pick<AiRunResult, "cached" | "cost_usd">): string {
  if (r.cached) return S.noNewCharge;
  if (r.cost_usd === null) return S.costUnknown;
  return formatUsd(r.cost_usd);
}
