import { expect, test } from "vitest";
import { sizeText } from "./format";
import { modelCorner, startingAccountProvider, startingCard } from "./onboarding";
import type { AiSettings, ProviderId, ProviderInfo } from "./types";

test.each([
  [1624, "1.6 GB download"],
  [148, "148 MB download"],
  [999, "999 MB download"],
  [1000, "1.0 GB download"],
  [3095, "3.1 GB download"],
])("size %d MB reads %s", (mb, text) => {
  expect(sizeText(mb)).toBe(text);
});

test("an installed model's corner says Downloaded", () => {
  const entry = { id: "base.en", name: "Base", file: "f", size_mb: 148, english_only: true };
  expect([modelCorner({ ...entry, installed: true }), modelCorner({ ...entry, installed: false })]).toEqual([
    "Downloaded",
    "148 MB download",
  ]);
});

const saved = (provider: ProviderId | null): AiSettings => ({ provider, models: {}, base_urls: {}, custom_prompt: "" });
// The list as the native side sends it: the two local servers take no key.
const providers: ProviderInfo[] = (
  ["anthropic", "openai", "gemini", "deepseek", "ollama", "openai_compatible"] as const
).map((id) => ({
  id,
  name: id,
  needs_key: id !== "ollama" && id !== "openai_compatible",
  has_key: false,
  default_model: "",
  default_base_url: null,
  models: [],
  description: id,
  key_placeholder: "",
}));

test.each([
  [null, "builtin", "anthropic"],
  ["ollama", "builtin", "anthropic"],
  ["deepseek", "account", "deepseek"],
  ["openai_compatible", "account", "anthropic"],
  ["gemini", "account", "gemini"],
] as const)("saved provider %s starts on %s with %s in the form", (provider, card, inForm) => {
  expect([startingCard(saved(provider)), startingAccountProvider(saved(provider), providers)]).toEqual([card, inForm]);
});
