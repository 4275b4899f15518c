import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { useAppStore } from "./appStore";

const initial = useAppStore.getState();

beforeEach(() => useAppStore.setState(initial, true));
afterEach(() => vi.useRealTimers());

describe("progress routing", () => {
  test("events of another job change nothing; render progress keeps the entry's output", () => {
    useAppStore.setState({ job: "job-a", renders: { c1: { progress: 0, output: "/x.mp4" } } });
    const s = useAppStore.getState();
    s.pipelineProgress({ job: "job-b", stage: "audio", progress: 0.5, clip_id: null });
    expect(useAppStore.getState().stage).toBeNull();
    s.pipelineProgress({ job: "job-a", stage: "transcribe", progress: 0.25, clip_id: null });
    s.pipelineProgress({ job: "job-a", stage: "render", progress: 0.75, clip_id: "c1" });
    const after = useAppStore.getState();
    expect(after.stage).toBe("transcribe");
    expect(after.stageProgress).toEqual({ transcribe: 0.25 });
    expect(after.renders.c1).toEqual({ progress: 0.75, output: "/x.mp4" });
  });

  test("model progress without a total is ignored", () => {
    const s = useAppStore.getState();
    s.modelProgress({ id: "base.en", downloaded: 10, total: null });
    expect(useAppStore.getState().stageProgress).toEqual({});
    s.modelProgress({ id: "base.en", downloaded: 25, total: 100 });
    expect(useAppStore.getState().stageProgress).toEqual({ model: 0.25 });
  });
});

test("a second toast replaces the first and stays a full five seconds", () => {
  vi.useFakeTimers();
  const { showToast } = useAppStore.getState();
  showToast("one");
  vi.advanceTimersByTime(4000);
  showToast("two");
  expect(useAppStore.getState().toast).toBe("two");
  vi.advanceTimersByTime(4000);
  expect(useAppStore.getState().toast).toBe("two");
  vi.advanceTimersByTime(1001);
  expect(useAppStore.getState().toast).toBeNull();
});

test("the caption font is kept in local storage and removed with the style's font", () => {
  useAppStore.getState().setFont("Inter");
  expect(localStorage.getItem("captionFont")).toBe("Inter");
  useAppStore.getState().setFont(null);
  expect(localStorage.getItem("captionFont")).toBeNull();
});
