import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { LazyMotion, domAnimation } from "motion/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { fake } from "../testFakeApi";
import type { ModelEntry, ProviderId, ProviderInfo } from "../types";

vi.mock("../api", async (original) => ({
  ...(await original<typeof import("../api")>()),
  api: (await import("../testFakeApi")).fakeApi,
}));

const { useAiStore, defaultAiSettings } = await import("../stores/aiStore");
const { useAppStore } = await import("../stores/appStore");
const { Onboarding } = await import("./Onboarding");
const { LiveRegions } = await import("../components/LiveRegions");
const { useAnnouncements } = await import("../announce");
const initialAi = useAiStore.getState();
const initialApp = useAppStore.getState();

const models = (installed: string[]): ModelEntry[] =>
  [
    ["base.en", "Base (English, fast)", 148],
    ["small.en", "Small (English, better)", 488],
    ["large-v3-turbo", "Large v3 Turbo (best, multilingual)", 1624],
  ].map(([id, name, size]) => ({
    id: id as string,
    name: name as string,
    file: `ggml-${id}.bin`,
    size_mb: size as number,
    english_only: id !== "large-v3-turbo",
    installed: installed.includes(id as string),
  }));

const provider = (id: ProviderId, name: string, has_key = false): ProviderInfo => ({
  id,
  name,
  needs_key: id !== "ollama",
  has_key,
  default_model: `${id}-default`,
  default_base_url: null,
  models: [],
  description: `${name} models.`,
  key_placeholder: "",
});
const PROVIDERS = [
  provider("anthropic", "Anthropic"),
  provider("openai", "OpenAI"),
  provider("gemini", "Google Gemini"),
  provider("deepseek", "DeepSeek", true),
  provider("ollama", "Ollama (local)"),
];

const flush = () => act(async () => {});
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const card = (title: string) =>
  screen.getAllByRole("radio").find((r) => r.querySelector(".card-title")?.textContent === title) as HTMLButtonElement;
const shownStep = () => document.querySelector("[data-step]")?.getAttribute("data-step");
const STEPS = ["Welcome", "Speech", "Clip finder"];
// Moves on and waits until the next step alone is shown (the leaving one has gone).
const next = async () => {
  const to = STEPS[STEPS.indexOf(shownStep() ?? "") + 1];
  fireEvent.click(button("Continue"));
  await waitFor(() =>
    expect([...document.querySelectorAll("[data-step]")].map((e) => e.getAttribute("data-step"))).toEqual([to]),
  );
  await flush();
};

function start(saved: ProviderId | null = null, installed = ["base.en"]) {
  useAppStore.setState(
    { ...initialApp, models: models(installed), modelId: installed[0] ?? "base.en", stageProgress: { audio: 1 } },
    true,
  );
  useAiStore.setState(
    { ...initialAi, providers: PROVIDERS, settings: { ...defaultAiSettings(), provider: saved } },
    true,
  );
  render(
    <LazyMotion features={domAnimation} strict>
      <Onboarding />
      <LiveRegions />
    </LazyMotion>,
  );
}

beforeEach(() => fake.reset({ saveAppState: () => null, saveAiSettings: () => null }));
afterEach(cleanup);

