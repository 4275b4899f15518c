import { beforeEach, expect, test, vi } from "vitest";
import type { Clip, OpenedProject } from "../types";

const fake = vi.hoisted(() => ({
  calls: [] as unknown[][],
  saveClips: (() => Promise.resolve(null)) as (...args: unknown[]) => Promise<unknown>,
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
          return name === "saveClips" ? fake.saveClips(...args) : Promise.reject(`unexpected command ${name}`);
        },
    },
  );
  return { ...real, api };
});

const { useAppStore } = await import("./appStore");
const initial = useAppStore.getState();

const clip = (n: number, start: number, end: number): Clip => ({
  id: `clip-0${n}`,
  start,
  end,
  title: `Clip ${n}`,
  hook: "h",
  score: 80,
  reason: "r",
});

const analysis: OpenedProject = {
  project_id: "0123456789abcdef",
  title: "Talk",
  project_dir: "/d/projects/0123456789abcdef",
  input: "/v/talk.mp4",
  media: { duration: 150, width: 320, height: 240, fps: 10, video_codec: "h264", has_audio: true },
  language: "en",
  word_count: 300,
  clips: [clip(1, 20, 40), clip(2, 60, 90)],
};

beforeEach(() => {
  useAppStore.setState(initial, true);
  useAppStore.setState({
    analysis,
    view: "editor",
    editing: "clip-02",
    renders: {
      "clip-01": { progress: 1, output: "/o/clip-01.mp4" },
      "clip-02": { progress: 1, output: "/o/clip-02.mp4" },
    },
  });
  fake.calls = [];
  fake.saveClips = () => Promise.resolve(null);
});

test("a saved clip replaces its entry in the whole list, loses its export and returns to the results", async () => {
  const edited = { ...clip(2, 61.5, 95.25), title: "New" };
  expect(await useAppStore.getState().saveClip(edited)).toBe(true);
  expect(fake.calls).toEqual([["saveClips", analysis.project_dir, [clip(1, 20, 40), edited]]]);
  const s = useAppStore.getState();
  expect(s.analysis!.clips).toEqual([clip(1, 20, 40), edited]);
  expect(s.renders).toEqual({ "clip-01": { progress: 1, output: "/o/clip-01.mp4" } });
  expect([s.view, s.editing]).toEqual(["results", null]);
});

test("a failed save toasts and leaves the editor and the list as they were", async () => {
  fake.saveClips = () => Promise.reject('clip "New" is shorter than a second');
  expect(await useAppStore.getState().saveClip(clip(2, 61, 62))).toBe(false);
  const s = useAppStore.getState();
  expect(s.toast).toBe('clip "New" is shorter than a second');
  expect([s.view, s.editing, s.analysis]).toEqual(["editor", "clip-02", analysis]);
  expect(Object.keys(s.renders)).toEqual(["clip-01", "clip-02"]);
});

test("a save answered after another project opened changes nothing", async () => {
  let answer!: () => void;
  fake.saveClips = () => new Promise((r) => (answer = () => r(null)));
  const saving = useAppStore.getState().saveClip(clip(2, 61, 70));
  const other = { ...analysis, project_dir: "/d/projects/fedcba9876543210" };
  useAppStore.setState({ analysis: other, view: "results", editing: null });
  answer();
  expect(await saving).toBe(false);
  expect(useAppStore.getState().analysis).toBe(other);
});
