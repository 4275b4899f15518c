import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { LazyMotion, domAnimation } from "motion/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import type { AiEstimate } from "../ai";
import { fake } from "../testFakeApi";
import type { Clip, OpenedProject, ProviderInfo } from "../types";

vi.mock("../api", async (original) => ({
  ...(await original<typeof import("../api")>()),
  api: (await import("../testFakeApi")).fakeApi,
}));

const { useAiStore, defaultAiSettings } = await import("../stores/aiStore");
const { useAppStore } = await import("../stores/appStore");
const { FindWithAiSheet } = await import("./FindWithAiSheet");
const { LiveRegions } = await import("./LiveRegions");
const initialAi = useAiStore.getState();
const initialApp = useAppStore.getState();

const info = (id: "ollama" | "anthropic", has_key = false): ProviderInfo =>
  id === "ollama"
    ? {
        id,
        name: "Ollama (local)",
        needs_key: false,
        has_key,
        default_model: "qwen3:8b",
        default_base_url: "http://127.0.0.1:11434",
        models: [],
        description: "Runs here.",
        key_placeholder: "",
      }
    : {
        id,
        name: "Anthropic",
        needs_key: true,
        has_key,
        default_model: "claude-a",
        default_base_url: null,
        models: [],
        description: "Claude models.",
        key_placeholder: "sk-ant-…",
      };

const clip = (n: number): Clip => ({
  id: `clip-0${n}`,
  start: n * 10,
  end: n * 10 + 30,
  title: `T${n}`,
  hook: "h",
  score: 90 - n,
  reason: "",
});
const analysis = (clips: Clip[]): OpenedProject => ({
  project_id: "p",
  title: "Talk",
  project_dir: "/d/projects/p",
  input: "/v/talk.mp4",
  media: { duration: 150, width: 320, height: 240, fps: 10, video_codec: "h264", has_audio: true },
  language: "en",
  word_count: 300,
  clips,
});

const estimate = (part: Partial<AiEstimate> = {}): AiEstimate => ({
  provider: "ollama",
  model: "qwen3:8b",
  input_tokens: 900,
  output_tokens_low: 1700,
  output_tokens_high: 10400,
  usd_low: 0,
  usd_high: 0,
  free: true,
  prices_as_of: "2026-11-01",
  cached: false,
  ...part,
});

const flush = () => act(async () => {});
const wait = async (ms: number) => {
  act(() => vi.advanceTimersByTime(ms));
  await flush();
};
const focusField = () => screen.getByLabelText("What should the clips focus on? (optional)") as HTMLTextAreaElement;
const findButton = () => screen.getByRole("button", { name: /Find Clips|Finding/ }) as HTMLButtonElement;
const type = (text: string) => fireEvent.change(focusField(), { target: { value: text } });

