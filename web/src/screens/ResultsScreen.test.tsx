import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { useAiStore } from "../stores/aiStore";
import { useAppStore, type AppStore } from "../stores/appStore";
import type { CaptionStyle, Clip, OpenedProject } from "../types";
import { ResultsScreen } from "./ResultsScreen";

const fake = vi.hoisted(() => ({ reveals: [] as string[] }));
vi.mock("../shell", async (original) => {
  const real = await original<typeof import("../shell")>();
  return { ...real, shellApi: { ...real.shellApi, revealItem: async (p: string) => void fake.reveals.push(p) } };
});

const initial = useAppStore.getState();
const initialAi = useAiStore.getState();

const clip = (n: number, score: number, extra: Partial<Clip> = {}): Clip => ({
  id: `clip-0${n}`,
  start: 60 + n,
  end: 95.4 + n,
  title: `Title ${n}`,
  hook: `Hook ${n}`,
  score,
  reason: "",
  ...extra,
});

const CLIPS = [clip(1, 80), clip(2, 79), clip(3, 59)];

const project = (clips: Clip[] = CLIPS): OpenedProject => ({
  project_id: "0123456789abcdef",
  title: "",
  project_dir: "/d/projects/0123456789abcdef",
  input: "/v/My Talk.mp4",
  media: { duration: 3725, width: 320, height: 240, fps: 30, video_codec: "h264", has_audio: true },
  language: "en",
  word_count: 12345,
  clips,
});

const style = { id: "bold-pop", name: "Bold Pop" } as CaptionStyle;

beforeEach(() => {
  useAppStore.setState(initial, true);
  useAiStore.setState(initialAi, true);
  useAppStore.setState({
    analysis: project(),
    view: "results",
    styles: [style],
    env: { ffmpeg: "/usr/bin/ffmpeg", encoders: ["x264"], captions_supported: true, error: null },
  });
  fake.reveals = [];
  render(<ResultsScreen />);
});
afterEach(() => cleanup());

const set = (partial: Partial<AppStore>) => act(() => useAppStore.setState(partial));
const card = (id: string) => document.querySelector(`[data-clip="${id}"]`) as HTMLElement;
const exportButton = () => screen.getByRole("button", { name: /^Export/ });

test("the title falls back to the file name; the line gives the duration, the words and the clips", () => {
  expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("My Talk.mp4");
  expect(screen.getByText(`1:02:05 · ${(12345).toLocaleString()} words · 3 clips found`)).toBeTruthy();
});

test.each([
  [[], "Export Clips", true],
  [["clip-02"], "Export 1 Clip", false],
  [["clip-01", "clip-03"], "Export 2 Clips", false],
])("with %j selected the export button reads %j", (ids, label, disabled) => {
  set({ selected: new Set(ids) });
  expect(exportButton().textContent).toBe(label);
  expect((exportButton() as HTMLButtonElement).disabled).toBe(disabled);
});

test.each([
  ["clip-01", "green"],
  ["clip-02", "orange"],
  ["clip-03", "secondary"],
])("score colour of %s is %s", (id, tone) => {
  expect(card(id).querySelector(".clip-score")!.className).toBe(`clip-score ${tone}`);
});

test("Select All until every clip is chosen, then Deselect All; the link toggles the whole selection", () => {
  const link = () => screen.getByRole("button", { name: /^(Select|Deselect) All$/ });
  set({ selected: new Set(["clip-01", "clip-02"]) });
  expect(link().textContent).toBe("Select All");
  fireEvent.click(link());
  expect(useAppStore.getState().selected.size).toBe(3);
  expect(link().textContent).toBe("Deselect All");
  fireEvent.click(link());
  expect(useAppStore.getState().selected.size).toBe(0);
});

test.each([
  [0, "0:40 · 0 words · 0 clips found", "No speech was found in this video. Try another video."],
  [
    57,
    "0:40 · 57 words · 0 clips found",
    "None of the speech in this video made a clip. Try Find with AI, or try another video.",
  ],
])("no clips from %j words: the grid's place says why and what to do; no Select All", (words, line, why) => {
  set({ analysis: { ...project([]), word_count: words, media: { ...project().media!, duration: 40 } } });
  expect(screen.getByText(line)).toBeTruthy();
  expect(document.querySelector(".results-empty")?.textContent).toBe(why);
  expect(document.querySelector(".clip-grid")).toBeNull();
  expect(screen.queryByRole("button", { name: /^(Select|Deselect) All$/ })).toBeNull();
  expect((exportButton() as HTMLButtonElement).disabled).toBe(true);
});