test("Continue and Back walk the steps, each coming in with the focus on its heading; the dots follow; the last step finishes", async () => {
  start();
  expect(shownStep()).toBe("Welcome");
  const focused = () => [document.activeElement?.tagName, document.activeElement?.textContent];
  expect(focused()).toEqual(["H1", "Welcome to Kettlebrim"]);
  expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
  const dots = () =>
    screen.getAllByRole("img", { name: /^Step \d of 3/ }).map((d) => [d.getAttribute("aria-label"), d.className]);
  // The current one says so in its name, not only by its look.
  expect(dots()).toEqual([
    ["Step 1 of 3, current", "step-dot current"],
    ["Step 2 of 3", "step-dot later"],
    ["Step 3 of 3", "step-dot later"],
  ]);
  await next();
  expect(shownStep()).toBe("Speech");
  await waitFor(() => expect(focused()).toEqual(["H1", "How should it listen?"]));
  fireEvent.click(button("Back"));
  await waitFor(() =>
    expect([...document.querySelectorAll("[data-step]")].map((e) => e.getAttribute("data-step"))).toEqual(["Welcome"]),
  );
  await waitFor(() => expect(focused()).toEqual(["H1", "Welcome to Kettlebrim"]));
  await next();
  const pressed = button("Continue");
  pressed.focus();
  await next();
  expect([shownStep(), dots()[2]]).toEqual(["Clip finder", ["Step 3 of 3, current", "step-dot current"]]);
  // The press moves the focus to the step's heading, whose arrival is said; the renamed button is
  // a new element once the focus has left it, so the screen reader meets the new name.
  expect(useAnnouncements.getState().polite?.text).toBe("Step 3 of 3. Who picks the clips?");
  await waitFor(() => expect(focused()).toEqual(["H1", "Who picks the clips?"]));
  expect(pressed.isConnected).toBe(false);
  fireEvent.click(button("Start using Kettlebrim"));
  expect(useAppStore.getState().onboarded).toBe(true);
  expect(fake.of("saveAppState")).toEqual([[{ onboarded: true }]]);
});

test("Speech: the corners, the ready line, and a download that reloads the models, the focus on its progress and then on Continue", async () => {
  start();
  await next();
  expect(
    ["Fast", "Accurate", "Best, any language"].map((n) => card(n).querySelector(".card-corner")?.textContent),
  ).toEqual(["Downloaded", "488 MB download", "1.6 GB download"]);
  expect(screen.getByTestId("speech-status").textContent).toBe("✓ Ready. No download needed.");
  fireEvent.click(card("Best, any language"));
  expect(useAppStore.getState().modelId).toBe("large-v3-turbo");
  const before = card("Best, any language");
  let finish: () => void = () => {};
  fake.answers.downloadModel = () => new Promise<null>((ok) => (finish = () => ok(null)));
  fake.answers.listModels = () => models(["base.en", "large-v3-turbo"]);
  await flush();
  button("Download now").focus();
  fireEvent.click(button("Download now"));
  await flush();
  expect(useAppStore.getState().stageProgress).toEqual({ audio: 1, model: 0 });
  const progress = document.activeElement!;
  expect(progress.textContent).toBe("Downloading Large v3 Turbo (best, multilingual) 0%");
  act(() => useAppStore.getState().modelProgress({ id: "large-v3-turbo", downloaded: 406, total: 1624 }));
  expect(screen.getByTestId("speech-status").textContent).toContain(
    "Downloading Large v3 Turbo (best, multilingual) 25%",
  );
  fireEvent.click(card("Fast"));
  expect(useAppStore.getState().modelId).toBe("large-v3-turbo");
  finish();
  await flush();
  expect(fake.of("downloadModel")).toEqual([["large-v3-turbo"]]);
  expect(screen.getByTestId("speech-status").textContent).toBe("✓ Ready. No download needed.");
  expect(document.activeElement).toBe(button("Continue"));
  expect(screen.getByRole("status").textContent).toBe("Ready. No download needed.");
  expect(card("Best, any language").querySelector(".card-corner")?.textContent).toBe("Downloaded");
  // A new element, which the screen reader reads by its new name.
  expect(card("Best, any language")).not.toBe(before);
});

