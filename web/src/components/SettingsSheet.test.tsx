import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { LazyMotion, domAnimation } from "motion/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { fake } from "../testFakeApi";
import type { ModelPrice, ProviderId, ProviderInfo } from "../types";

vi.mock("../api", async (original) => ({
  ...(await original<typeof import("../api")>()),
  api: (await import("../testFakeApi")).fakeApi,
}));

const { useAiStore, defaultAiSettings } = await import("../stores/aiStore");
const { SettingsSheet } = await import("./SettingsSheet");
const { LiveRegions } = await import("./LiveRegions");
const initial = useAiStore.getState();

const price = (model: string, label: string, input: number, output: number, recommended: boolean): ModelPrice => ({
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

const NAMES: Record<ProviderId, string> = {
  anthropic: "Anthropic",
  openai: "OpenAI",
  gemini: "Google Gemini",
  deepseek: "DeepSeek",
  ollama: "Ollama (local)",
  openai_compatible: "OpenAI-compatible",
};

// As the native side sends them: the key field's placeholder of each provider that has one.
const KEY_PLACEHOLDERS: Partial<Record<ProviderId, string>> = {
  anthropic: "sk-ant-…",
  openai: "sk-…",
  gemini: "AIza…",
  deepseek: "sk-…",
  openai_compatible: "Optional",
};

function providers(keys: Partial<Record<ProviderId, boolean>> = {}): ProviderInfo[] {
  return (Object.keys(NAMES) as ProviderId[]).map((id) => ({
    id,
    name: NAMES[id],
    needs_key: id !== "ollama" && id !== "openai_compatible",
    has_key: keys[id] ?? false,
    default_model: id === "anthropic" ? "claude-a" : id === "ollama" ? "qwen3:8b" : "",
    default_base_url:
      id === "ollama" ? "http://127.0.0.1:11434" : id === "openai_compatible" ? "http://127.0.0.1:1234/v1" : null,
    models:
      id === "anthropic"
        ? [price("claude-a", "Claude A", 4, 20, true), price("claude-b", "Claude B", 0.1, 0.5, false)]
        : [],
    description: `${NAMES[id]} models.`,
    key_placeholder: KEY_PLACEHOLDERS[id] ?? "",
  }));
}

const flush = () => act(async () => {});
const radio = (name: string) =>
  within(screen.getByRole("radiogroup", { name: "Clip finder" })).getByRole("radio", { name: new RegExp(`^${name}`) });
const testButton = () => screen.getByRole("button", { name: "Test Connection" }) as HTMLButtonElement;
const status = () => screen.getByTestId("provider-status").textContent;

async function openSheet(provider: ProviderId | null, keys: Partial<Record<ProviderId, boolean>> = {}) {
  act(() => {
    useAiStore.setState({ providers: providers(keys), settings: { ...defaultAiSettings(), provider } });
    useAiStore.getState().setSettingsOpen(true);
  });
  await flush();
}

beforeEach(() => {
  useAiStore.setState(initial, true);
  fake.reset({
    saveAiSettings: () => null,
    installedBrowsers: () => [
      { id: "chrome", name: "Google Chrome" },
      { id: "firefox", name: "Firefox" },
    ],
    importSettings: () => ({ signin_browser: null, cloud_transcription: false }),
    saveImportSettings: () => null,
    crashSettings: () => ({ enabled: false }),
    saveCrashSettings: () => null,
    testProvider: () => null,
  });
  render(
    <LazyMotion features={domAnimation} strict>
      <SettingsSheet />
      <LiveRegions />
    </LazyMotion>,
  );
});
afterEach(cleanup);

test("the clip finder list: Built-in first, the providers in order, badges for keyed providers", async () => {
  await openSheet(null, { deepseek: true });
  const rows = within(screen.getByRole("radiogroup", { name: "Clip finder" })).getAllByRole("radio");
  expect(rows.map((r) => r.querySelector(".choice-title")?.textContent)).toEqual([
    "Built-in",
    "AnthropicNeeds key",
    "OpenAINeeds key",
    "Google GeminiNeeds key",
    "DeepSeekKey saved",
    "Ollama (local)",
    "OpenAI-compatible",
  ]);
  expect(rows.map((r) => r.getAttribute("aria-checked"))).toEqual([
    "true",
    "false",
    "false",
    "false",
    "false",
    "false",
    "false",
  ]);
  expect(screen.getByRole("dialog").textContent).toContain("Keys are stored in the system keyring.");
});

test("choosing a row saves it as the provider; Built-in saves null", async () => {
  await openSheet(null);
  fireEvent.click(radio("Ollama"));
  await flush();
  expect(useAiStore.getState().settings.provider).toBe("ollama");
  fireEvent.click(radio("Built-in"));
  await flush();
  expect(fake.of("saveAiSettings").map((c) => (c[0] as { provider: unknown }).provider)).toEqual(["ollama", null]);
  expect(screen.queryByText("Test Connection")).toBeNull();
});

test("the clip finder list is one Tab stop, the chosen row; the arrow keys choose and save the next row", async () => {
  await openSheet("deepseek");
  const rows = within(screen.getByRole("radiogroup", { name: "Clip finder" })).getAllByRole("radio");
  const chosen = radio("DeepSeek");
  expect(rows.map((r) => r.tabIndex)).toEqual(rows.map((r) => (r === chosen ? 0 : -1)));
  chosen.focus();
  fireEvent.keyDown(chosen, { key: "ArrowDown" });
  await flush();
  expect(useAiStore.getState().settings.provider).toBe("ollama");
  expect(document.activeElement).toBe(radio("Ollama"));
  fireEvent.keyDown(document.activeElement!, { key: "Home" });
  await flush();
  expect(fake.of("saveAiSettings").map((c) => (c[0] as { provider: unknown }).provider)).toEqual(["ollama", null]);
});

test("ollama: server and model fields save their entries, no key field; the test shows Connected and says it", async () => {
  await openSheet("ollama");
  expect(screen.queryByLabelText("API key")).toBeNull();
  const server = screen.getByLabelText("Server") as HTMLInputElement;
  expect(server.value).toBe("http://127.0.0.1:11434");
  fireEvent.change(server, { target: { value: "http://127.0.0.1:5000" } });
  fireEvent.change(screen.getByLabelText("Model"), { target: { value: "" } });
  await flush();
  expect(useAiStore.getState().settings).toMatchObject({
    base_urls: { ollama: "http://127.0.0.1:5000" },
    models: { ollama: "" },
  });
  expect((screen.getByLabelText("Model") as HTMLInputElement).placeholder).toBe("qwen3:8b");
  fireEvent.click(testButton());
  await flush();
  expect(fake.of("testProvider")).toEqual([[{ provider: "ollama", model: "", base_url: "http://127.0.0.1:5000" }]]);
  expect(status()).toBe("✓ Connected");
  expect(within(screen.getByRole("dialog")).getByRole("status").textContent).toBe("Connected");
});

test("a failed test is said at once; the status returns to idle when the model changes", async () => {
  await openSheet("anthropic", { anthropic: true });
  const options = [...(screen.getByLabelText("Model") as HTMLSelectElement).options].map((o) => o.text);
  expect(options).toEqual([
    "Claude A (recommended) · $4 in / $20 out per 1M tokens",
    "Claude B · $0.1 in / $0.5 out per 1M tokens",
  ]);
  fake.answers.testProvider = () => Promise.reject("Anthropic rejected the API key.");
  fireEvent.click(testButton());
  await flush();
  expect(status()).toBe("Anthropic rejected the API key.");
  expect(within(screen.getByRole("dialog")).getByRole("alert").textContent).toBe("Anthropic rejected the API key.");
  fireEvent.change(screen.getByLabelText("Model"), { target: { value: "claude-b" } });
  await flush();
  expect(status()).toBe("");
});

test("while it tests, the focus waits on the status line with its text; then it is back on Test Connection, which tests again", async () => {
  await openSheet("anthropic", { anthropic: true });
  let answer = (_: unknown) => {};
  fake.answers.testProvider = () => new Promise((ok) => (answer = ok));
  testButton().focus();
  fireEvent.click(testButton());
  await flush();
  expect(testButton().disabled).toBe(true);
  expect(document.activeElement).toBe(screen.getByTestId("provider-status"));
  expect(status()).toBe("Testing the connection to Anthropic…");
  await act(async () => answer(null));
  expect(document.activeElement).toBe(testButton());
  fake.answers.testProvider = () => Promise.reject("Anthropic is unreachable.");
  fireEvent.click(document.activeElement!);
  await flush();
  expect(fake.of("testProvider")).toHaveLength(2);
  expect(document.activeElement).toBe(testButton());
});

test("Save clears the field, stores the key and tests it; Remove brings the field back", async () => {
  await openSheet("deepseek");
  expect(testButton().disabled).toBe(true);
  const field = screen.getByLabelText("API key") as HTMLInputElement;
  expect(field.placeholder).toBe("sk-…");
  expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
  fake.answers.setApiKey = () => null;
  fake.answers.aiProviders = () => providers({ deepseek: true });
  fake.answers.testProvider = () => Promise.reject("DeepSeek is unreachable.");
  fireEvent.change(field, { target: { value: "sk-ds" } });
  fireEvent.submit(field.form!);
  await flush();
  const keyCalls = ["setApiKey", "aiProviders", "testProvider", "deleteApiKey"];
  expect(fake.calls.map((c) => c[0]).filter((n) => keyCalls.includes(n as string))).toEqual([
    "setApiKey",
    "aiProviders",
    "testProvider",
  ]);
  expect(fake.of("setApiKey")).toEqual([["deepseek", "sk-ds"]]);
  expect(screen.getByText("Saved in the keyring")).toBeTruthy();
  expect(radio("DeepSeek").textContent).toContain("Key saved");
  // The failed test belongs to the key just saved, so it shows.
  expect(status()).toBe("DeepSeek is unreachable.");

  fake.answers.deleteApiKey = () => null;
  fake.answers.aiProviders = () => providers();
  fireEvent.click(screen.getByRole("button", { name: "Remove DeepSeek API key" }));
  await flush();
  expect(radio("DeepSeek").textContent).toContain("Needs key");
  expect((screen.getByLabelText("API key") as HTMLInputElement).value).toBe("");
  expect(status()).toBe("");
});

test("openai_compatible: the key is optional and the test runs without one", async () => {
  await openSheet("openai_compatible");
  expect((screen.getByLabelText("API key") as HTMLInputElement).placeholder).toBe("Optional");
  expect((screen.getByLabelText("Model") as HTMLInputElement).placeholder).toBe("model name");
  expect(testButton().disabled).toBe(false);
});

test("the import and privacy sections wait for their reads and save at once", async () => {
  let answerImport: (v: unknown) => void = () => {};
  fake.answers.importSettings = () => new Promise((ok) => (answerImport = ok));
  await openSheet(null, { openai: true });
  expect(screen.queryByText("Transcribe with OpenAI")).toBeNull();
  expect(screen.getByRole("switch", { name: "Send crash reports" }).getAttribute("aria-checked")).toBe("false");
  answerImport({ signin_browser: "firefox", cloud_transcription: true });
  await flush();
  expect(screen.getByRole("switch", { name: "Transcribe with OpenAI" }).getAttribute("aria-checked")).toBe("true");
  expect(screen.getByText(/about \$0\.36 per hour of video/)).toBeTruthy();
  expect(screen.getByText("Make sure you're signed in to YouTube in Firefox.")).toBeTruthy();
  fireEvent.change(screen.getByLabelText("Browser"), { target: { value: "chrome" } });
  expect(screen.getByText('Your keyring may ask to unlock "Google Chrome Safe Storage". Allow it.')).toBeTruthy();
  fireEvent.click(screen.getByRole("switch", { name: "Use my browser's YouTube sign-in" }));
  fireEvent.click(screen.getByRole("switch", { name: "Send crash reports" }));
  expect(fake.of("saveImportSettings")).toEqual([
    [{ signin_browser: "chrome", cloud_transcription: true }],
    [{ signin_browser: null, cloud_transcription: true }],
  ]);
  expect(fake.of("saveCrashSettings")).toEqual([[{ enabled: true }]]);
});

test("no installed browser: the sign-in stays off with the note; a failed crash read counts as on; a failed import read hides the sections", async () => {
  fake.answers.installedBrowsers = () => [];
  fake.answers.crashSettings = () => Promise.reject("unreadable");
  await openSheet(null);
  expect(screen.getByText(/Add an OpenAI API key above to use this/)).toBeTruthy();
  fireEvent.click(screen.getByRole("switch", { name: "Use my browser's YouTube sign-in" }));
  expect(fake.of("saveImportSettings")).toEqual([[{ signin_browser: null, cloud_transcription: false }]]);
  expect(screen.getByText(/^No supported browser found\./)).toBeTruthy();
  expect(screen.getByRole("switch", { name: "Send crash reports" }).getAttribute("aria-checked")).toBe("true");

  act(() => useAiStore.getState().setSettingsOpen(false));
  await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  fake.answers.importSettings = () => Promise.reject("broken");
  act(() => useAiStore.getState().setSettingsOpen(true));
  await flush();
  expect(fake.of("installedBrowsers").length).toBe(2);
  expect(screen.queryByText("Transcription")).toBeNull();
});
