// Each slice sets only the fields it declares: a change that spans slices goes through the
// owning slice's actions. The slices are composed here as the app composes them, each with a
// `set` that records the fields it writes, and every action runs with the commands answering
// and with them failing.
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { create, type StateCreator } from "zustand";
import { fake } from "../testFakeApi";
import type { CaptionFont, Clip, ModelEntry, OpenedProject } from "../types";
import type { AppStore } from "./appStore";

vi.mock("../api", async (original) => ({
  ...(await original<typeof import("../api")>()),
  api: (await import("../testFakeApi")).fakeApi,
}));

vi.mock("../shell", async (original) => ({
  ...(await original<typeof import("../shell")>()),
  notify: async () => {},
}));

const { exportSlice } = await import("./exportSlice");
const { fontsSlice } = await import("./fontsSlice");
const { importSlice } = await import("./importSlice");
const { interfaceSlice } = await import("./interfaceSlice");

const SLICES: Record<string, StateCreator<AppStore, [], [], object>> = {
  importSlice,
  exportSlice,
  fontsSlice,
  interfaceSlice,
};

function recordedStore() {
  const declared: Record<string, string[]> = {};
  const written: Record<string, Set<string>> = {};
  const store = create<AppStore>()((set, get, api) => {
    const parts = Object.entries(SLICES).map(([name, slice]) => {
      written[name] = new Set();
      const recording = ((part: Partial<AppStore> | ((s: AppStore) => Partial<AppStore>), replace?: boolean) => {
        const fields = typeof part === "function" ? part(get()) : part;
        for (const key of Object.keys(fields)) written[name].add(key);
        set(fields as AppStore, replace as true);
      }) as typeof set;
      const own = slice(recording, get, api);
      declared[name] = Object.keys(own);
      return own;
    });
    return Object.assign({}, ...parts) as AppStore;
  });
  return { store, declared, written };
}

const clip = (id: string): Clip => ({ id, start: 0, end: 30, title: "t", hook: "h", score: 50, reason: "" });
const project: OpenedProject = {
  project_id: "0123456789abcdef",
  title: "Talk",
  project_dir: "/d/projects/0123456789abcdef",
  input: "/v/talk.mp4",
  media: { duration: 150, width: 320, height: 240, fps: 30, video_codec: "h264", has_audio: true },
  language: "en",
  word_count: 100,
  clips: [clip("a"), clip("b")],
};
const model: ModelEntry = {
  id: "base.en",
  name: "Base",
  file: "ggml-base.en.bin",
  size_mb: 148,
  english_only: true,
  installed: false,
};
const font: CaptionFont = { family: "Kettle Sans", path: "/d/fonts/kettle.ttf" };

const answering = (cloud: boolean): Record<string, () => unknown> => ({
  environment: () => ({ captions_supported: true }),
  listModels: () => [model],
  captionStyles: () => [{ id: "bold-pop", name: "Bold pop" }],
  captionFonts: () => [font],
  appState: () => ({ onboarded: false }),
  listProjects: () => [{ id: "p" }],
  saveAppState: () => null,
  deleteProject: () => null,
  importUrl: () => ({ path: "/d/downloads/talk.mp4", title: "Talk" }),
  importSettings: () => ({ signin_browser: null, cloud_transcription: cloud }),
  cloudEstimate: () => ({ minutes: 2.5, usd: 0.015, has_key: true }),
  downloadModel: () => null,
  analyze: () => project,
  openProject: () => project,
  saveClips: () => null,
  renderClips: () => [{ clip_id: "a", output: "/d/a.mp4", encoder: "libx264" }],
  cancelJob: () => null,
  addCaptionFont: () => font,
  removeCaptionFont: () => null,
});

// Every action, in an order that gives each what it works on; arguments read from the state
// where they depend on it.
const TOUR: [keyof AppStore, (s: AppStore) => unknown[]][] = [
  ["init", () => []],
  ["loadProjects", () => []],
  ["finishOnboarding", () => []],
  ["setSection", () => ["library"]],
  ["setView", () => ["import"]],
  ["showProject", () => []],
  ["setCaptionsOpen", () => [true]],
  ["showToast", () => ["hello"]],
  ["setModel", () => ["base.en"]],
  ["modelsLoaded", () => [[model]]],
  ["downloadModel", () => []],
  ["modelProgress", () => [{ id: "base.en", downloaded: 1, total: 2 }]],
  ["startUrl", () => ["https://example.com/talk"]],
  ["start", () => ["/v/talk.mp4"]],
  ["openProject", () => ["0123456789abcdef"]],
  ["selectAll", () => [true]],
  ["toggle", () => ["b"]],
  ["pipelineProgress", (s) => [{ job: s.job, stage: "find_clips", progress: 0.5, clip_id: null }]],
  ["setAspect", () => ["square"]],
  ["setStyle", () => ["bold-pop"]],
  ["stylesLoaded", () => [[], false]],
  ["exportSelected", () => []],
  ["cancelExport", () => []],
  ["pipelineProgress", (s) => [{ job: s.job, stage: "render", progress: 0.5, clip_id: "a" }]],
  ["renderProgress", () => ["b", 0.5]],
  ["dropRender", () => ["b"]],
  ["clearRenders", () => []],
  ["applyClips", () => [[clip("a"), clip("b")]]],
  ["openEditor", () => ["a"]],
  ["saveClip", () => [clip("a")]],
  ["openEditor", () => ["b"]],
  ["closeEditor", () => []],
  ["loadFonts", () => []],
  ["setFont", () => [font.family]],
  ["addFont", () => [font.path]],
  ["removeFont", () => [font]],
  ["deleteProject", () => ["p"]],
  ["cancelImport", () => []],
  ["reset", () => []],
  ["followJob", () => ["job-1"]],
];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
});

afterEach(() => {
  vi.useRealTimers();
});

test("the tour runs every action of the store", () => {
  const { store } = recordedStore();
  const actions = Object.entries(store.getState()).flatMap(([key, v]) => (typeof v === "function" ? [key] : []));
  expect([...new Set(TOUR.map(([name]) => name))].sort()).toEqual(actions.sort());
});

test("no two slices declare the same field", () => {
  const { declared } = recordedStore();
  const all = Object.values(declared).flat();
  expect(all.filter((key, i) => all.indexOf(key) !== i)).toEqual([]);
});

test.each([
  ["the commands answering, the cloud question answered with the cloud", answering(true), "cloud"],
  ["the commands answering, the cloud question declined", answering(true), "cancel"],
  ["the commands answering, cloud transcription off", answering(false), "cloud"],
  ["every command failing", {}, "cloud"],
  ["every command failing but the opening of a project", { openProject: () => project }, "cloud"],
] as const)("with %s, each slice writes only its own fields", async (_name, answers, decision) => {
  fake.reset({ ...answers });
  const { store, declared, written } = recordedStore();
  store.subscribe((s) => s.cloudConfirm?.decide(decision));
  for (const [name, args] of TOUR) {
    const action = store.getState()[name] as (...a: unknown[]) => unknown;
    await Promise.resolve(action(...args(store.getState()))).catch(() => {});
  }
  await vi.runAllTimersAsync();
  const foreign = Object.fromEntries(
    Object.keys(SLICES).map((name) => [name, [...written[name]].filter((key) => !declared[name].includes(key))]),
  );
  expect(foreign).toEqual(Object.fromEntries(Object.keys(SLICES).map((name) => [name, []])));
  // The recording saw every slice write.
  for (const name of Object.keys(SLICES)) expect(written[name].size, name).toBeGreaterThan(0);
});