test.each([
  [1, [clip(1, 80)], "1:02:05 · 1 word · 1 clip found"],
  [2, [clip(1, 80), clip(2, 79)], "1:02:05 · 2 words · 2 clips found"],
])("%j of each reads in the results line as %j", (_n, clips, line) => {
  set({ analysis: { ...project(clips), word_count: clips.length } });
  expect(screen.getByText(line)).toBeTruthy();
  expect(document.querySelector(".results-empty")).toBeNull();
});

test("a title too long for the bar is whole in its tooltip", () => {
  const title = "A very long talk title ".repeat(5).trim();
  set({ analysis: { ...project(), title } });
  expect(screen.getByRole("heading", { level: 1 }).getAttribute("title")).toBe(title);
});

test("a card shows its times, length and hook; clicking toggles it, Trim and preview opens the editor without toggling", () => {
  const c = card("clip-01");
  expect(c.textContent).toContain("1:01–1:36 · 35s");
  expect(c.textContent).toContain("“Hook 1”");
  fireEvent.click(c);
  expect(useAppStore.getState().selected.has("clip-01")).toBe(true);
  expect(within(c).getByRole("checkbox", { name: "Title 1" }).getAttribute("aria-checked")).toBe("true");
  fireEvent.click(within(c).getByRole("button", { name: "Trim and preview Title 1" }));
  expect([useAppStore.getState().view, useAppStore.getState().editing]).toEqual(["editor", "clip-01"]);
  expect(useAppStore.getState().selected.has("clip-01")).toBe(true);
});

test("each card's checkbox is named by its title and described by its score and times; each Trim and preview names its clip", () => {
  // The score shows only its number: its description says what the number is.
  const cards = [
    ["Title 1", "Score 80 1:01–1:36 · 35s"],
    ["Title 2", "Score 79 1:02–1:37 · 35s"],
    ["Title 3", "Score 59 1:03–1:38 · 35s"],
  ];
  for (const [name, description] of cards) {
    expect(screen.getByRole("checkbox", { name, description })).toBeTruthy();
    expect(screen.getByRole("button", { name: `Trim and preview ${name}` }).textContent).toBe("Trim and preview");
  }
});

test("a card's checkbox, named by its title, is a Tab stop that Space and Enter toggle as a click does", () => {
  const c = card("clip-02");
  const box = within(c).getByRole("checkbox", { name: "Title 2" });
  const chosen = () => [useAppStore.getState().selected.has("clip-02"), box.getAttribute("aria-checked")];
  expect(box.tabIndex).toBe(0);
  expect(chosen()).toEqual([false, "false"]);
  const steps: [string, [boolean, string]][] = [
    [" ", [true, "true"]],
    ["Enter", [false, "false"]],
    ["a", [false, "false"]],
  ];
  for (const [key, after] of steps) {
    fireEvent.keyDown(box, { key });
    expect(chosen(), key).toEqual(after);
  }
  fireEvent.click(box);
  expect(chosen()).toEqual([true, "true"]);
  // The card's other controls sit beside the toggle, not inside it.
  expect(box.contains(within(c).getByRole("button", { name: "Trim and preview Title 2" }))).toBe(false);
  expect(c.hasAttribute("aria-selected")).toBe(false);
});

describe("while exporting", () => {
  beforeEach(() =>
    set({
      exporting: true,
      selected: new Set(["clip-01"]),
      renders: { "clip-01": { progress: 0 }, "clip-02": { progress: 0.42 } },
    }),
  );

  test("only Stop works; cards neither toggle nor offer trimming; each shows Waiting or Rendering", () => {
    for (const name of ["New", "Find with AI", "9:16", "1:1", "16:9", "Bold Pop"]) {
      expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
    }
    expect(screen.queryByRole("button", { name: /^Export/ })).toBeNull();
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
    fireEvent.click(card("clip-02"));
    expect(useAppStore.getState().selected.has("clip-02")).toBe(false);
    const box = within(card("clip-02")).getByRole("checkbox", { name: "Title 2" });
    fireEvent.keyDown(box, { key: " " });
    expect(useAppStore.getState().selected.has("clip-02")).toBe(false);
    expect(box.getAttribute("aria-disabled")).toBe("true");
    // Named by its clip's title: no card, rendering or waiting, offers it.
    expect(screen.queryAllByRole("button", { name: /^Trim and preview/ })).toEqual([]);
    expect(card("clip-01").textContent).toContain("Waiting0%");
    expect(card("clip-02").textContent).toContain("Rendering42%");
    // Each bar is named by its clip, with its value.
    const bars = screen
      .getAllByRole("progressbar")
      .map((b) => [b.getAttribute("aria-label"), b.getAttribute("aria-valuenow"), b.getAttribute("aria-valuetext")]);
    expect(bars).toEqual([
      ["Exporting Title 1", "0", "Waiting 0%"],
      ["Exporting Title 2", "42", "Rendering 42%"],
    ]);
  });

  test("a progress event repaints its own card and no other", () => {
    const job = "job-x";
    set({ job });
    const touched = new Set<string>();
    const watch = new MutationObserver(() => {});
    watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    act(() => useAppStore.getState().pipelineProgress({ job, stage: "render", progress: 0.5, clip_id: "clip-02" }));
    for (const r of watch.takeRecords()) {
      const owner = (r.target instanceof Element ? r.target : r.target.parentElement)?.closest("[data-clip]");
      touched.add(owner?.getAttribute("data-clip") ?? "outside");
    }
    watch.disconnect();
    expect([...touched]).toEqual(["clip-02"]);
  });
});

