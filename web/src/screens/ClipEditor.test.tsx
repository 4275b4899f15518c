import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import type { Clip, OpenedProject } from "../types";

// The command wrapper is faked; the store and the editor are real.
const fake = vi.hoisted(() => ({
  calls: [] as unknown[][],
  answers: {} as Record<string, (...args: unknown[]) => Promise<unknown>>,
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

const { useAppStore } = await import("../stores/appStore");
const { ClipEditor } = await import("./ClipEditor");
const { useAnnouncements } = await import("../announce");
const initial = useAppStore.getState();

const saved: Clip = { id: "clip-01", start: 20, end: 40, title: "The garage", hook: "h", score: 80, reason: "r" };
const analysis: OpenedProject = {
  project_id: "0123456789abcdef",
  title: "Talk",
  project_dir: "/d/projects/0123456789abcdef",
  input: "/v/talk.mp4",
  media: { duration: 150, width: 320, height: 240, fps: 10, video_codec: "h264", has_audio: true },
  language: "en",
  word_count: 300,
  clips: [saved, { ...saved, id: "clip-02", start: 60, end: 90 }],
};

const words = [
  { start: 19.2, end: 19.5, text: "So" },
  { start: 20.1, end: 20.4, text: "we" },
  { start: 21, end: 21.3, text: "started" },
];

const play = vi.fn(() => Promise.resolve());
const pause = vi.fn();

beforeEach(() => {
  useAppStore.setState(initial, true);
  useAppStore.setState({ analysis, view: "editor", editing: "clip-01", styleId: null });
  fake.calls = [];
  fake.answers = {
    transcriptWords: async () => words,
    previewSource: async () => "/v/talk.mp4",
    planForClip: () => new Promise(() => {}),
    saveClips: async () => null,
  };
  play.mockClear();
  pause.mockClear();
  HTMLMediaElement.prototype.play = play;
  HTMLMediaElement.prototype.pause = pause;
});

afterEach(cleanup);

const calls = (name: string) => fake.calls.filter((c) => c[0] === name);
const rangeText = () => document.querySelector(".range-text")!.textContent;
const saveButton = () => screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
const key = (k: string, target: Element = document.body) => fireEvent.keyDown(target, { key: k });

async function open() {
  render(<ClipEditor />);
  await screen.findByText("started");
}

test("opening asks for the words of the window around the clip, the source, and one plan", async () => {
  await open();
  expect(calls("transcriptWords")).toEqual([["transcriptWords", analysis.project_dir, 0, 85]]);
  expect(calls("previewSource")).toEqual([["previewSource", analysis.project_dir, analysis.input, false]]);
  await waitFor(() => expect(calls("planForClip")).toHaveLength(1));
  expect(calls("planForClip")[0]).toEqual([
    "planForClip",
    {
      projectDir: analysis.project_dir,
      input: analysis.input,
      clip: saved,
      aspect: "vertical",
      styleId: null,
      font: null,
    },
  ]);
  expect(screen.getByText("Loading preview")).toBeTruthy();
  expect(screen.getByText("0:20 – 0:40")).toBeTruthy();
  expect(screen.getByText("20s")).toBeTruthy();
  expect(screen.getByText("Fits Shorts, Reels and TikTok")).toBeTruthy();
  expect(screen.getByText("0:00 / 0:20")).toBeTruthy();
});

test("the brackets set start and end at the playhead, but not while typing the title", async () => {
  await open();
  key("]");
  expect(rangeText()).toBe("0:20 – 0:23");
  key("[");
  expect(rangeText()).toBe("0:20 – 0:23");
  const title = screen.getByRole("textbox", { name: "Clip title" });
  key("]", title);
  key("[", title);
  expect(rangeText()).toBe("0:20 – 0:23");
  // A word click moves the playhead: "[" there moves the start.
  fireEvent.pointerDown(screen.getByText("started"), { button: 0 });
  fireEvent.pointerUp(window);
  key("[");
  expect(rangeText()).toBe("0:20 – 0:23");
  fireEvent.pointerDown(screen.getByText("So"), { button: 0 });
  fireEvent.pointerUp(window);
  key("[");
  expect(rangeText()).toBe("0:19 – 0:23");
  // Each is said, to the tenth the sliders show.
  expect(useAnnouncements.getState().polite?.text).toBe("Clip start 0:19.2");
  key("]");
  expect(useAnnouncements.getState().polite?.text).toBe("Clip end 0:22.2");
});

test("Space plays unless a button has the focus, on a slider too; Escape closes without saving", async () => {
  await open();
  await waitFor(() => expect(document.querySelector("video")).not.toBeNull());
  const video = document.querySelector("video")!;
  Object.defineProperty(video, "paused", { value: true, configurable: true });
  Object.defineProperty(video, "readyState", { value: 4, configurable: true });
  key(" ", saveButton());
  expect(play).not.toHaveBeenCalled();
  key(" ", screen.getByRole("slider", { name: "Clip end" }));
  expect(play).toHaveBeenCalledTimes(1);
  const space = fireEvent.keyDown(document.body, { key: " " });
  expect(space).toBe(false); // the page does not scroll
  expect(play).toHaveBeenCalledTimes(2);
  key("Escape");
  expect([useAppStore.getState().view, useAppStore.getState().editing]).toEqual(["results", null]);
  expect(calls("saveClips")).toEqual([]);
});

test("Save waits for a change; surrounding spaces are none; it sends rounded times", async () => {
  await open();
  const title = screen.getByRole("textbox", { name: "Clip title" });
  expect(saveButton().disabled).toBe(true);
  fireEvent.change(title, { target: { value: "  The garage  " } });
  expect(saveButton().disabled).toBe(true);
  fireEvent.change(title, { target: { value: "" } });
  expect(saveButton().disabled).toBe(false);
  // A drag across words that do not start on hundredths.
  fireEvent.pointerDown(screen.getByText("So"), { button: 0 });
  fireEvent.pointerOver(screen.getByText("we"));
  fireEvent.pointerUp(window);
  await act(async () => fireEvent.click(saveButton()));
  expect(calls("saveClips")).toEqual([
    ["saveClips", analysis.project_dir, [{ ...saved, start: 19.2, end: 22.2 }, analysis.clips[1]]],
  ]);
  expect(useAppStore.getState().view).toBe("results");
});

test("a failed save toasts and keeps the editor with its edits", async () => {
  fake.answers.saveClips = async () => Promise.reject("clips.json: permission denied");
  await open();
  key("]");
  await act(async () => fireEvent.click(saveButton()));
  expect(useAppStore.getState().toast).toBe("clips.json: permission denied");
  expect(useAppStore.getState().view).toBe("editor");
  expect(rangeText()).toBe("0:20 – 0:23");
  expect(saveButton().disabled).toBe(false);
});

test("a failed word list toasts and leaves the spinner", async () => {
  fake.answers.transcriptWords = async () => Promise.reject("project has no transcript; analyze it first");
  render(<ClipEditor />);
  await waitFor(() => expect(useAppStore.getState().toast).toBe("project has no transcript; analyze it first"));
  expect(document.querySelector(".transcript-range .spinner")).not.toBeNull();
});

test("Play before the first frame is in waits for it", async () => {
  await open();
  await waitFor(() => expect(document.querySelector("video")).not.toBeNull());
  const video = document.querySelector("video")!;
  Object.defineProperty(video, "paused", { value: true, configurable: true });
  fireEvent.click(screen.getByRole("button", { name: "Play" }));
  expect(play).not.toHaveBeenCalled();
  fireEvent(video, new Event("loadeddata"));
  expect(play).toHaveBeenCalledTimes(1);
});