function open(provider: ProviderInfo, customPrompt = "") {
  act(() => {
    useAiStore.setState({
      providers: [provider],
      settings: { ...defaultAiSettings(), provider: provider.id, custom_prompt: customPrompt },
    });
    useAiStore.getState().setFindOpen(true);
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  useAiStore.setState(initialAi, true);
  useAppStore.setState({ ...initialApp, analysis: analysis([clip(1), clip(2), clip(3)]) }, true);
  fake.reset({ estimateAi: () => estimate(), saveAiSettings: () => null });
  render(
    <LazyMotion features={domAnimation} strict>
      <FindWithAiSheet />
      <LiveRegions />
    </LazyMotion>,
  );
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

test("a burst of keystrokes sends one estimate, 300 ms after the last", async () => {
  open(info("ollama"));
  for (const text of ["f", "fu", "fun"]) {
    type(text);
    await wait(100);
  }
  await wait(199);
  expect(fake.of("estimateAi")).toEqual([]);
  await wait(1);
  expect(fake.of("estimateAi")).toEqual([
    ["/d/projects/p", { provider: "ollama", model: "qwen3:8b", base_url: "http://127.0.0.1:11434" }, "fun"],
  ]);
});

test("ollama: free, runs here, nothing leaves; Find Clips waits for the first estimate", async () => {
  open(info("ollama"));
  expect(findButton().disabled).toBe(true);
  await wait(300);
  const sheet = screen.getByRole("dialog", { name: "Find clips with AI" });
  expect(screen.getByTestId("estimate-value").textContent).toBe("Free");
  expect(screen.getByTestId("estimate-note").textContent).toBe("Runs on this computer.");
  expect(sheet.textContent).toContain("Nothing leaves this computer.");
  expect(sheet.textContent).toContain("qwen3:8b · Ollama (local) Change");
  expect(findButton().disabled).toBe(false);
});

test("the shown estimate stays until a new one; a failed estimate is the red line and Find Clips stays usable", async () => {
  open(info("ollama"));
  await wait(300);
  fake.answers.estimateAi = () => Promise.reject("This project has no transcript yet.");
  type("x");
  await wait(300);
  expect(screen.getByTestId("estimate-value").textContent).toBe("Free");
  expect(screen.getByText("This project has no transcript yet.", { selector: ".error-text" })).toBeTruthy();
  expect(within(screen.getByRole("dialog")).getByRole("alert").textContent).toBe("This project has no transcript yet.");
  expect(findButton().disabled).toBe(false);
  fake.answers.estimateAi = () => estimate({ cached: true });
  type("xy");
  // The next change clears the red line at once; the estimate follows after the delay.
  expect(screen.queryByText("This project has no transcript yet.", { selector: ".error-text" })).toBeNull();
  await wait(300);
  expect(screen.getByTestId("estimate-value").textContent).toBe("No charge");
});

test("spaces only: estimated and searched as no focus, saved as typed; success applies the clips and toasts", async () => {
  open(info("ollama"));
  type("   ");
  await wait(300);
  expect(fake.of("estimateAi").at(-1)?.[2]).toBeNull();
  const found = [clip(4), clip(5)];
  fake.answers.findClipsWithAi = () => ({
    clips: found,
    provider: "ollama",
    model: "qwen3:8b",
    input_tokens: 1,
    output_tokens: 1,
    cost_usd: null,
    cached: false,
  });
  fireEvent.click(findButton());
  await flush();
  expect(fake.calls.map((c) => c[0]).slice(-2)).toEqual(["saveAiSettings", "findClipsWithAi"]);
  expect((fake.of("saveAiSettings")[0][0] as { custom_prompt: string }).custom_prompt).toBe("   ");
  expect(fake.of("findClipsWithAi")[0][2]).toBeNull();
  const app = useAppStore.getState();
  expect([app.analysis?.clips, [...app.selected], app.toast]).toEqual([
    found,
    ["clip-04", "clip-05"],
    "Found 2 clips with qwen3:8b · cost unknown",
  ]);
  expect(useAiStore.getState().findOpen).toBe(false);
});

test("an unchanged focus is not saved again", async () => {
  open(info("ollama"), "strong opinions");
  expect(focusField().value).toBe("strong opinions");
  await wait(300);
  fake.answers.findClipsWithAi = () => ({
    clips: [clip(1)],
    provider: "ollama",
    model: "qwen3:8b",
    input_tokens: 1,
    output_tokens: 1,
    cost_usd: null,
    cached: true,
  });
  fireEvent.click(findButton());
  await flush();
  expect(fake.of("saveAiSettings")).toEqual([]);
  expect(useAppStore.getState().toast).toBe("Found 1 clips with qwen3:8b · no new charge");
});

test("while running the sheet cannot close and holds the focus on its status line; a failure is the red line, said, and the sheet stays; the focus comes back to Find Clips unless the user moved it", async () => {
  open(info("ollama"));
  await wait(300);
  let fail: (e: string) => void = () => {};
  fake.answers.findClipsWithAi = () => new Promise((_ok, no) => (fail = no));
  findButton().focus();
  fireEvent.click(findButton());
  await flush();
  expect(findButton().textContent).toBe(" Finding…");
  expect(focusField().disabled).toBe(true);
  const sheet = screen.getByRole("dialog", { name: "Find clips with AI" });
  expect(document.activeElement?.textContent).toBe("Finding clips with qwen3:8b…");
  expect(sheet.contains(document.activeElement)).toBe(true);
  // Tab goes round the one control left enabled, inside the sheet.
  fireEvent.keyDown(document.activeElement!, { key: "Tab" });
  expect(document.activeElement).toBe(screen.getByRole("button", { name: "Change AI provider and model" }));
  fireEvent.keyDown(document, { key: "Escape" });
  expect(useAiStore.getState().findOpen).toBe(true);
  fail("Ollama is not running at http://127.0.0.1:11434");
  await flush();
  expect(screen.getByText("Ollama is not running at http://127.0.0.1:11434", { selector: ".error-text" })).toBeTruthy();
  expect(within(sheet).getByRole("alert").textContent).toBe("Ollama is not running at http://127.0.0.1:11434");
  expect(document.activeElement).toBe(screen.getByRole("button", { name: "Change AI provider and model" }));
  expect([useAiStore.getState().running, useAiStore.getState().findOpen]).toEqual([false, true]);
  // Left on the status line, the focus goes back to the button when the search fails.
  findButton().focus();
  fireEvent.click(findButton());
  await flush();
  expect(document.activeElement?.textContent).toBe("Finding clips with qwen3:8b…");
  fail("Ollama is not running at http://127.0.0.1:11434");
  await flush();
  expect(document.activeElement).toBe(findButton());
  fireEvent.keyDown(document, { key: "Escape" });
  expect(useAiStore.getState().findOpen).toBe(false);
});

test("each opening starts afresh from the saved focus, also when reopened while fading out", async () => {
  open(info("ollama"), "tips");
  await wait(300);
  type("something else");
  act(() => useAiStore.getState().setFindOpen(false));
  await wait(500);
  act(() => useAiStore.getState().setFindOpen(true));
  expect(focusField().value).toBe("tips");
  await wait(300);
  act(() => useAiStore.getState().setFindOpen(false));
  act(() => useAiStore.getState().setFindOpen(true));
  expect(screen.queryByTestId("estimate-value")).toBeNull();
  await wait(300);
  // Nothing is estimated for the text typed into the closing sheet.
  expect(fake.of("estimateAi").map((c) => c[2])).toEqual(["tips", "tips", "tips"]);
});

test("a cloud provider without a key: the red line, Find Clips disabled, the privacy line names it", async () => {
  fake.answers.estimateAi = () => estimate({ provider: "anthropic", free: false, usd_low: 0.01, usd_high: 0.05 });
  open(info("anthropic"));
  await wait(300);
  expect(screen.getByText("Add your Anthropic API key in Settings first.")).toBeTruthy();
  expect(
    screen.getByText("Only the transcript text is sent to Anthropic. Your video stays on this computer."),
  ).toBeTruthy();
  expect(findButton().disabled).toBe(true);
  fireEvent.click(screen.getByRole("button", { name: "Change AI provider and model" }));
  expect([useAiStore.getState().findOpen, useAiStore.getState().settingsOpen]).toEqual([false, true]);
});

test("no sheet while the chosen provider is not listed", () => {
  act(() => {
    useAiStore.setState({ providers: [], settings: { ...defaultAiSettings(), provider: "ollama" } });
    useAiStore.getState().setFindOpen(true);
  });
  expect(screen.queryByRole("dialog")).toBeNull();
});

test("the focus box counts characters near the limit; past it nothing is estimated, saved or searched", async () => {
  open(info("ollama"));
  await wait(300);
  const count = () => document.getElementById("find-focus-count");
  // Characters, not UTF-16 units: each emoji is one.
  type("😀".repeat(89_999));
  expect(count()).toBeNull();
  type("😀".repeat(100_000));
  await wait(300);
  expect(count()?.textContent).toBe(`${(100_000).toLocaleString()} of ${(100_000).toLocaleString()} characters`);
  expect(focusField().getAttribute("aria-describedby")).toBe("find-focus-count");
  expect(focusField().getAttribute("aria-invalid")).toBe("false");
  expect(findButton().disabled).toBe(false);
  const estimated = fake.of("estimateAi").length;
  type("😀".repeat(100_000) + "x");
  await wait(300);
  expect(count()?.textContent).toBe(
    `${(100_001).toLocaleString()} of ${(100_000).toLocaleString()} characters: shorten the focus to find clips.`,
  );
  expect(count()?.className).toBe("error-text");
  expect(focusField().getAttribute("aria-invalid")).toBe("true");
  expect(findButton().disabled).toBe(true);
  fireEvent.click(findButton());
  await flush();
  expect(fake.of("estimateAi").length).toBe(estimated);
  expect([fake.of("saveAiSettings"), fake.of("findClipsWithAi")]).toEqual([[], []]);
});
