import { beforeEach, expect, test, vi } from "vitest";
import type { AnalyzeArgs } from "../api";
import type { Clip, OpenedProject } from "../types";

// The command wrapper and the notifications are faked; the store is real.
const fake = vi.hoisted(() => ({
  calls: [] as unknown[][],
  answers: {} as Record<string, (...args: unknown[]) => Promise<unknown>>,
  notes: [] as [string, string][],
}));

vi.mock("../api", async (original) => {
  const real = await original<typeof import("../api")>();
  const api = new Proxy(
    {},
    {
      get:
        (_t, name: string) =>
        (...args: unknown[]) => {
          fake.calls.push([name, ...args]);
          const answer = fake.answers[name];
          return answer ? answer(...args) : Promise.reject(`unexpected command ${name}`);
        },
    },
  );
  return { ...real, api };
});

vi.mock("../shell", async (original) => ({
  ...(await original<typeof import("../shell")>()),
  notify: async (title: string, body: string) => void fake.notes.push([title, body]),
}));

const { useAppStore } = await import("./appStore");
const initial = useAppStore.getState();

const clips = (n: number): Clip[] =>
  Array.from({ length: n }, (_, i) => ({
    id: `clip-${String(i + 1).padStart(2, "0")}`,
    start: i,
    end: i + 30,
    title: "t",
    hook: "h",
    score: 50,
    reason: "",
  }));

const opened = (n: number, title = "Talk"): OpenedProject => ({
  project_id: "0123456789abcdef",
  title,
  project_dir: "/d/projects/0123456789abcdef",
  input: "/v/talk.mp4",
  media: { duration: 150, width: 320, height: 240, fps: 30, video_codec: "h264", has_audio: true },
  language: "en",
  word_count: 100,
  clips: clips(n),
});

const model = (installed: boolean) => ({
  id: "base.en",
  name: "Base",
  file: "ggml-base.en.bin",
  size_mb: 148,
  english_only: true,
  installed,
});

beforeEach(() => {
  useAppStore.setState(initial, true);
  fake.calls = [];
  fake.notes = [];
  fake.answers = {
    importSettings: async () => ({ signin_browser: null, cloud_transcription: false }),
    downloadModel: async () => null,
    listModels: async () => [model(true)],
    analyze: async () => opened(12),
  };
});

const names = () => fake.calls.map((c) => c[0]);

test("an analysis without the model downloads it first, then analyses and selects the first five", async () => {
  useAppStore.setState({ models: [model(false)] });
  await useAppStore.getState().start("/v/talk.mp4");
  expect(names()).toEqual(["importSettings", "downloadModel", "listModels", "analyze"]);
  const job = useAppStore.getState().job!;
  expect(fake.calls[3]).toEqual([
    "analyze",
    { job, input: "/v/talk.mp4", model: "base.en", language: null, title: null, sourceUrl: null, cloud: false },
  ]);
  const s = useAppStore.getState();
  expect([s.view, s.models[0].installed, s.stageProgress]).toEqual(["results", true, { model: 0, find_clips: 1 }]);
  expect([...s.selected]).toEqual(["clip-01", "clip-02", "clip-03", "clip-04", "clip-05"]);
  expect(fake.notes).toEqual([["Clips are ready", "12 clips found in Talk."]]);
});

test("three clips are all selected; an installed model is not downloaded", async () => {
  useAppStore.setState({ models: [model(true)] });
  fake.answers.analyze = async () => opened(3);
  await useAppStore.getState().start("/v/talk.mp4");
  expect(names()).toEqual(["importSettings", "analyze"]);
  expect([...useAppStore.getState().selected]).toEqual(["clip-01", "clip-02", "clip-03"]);
});

test.each([
  [1, "1 clip found in Talk."],
  [0, "0 clips found in Talk."],
])("an analysis answering %j clips notifies %j", async (n, body) => {
  fake.answers.analyze = async () => opened(n);
  await useAppStore.getState().start("/v/talk.mp4");
  expect(fake.notes).toEqual([["Clips are ready", body]]);
});

test("a failed analysis reloads the models, so a model found damaged is downloaded before the next one", async () => {
  const damaged = 'The speech model "base.en" is damaged. Start the analysis again to download it again.';
  useAppStore.setState({ models: [model(true)] });
  fake.answers.analyze = async () => Promise.reject(damaged);
  fake.answers.listModels = async () => [model(false)];
  await useAppStore.getState().start("/v/talk.mp4");
  expect([useAppStore.getState().view, useAppStore.getState().toast]).toEqual(["import", damaged]);
  await vi.waitFor(() => expect(useAppStore.getState().models[0].installed).toBe(false));
  fake.calls = [];
  fake.answers.analyze = async () => opened(12);
  await useAppStore.getState().start("/v/talk.mp4");
  expect(names()).toEqual(["importSettings", "downloadModel", "listModels", "analyze"]);
});