test("Speech cards: named by their names first, one Tab stop, the arrows move the choice but not during a download", async () => {
  start();
  await next();
  const group = screen.getByRole("radiogroup", { name: "How should it listen?" });
  const cards = within(group).getAllByRole("radio");
  expect(
    [/^Fast/, /^Accurate/, /^Best, any language/].map((name) => within(group).getByRole("radio", { name })),
  ).toEqual(cards);
  const state = () => cards.map((c) => `${c.getAttribute("aria-checked")}/${c.tabIndex}`);
  expect(state()).toEqual(["true/0", "false/-1", "false/-1"]);
  cards[0].focus();
  fireEvent.keyDown(cards[0], { key: "ArrowDown" });
  expect([useAppStore.getState().modelId, state()]).toEqual(["small.en", ["false/-1", "true/0", "false/-1"]]);
  expect(document.activeElement).toBe(cards[1]);
  fake.answers.downloadModel = () => new Promise<null>(() => {});
  fireEvent.click(button("Download now"));
  await flush();
  fireEvent.keyDown(cards[1], { key: "ArrowDown" });
  expect(useAppStore.getState().modelId).toBe("small.en");
});

test("a failed download shows its text, said at once, and Download now again with the focus on it", async () => {
  start(null, []);
  await next();
  let fail: (e: string) => void = () => {};
  fake.answers.downloadModel = () => new Promise((_ok, no) => (fail = no));
  button("Download now").focus();
  fireEvent.click(button("Download now"));
  await flush();
  expect(document.activeElement?.textContent).toBe("Downloading Base (English, fast) 0%");
  fail("model download failed: HTTP 404 Not Found");
  await flush();
  expect(screen.getByText("model download failed: HTTP 404 Not Found", { selector: "p" }).className).toBe("error-text");
  expect(screen.getByRole("alert").textContent).toBe("model download failed: HTTP 404 Not Found");
  expect(document.activeElement).toBe(button("Download now"));
});

test.each([
  [null, "Built-in"],
  ["ollama", "Built-in"],
  ["deepseek", "My AI account"],
] as const)("saved provider %s: the clip finder starts on %s", async (saved, checked) => {
  start(saved);
  await next();
  await next();
  expect(
    screen
      .getAllByRole("radio")
      .filter((r) => r.getAttribute("aria-checked") === "true")
      .map((r) => r.querySelector(".card-title")?.textContent),
  ).toEqual([checked]);
  expect(screen.queryByLabelText("AI provider") !== null).toBe(checked === "My AI account");
});

test("the account form offers the providers the list says take a key, the saved one chosen even when the list answers late", async () => {
  start("deepseek");
  useAiStore.setState({ providers: [] });
  await next();
  await next();
  const form = () => screen.getByLabelText("AI provider") as HTMLSelectElement;
  expect(form().options.length).toBe(0);
  const keyless = { ...provider("openai_compatible", "OpenAI-compatible"), needs_key: false };
  act(() => useAiStore.setState({ providers: [...PROVIDERS, keyless] }));
  expect([form().value, [...form().options].map((o) => o.text)]).toEqual([
    "deepseek",
    ["Anthropic", "OpenAI", "Google Gemini", "DeepSeek"],
  ]);
});

test("Built-in saves no provider; My AI account only shows the form", async () => {
  start("deepseek");
  await next();
  await next();
  const form = screen.getByLabelText("AI provider") as HTMLSelectElement;
  expect([form.value, [...form.options].map((o) => o.text)]).toEqual([
    "deepseek",
    ["Anthropic", "OpenAI", "Google Gemini", "DeepSeek"],
  ]);
  expect((screen.getByLabelText("API key") as HTMLInputElement).placeholder).toBe(
    "Key saved. Paste a new one to replace it",
  );
  fireEvent.change(form, { target: { value: "openai" } });
  expect((screen.getByLabelText("API key") as HTMLInputElement).placeholder).toBe("Paste your API key");
  fireEvent.click(card("Built-in"));
  await flush();
  expect(fake.of("saveAiSettings").map((c) => (c[0] as { provider: unknown }).provider)).toEqual([null]);
  fireEvent.click(card("My AI account"));
  await flush();
  expect(fake.of("saveAiSettings").length).toBe(1);
});

