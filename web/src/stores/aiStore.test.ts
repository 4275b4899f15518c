import { beforeEach, expect, test, vi } from "vitest";
import { fake } from "../testFakeApi";
import type { ProviderInfo } from "../types";

vi.mock("../api", async (original) => ({
  ...(await original<typeof import("../api")>()),
  api: (await import("../testFakeApi")).fakeApi,
}));

const { useAiStore, defaultAiSettings } = await import("./aiStore");
const initial = useAiStore.getState();

const ollama = (has_key = false): ProviderInfo => ({
  id: "ollama",
  name: "Ollama (local)",
  needs_key: false,
  has_key,
  default_model: "qwen3:8b",
  default_base_url: "http://localhost:11434",
  models: [],
  description: "Runs here.",
  key_placeholder: "",
});

beforeEach(() => {
  useAiStore.setState(initial, true);
  fake.reset({
    saveAiSettings: () => null,
    aiProviders: () => [ollama(true)],
    setApiKey: () => null,
    deleteApiKey: () => null,
  });
});

test("update shows the change at once and saves the whole record", async () => {
  useAiStore.setState({ settings: { ...defaultAiSettings(), models: { ollama: "llama3" } } });
  const saving = useAiStore.getState().update({ provider: "ollama" });
  expect(useAiStore.getState().settings.provider).toBe("ollama");
  await saving;
  expect(fake.of("saveAiSettings")).toEqual([
    [{ provider: "ollama", models: { ollama: "llama3" }, base_urls: {}, custom_prompt: "" }],
  ]);
});

test("a failed save keeps the change and rejects for the error reporting", async () => {
  fake.answers.saveAiSettings = () => Promise.reject("disk full");
  await expect(useAiStore.getState().update({ custom_prompt: "jokes" })).rejects.toBe("disk full");
  expect(useAiStore.getState().settings.custom_prompt).toBe("jokes");
});

test("saving or removing a key reloads the providers", async () => {
  await useAiStore.getState().saveKey("deepseek", "sk-1");
  expect(useAiStore.getState().providers).toEqual([ollama(true)]);
  fake.answers.aiProviders = () => [ollama(false)];
  await useAiStore.getState().removeKey("deepseek");
  expect(useAiStore.getState().providers).toEqual([ollama(false)]);
  expect(fake.calls.map((c) => c[0])).toEqual(["setApiKey", "aiProviders", "deleteApiKey", "aiProviders"]);
  expect([fake.of("setApiKey"), fake.of("deleteApiKey")]).toEqual([[["deepseek", "sk-1"]], [["deepseek"]]]);
});

test("a failed key save leaves the providers as they were", async () => {
  useAiStore.setState({ providers: [ollama(false)] });
  fake.answers.setApiKey = () => Promise.reject("The API key is empty.");
  await expect(useAiStore.getState().saveKey("openai", " ")).rejects.toBe("The API key is empty.");
  expect(fake.of("aiProviders")).toEqual([]);
});

test("run without a provider fails before any command", async () => {
  await expect(useAiStore.getState().run("/p", "")).rejects.toBe("Choose an AI provider in Settings first.");
  expect(fake.calls).toEqual([]);
});

test.each([
  ["a focus is sent trimmed", "  funny bits \n", "funny bits"],
  ["spaces only are no focus", "   ", null],
  ["an empty focus is no focus", "", null],
])("run: %s; running is false again whatever the outcome", async (_name, focus, sent) => {
  useAiStore.setState({
    providers: [ollama()],
    settings: { ...defaultAiSettings(), provider: "ollama", base_urls: { ollama: "http://127.0.0.1:9" } },
  });
  let seenRunning = false;
  fake.answers.findClipsWithAi = () => {
    seenRunning = useAiStore.getState().running;
    return Promise.reject("Ollama is not running");
  };
  await expect(useAiStore.getState().run("/p", focus)).rejects.toBe("Ollama is not running");
  expect([seenRunning, useAiStore.getState().running]).toEqual([true, false]);
  expect(fake.of("findClipsWithAi")).toEqual([
    ["/p", { provider: "ollama", model: "qwen3:8b", base_url: "http://127.0.0.1:9" }, sent],
  ]);
});