test("a link import continues under its job with its title, link and download row", async () => {
  useAppStore.setState({ models: [model(true)] });
  fake.answers.importUrl = async () => ({ path: "/d/downloads/talk.mp4", title: "Imported talk" });
  await useAppStore.getState().startUrl("https://example.com/talk");
  const job = fake.calls[0][1];
  expect(names()).toEqual(["importUrl", "importSettings", "analyze"]);
  expect(fake.calls[2]).toEqual([
    "analyze",
    {
      job,
      input: "/d/downloads/talk.mp4",
      model: "base.en",
      language: null,
      title: "Imported talk",
      sourceUrl: "https://example.com/talk",
      cloud: false,
    },
  ]);
  expect(useAppStore.getState().stageProgress).toEqual({ download: 1, find_clips: 1 });
});

test.each([
  ["render cancelled", null],
  ["ERROR: Unsupported URL", "ERROR: Unsupported URL"],
])("a link import failing with %j toasts %j and returns Home", async (text, toast) => {
  fake.answers.importUrl = async () => Promise.reject(text);
  await useAppStore.getState().startUrl("https://example.com/talk");
  expect([useAppStore.getState().view, useAppStore.getState().toast]).toEqual(["import", toast]);
});

test("with cloud transcription on, the question decides: cancel returns Home silently, cloud skips the model", async () => {
  useAppStore.setState({ models: [model(false)] });
  fake.answers.importSettings = async () => ({ signin_browser: null, cloud_transcription: true });
  fake.answers.cloudEstimate = async () => ({ minutes: 2.5, usd: 0.015, has_key: true });
  const answerWith = async (decision: "cancel" | "cloud") => {
    const run = useAppStore.getState().start("/v/talk.mp4");
    await vi.waitFor(() => expect(useAppStore.getState().cloudConfirm).not.toBeNull());
    expect(useAppStore.getState().cloudConfirm).toMatchObject({ minutes: 2.5, usd: 0.015, has_key: true });
    useAppStore.getState().cloudConfirm!.decide(decision);
    await run;
    expect(useAppStore.getState().cloudConfirm).toBeNull();
  };
  await answerWith("cancel");
  expect([useAppStore.getState().view, useAppStore.getState().toast, names().includes("analyze")]).toEqual([
    "import",
    null,
    false,
  ]);
  fake.calls = [];
  await answerWith("cloud");
  expect(names()).toEqual(["importSettings", "cloudEstimate", "analyze"]);
  expect((fake.calls[2][1] as AnalyzeArgs).cloud).toBe(true);
});

test("a late analysis answer after a project was opened changes nothing", async () => {
  useAppStore.setState({ models: [model(true)] });
  let finishAnalysis!: (a: OpenedProject) => void;
  fake.answers.analyze = () => new Promise((ok) => (finishAnalysis = ok as (a: OpenedProject) => void));
  fake.answers.openProject = async () => opened(2, "From the library");
  const analysis = useAppStore.getState().start("/v/other.mp4");
  await vi.waitFor(() => expect(names()).toContain("analyze"));
  await useAppStore.getState().openProject("0123456789abcdef");
  const afterOpen = useAppStore.getState();
  expect([afterOpen.view, afterOpen.analysis?.title, afterOpen.job]).toEqual([
    "results",
    "From the library",
    fake.calls.at(-1)![1],
  ]);
  finishAnalysis(opened(12, "Late"));
  await analysis;
  const s = useAppStore.getState();
  expect([s.analysis?.title, s.selected.size, s.toast, fake.notes]).toEqual(["From the library", 2, null, []]);
});

test("removing a project drops its tile at once; a failure toasts and reloads", async () => {
  const p = (id: string) => ({ id }) as never;
  useAppStore.setState({ projects: [p("a"), p("b")] });
  fake.answers.deleteProject = async () => Promise.reject("busy");
  fake.answers.listProjects = async () => [p("a"), p("b")];
  const removal = useAppStore.getState().deleteProject("a");
  expect(useAppStore.getState().projects).toEqual([p("b")]);
  await removal;
  expect([useAppStore.getState().toast, useAppStore.getState().projects.length]).toEqual(["busy", 2]);
});

test("a reload answering the same recent projects keeps the list, so the Library does not fetch again", async () => {
  const p = (id: string, updated_at = 1) => ({ id, updated_at }) as never;
  let answer = [p("a"), p("b")];
  fake.answers.listProjects = async () => answer;
  await useAppStore.getState().loadProjects();
  const first = useAppStore.getState().projects;
  await useAppStore.getState().loadProjects();
  expect(useAppStore.getState().projects).toBe(first);
  answer = [p("a", 2), p("b")];
  await useAppStore.getState().loadProjects();
  expect(useAppStore.getState().projects).not.toBe(first);
});