test("exported clips: a player whose clicks don't toggle, Exported, Show in Folder, and the count", () => {
  set({ renders: { "clip-01": { progress: 1, output: "/d/projects/p/exports/clip-01.mp4" } } });
  expect(screen.getByText("1 exported")).toBeTruthy();
  const c = card("clip-01");
  const video = c.querySelector("video")!;
  expect(video.hasAttribute("controls")).toBe(true);
  expect(video.getAttribute("src")).toContain("/d/projects/p/exports/clip-01.mp4");
  fireEvent.click(video);
  expect(useAppStore.getState().selected.has("clip-01")).toBe(false);
  // One Tab stop for the player: its Play button, not the player and its own control both.
  expect(video.tabIndex).toBe(-1);
  const calls: string[] = [];
  video.play = async () => void calls.push("play");
  video.pause = () => void calls.push("pause");
  const play = within(c).getByRole("button", { name: "Play Title 1" });
  expect(play.textContent).toBe("Play");
  fireEvent.click(play);
  act(() => void fireEvent.play(video));
  Object.defineProperty(video, "paused", { value: false, configurable: true });
  fireEvent.click(within(c).getByRole("button", { name: "Pause Title 1" }));
  act(() => void fireEvent.pause(video));
  expect([calls, play.textContent]).toEqual([["play", "pause"], "Play"]);
  expect(useAppStore.getState().selected.has("clip-01")).toBe(false);
  expect(c.textContent).toContain("Exported");
  expect(within(c).queryByRole("button", { name: /^Trim and preview/ })).toBeNull();
  fireEvent.click(within(c).getByRole("button", { name: "Show in Folder" }));
  expect(fake.reveals).toEqual(["/d/projects/p/exports/clip-01.mp4"]);
  expect(useAppStore.getState().selected.has("clip-01")).toBe(false);
  set({ exporting: true });
  expect(screen.queryByText("1 exported")).toBeNull();
});

test.each([
  ["bold-pop", true, "Bold Pop", "Caption style and font"],
  ["gone", true, "Captions", "Caption style and font"],
  [null, false, "No captions", "Captions need FFmpeg with libass"],
])(
  "style %j (captions supported: %j): the button reads %j with the tooltip %j and opens the sheet",
  (styleId, supported, label, tip) => {
    set({ styleId, env: { ffmpeg: null, encoders: [], captions_supported: supported, error: null } });
    // The page's own tooltip, read as the description; no system one to outstay the sheet.
    const button = screen.getByRole("button", { name: label, description: tip });
    expect(button.hasAttribute("title")).toBe(false);
    fireEvent.click(button);
    expect(useAppStore.getState().captionsOpen).toBe(true);
  },
);

test("the aspect segments set the aspect", () => {
  expect(screen.getByRole("button", { name: "9:16" }).getAttribute("aria-pressed")).toBe("true");
  fireEvent.click(screen.getByRole("button", { name: "16:9" }));
  expect(useAppStore.getState().aspect).toBe("landscape");
  expect(screen.getByRole("button", { name: "16:9" }).getAttribute("aria-pressed")).toBe("true");
});

test("Find with AI opens Settings without a provider and the Find sheet with one", () => {
  const find = screen.getByRole("button", { name: "Find with AI", description: "Pick clips with your AI provider" });
  expect(find.hasAttribute("title")).toBe(false);
  fireEvent.click(find);
  expect([useAiStore.getState().settingsOpen, useAiStore.getState().findOpen]).toEqual([true, false]);
  useAiStore.setState({ settingsOpen: false, settings: { ...useAiStore.getState().settings, provider: "anthropic" } });
  fireEvent.click(find);
  expect([useAiStore.getState().settingsOpen, useAiStore.getState().findOpen]).toEqual([false, true]);
});
