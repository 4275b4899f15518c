import { describe, expect, test } from "vitest";
import {
  aiTarget,
  chargeText,
  currentAiTarget,
  estimateTexts,
  modelLabel,
  modelOptionText,
  type AiEstimate,
} from "./ai";
import type { AiSettings, ModelPrice, ProviderInfo } from "./types";

const row = (model: string, label: string, input: number, output: number, recommended = false): ModelPrice => ({
  provider: "anthropic",
  model,
  label,
  input,
  output,
  long_context_threshold: null,
  long_input: input,
  long_output: output,
  recommended,
});

const providers: ProviderInfo[] = [
  {
    id: "anthropic",
    name: "Anthropic",
    needs_key: true,
    has_key: false,
    default_model: "claude-a",
    default_base_url: null,
    models: [row("claude-a", "Claude A", 4, 20, true), row("claude-b", "Claude B", 0.1, 0.5)],
    description: "Claude models.",
    key_placeholder: "sk-ant-…",
  },
  {
    id: "ollama",
    name: "Ollama (local)",
    needs_key: false,
    has_key: false,
    default_model: "qwen3:8b",
    default_base_url: "http://localhost:11434",
    models: [],
    description: "Runs here.",
    key_placeholder: "",
  },
];

const settings = (part: Partial<AiSettings> = {}): AiSettings => ({
  provider: null,
  models: {},
  base_urls: {},
  custom_prompt: "",
  ...part,
});

describe("aiTarget", () => {
  test.each([
    [
      "missing entries take the provider's defaults",
      "ollama",
      settings(),
      { model: "qwen3:8b", base_url: "http://localhost:11434" },
    ],
    [
      "entries win over the defaults",
      "ollama",
      settings({ models: { ollama: "llama3" }, base_urls: { ollama: "http://127.0.0.1:9" } }),
      { model: "llama3", base_url: "http://127.0.0.1:9" },
    ],
    [
      "an empty entry stays empty",
      "ollama",
      settings({ models: { ollama: "" }, base_urls: { ollama: "" } }),
      { model: "", base_url: "" },
    ],
    ["a provider without defaults: empty model, no address", "deepseek", settings(), { model: "", base_url: null }],
    [
      "another provider's entries do not leak",
      "anthropic",
      settings({ models: { ollama: "llama3" } }),
      { model: "claude-a", base_url: null },
    ],
  ] as const)("%s", (_name, id, s, expected) => {
    expect(aiTarget(id, s, providers)).toEqual({ provider: id, ...expected });
  });

  test("the current target is the chosen provider's, or none", () => {
    expect(currentAiTarget(settings(), providers)).toBeNull();
    expect(currentAiTarget(settings({ provider: "anthropic", models: { anthropic: "claude-b" } }), providers)).toEqual({
      provider: "anthropic",
      model: "claude-b",
      base_url: null,
    });
  });
});

test.each([
  ["a priced model shows its label", "anthropic", "claude-b", "Claude B"],
  ["an unpriced model shows its id", "anthropic", "claude-z", "claude-z"],
  ["a provider without rows shows the id", "ollama", "qwen3:8b", "qwen3:8b"],
  ["a model priced under another provider is not borrowed", "ollama", "claude-a", "claude-a"],
] as const)("modelLabel: %s", (_name, provider, model, label) => {
  expect(modelLabel({ provider, model, base_url: null }, providers)).toBe(label);
});

test.each([
  [row("claude-a", "Claude A", 4, 20, true), "Claude A (recommended) · $4 in / $20 out per 1M tokens"],
  [row("claude-b", "Claude B", 0.1, 0.5), "Claude B · $0.1 in / $0.5 out per 1M tokens"],
])("model option %#", (r, text) => {
  expect(modelOptionText(r)).toBe(text);
});

const estimate = (part: Partial<AiEstimate>): AiEstimate => ({
  provider: "anthropic",
  model: "claude-a",
  input_tokens: 12345,
  output_tokens_low: 1700,
  output_tokens_high: 10400,
  usd_low: 0.08,
  usd_high: 0.25,
  free: false,
  prices_as_of: "2026-11-01",
  cached: false,
  ...part,
});

test.each([
  [
    "cached wins over free",
    { cached: true, free: true, usd_low: 0, usd_high: 0 },
    "No charge",
    "These clips were already found with the same settings.",
  ],
  ["free", { free: true, usd_low: 0, usd_high: 0 }, "Free", "Runs on this computer."],
  [
    "priced",
    {},
    "$0.08 – $0.25",
    `About ${(12345).toLocaleString()} tokens of transcript. Billed to your Anthropic account. Prices as of 2026-11-01.`,
  ],
  [
    "a tiny price",
    { usd_low: 0.004, usd_high: 0.02 },
    "under $0.01 – $0.02",
    `About ${(12345).toLocaleString()} tokens of transcript. Billed to your Anthropic account. Prices as of 2026-11-01.`,
  ],
  [
    "not in the price table",
    { usd_low: null, usd_high: null },
    "Unknown",
    "This model is not in the price table. Check your provider's pricing.",
  ],
] as const)("estimate: %s (thousands separated as the locale does)", (_name, part, value, note) => {
  expect(estimateTexts(estimate(part), "Anthropic")).toEqual({ value, note });
});

test.each([
  [{ cached: true, cost_usd: 0.5 }, "no new charge"],
  [{ cached: false, cost_usd: null }, "cost unknown"],
  [{ cached: false, cost_usd: 0 }, "$0"],
  [{ cached: false, cost_usd: 0.123 }, "$0.12"],
])("search toast charge %#", (r, text) => {
  expect(chargeText(r)).toBe(text);
});