test("Save and test: key, test with the current target, provider saved, field cleared; a failure is red; both are said; the focus waits on the line under the form, then comes back to the button or moves on", async () => {
  start();
  useAiStore.setState({ settings: { ...defaultAiSettings(), models: { gemini: "gemini-x" } } });
  await next();
  await next();
  fireEvent.click(card("My AI account"));
  expect(
    screen.getByText("Stored in the system keyring, never in a file. You can skip this and add it later in Settings."),
  ).toBeTruthy();
  fireEvent.change(screen.getByLabelText("AI provider"), { target: { value: "gemini" } });
  const key = screen.getByLabelText("API key") as HTMLInputElement;
  expect(button("Save and test").disabled).toBe(true);
  fake.answers.setApiKey = () => null;
  fake.answers.aiProviders = () => PROVIDERS;
  let reject: (e: string) => void = () => {};
  fake.answers.testProvider = () => new Promise((_ok, no) => (reject = no));
  fireEvent.change(key, { target: { value: "AIza-1" } });
  button("Save and test").focus();
  fireEvent.click(button("Save and test"));
  await flush();
  expect(button("Save and test").disabled).toBe(true);
  expect(document.activeElement?.textContent).toBe("Testing your key with Google Gemini…");
  reject("Google Gemini rejected the API key.");
  await flush();
  expect(document.activeElement).toBe(button("Save and test"));
  expect(screen.getByText("Google Gemini rejected the API key.", { selector: "p" }).className).toBe("error-text");
  expect(screen.getByRole("alert").textContent).toBe("Google Gemini rejected the API key.");
  expect([key.value, useAiStore.getState().settings.provider]).toEqual(["AIza-1", null]);

  fake.calls = [];
  fake.answers.testProvider = () => null;
  fireEvent.click(button("Save and test"));
  await flush();
  expect(document.activeElement).toBe(button("Start using Kettlebrim"));
  expect(fake.calls.map((c) => c[0])).toEqual(["setApiKey", "aiProviders", "testProvider", "saveAiSettings"]);
  expect(fake.of("testProvider")).toEqual([[{ provider: "gemini", model: "gemini-x", base_url: null }]]);
  expect(useAiStore.getState().settings.provider).toBe("gemini");
  expect(key.value).toBe("");
  expect(screen.getByText("Connected. Google Gemini will pick your clips.", { selector: "p" }).className).toBe(
    "ok-text",
  );
  expect(screen.getByRole("status").textContent).toBe("Connected. Google Gemini will pick your clips.");
});

test("each step says which it is as it comes in, and a download says its line as it starts and its percentage as it moves", async () => {
  const { useAnnouncements } = await import("../announce");
  const said: string[] = [];
  const stop = useAnnouncements.subscribe((now, was) => {
    if (now.polite && now.polite.id !== was.polite?.id) said.push(now.polite.text);
  });
  try {
    start();
    await next();
    await waitFor(() =>
      expect(said).toEqual(["Step 1 of 3. Welcome to Kettlebrim", "Step 2 of 3. How should it listen?"]),
    );
    fireEvent.click(card("Best, any language"));
    fake.answers.downloadModel = () => new Promise<null>(() => {});
    await flush();
    said.length = 0;
    fireEvent.click(button("Download now"));
    await flush();
    // [downloaded of 1624 MB, what is said]: the percentage once it has moved 10 points.
    const steps: [number, string | undefined][] = [
      [81, undefined],
      [162, "Downloading Large v3 Turbo (best, multilingual) 10%"],
      [200, undefined],
      [650, "Downloading Large v3 Turbo (best, multilingual) 40%"],
    ];
    expect(said).toEqual(["Downloading Large v3 Turbo (best, multilingual) 0%"]);
    for (const [downloaded, text] of steps) {
      const from = said.length;
      act(() => useAppStore.getState().modelProgress({ id: "large-v3-turbo", downloaded, total: 1624 }));
      expect(said.slice(from)).toEqual(text ? [text] : []);
    }
  } finally {
    stop();
  }
});
