import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { deliverEvent, shellApi } from "../shell";
import { useAppStore } from "../stores/appStore";
import type { Project } from "../types";
import { AnalyzingScreen } from "./AnalyzingScreen";
import { HomeScreen } from "./HomeScreen";

const initial = useAppStore.getState();
const start = vi.fn(async () => {});
const startUrl = vi.fn(async () => {});
const cancelJob = vi.fn(async () => null);

beforeEach(() => {
  useAppStore.setState(initial, true);
  useAppStore.setState({ start, startUrl, cancelImport: () => void cancelJob() });
  start.mockClear();
  startUrl.mockClear();
  cancelJob.mockClear();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const drag = (type: string, paths: string[] = []) =>
  act(() => deliverEvent("shell://drag-drop", { type, paths, position: { x: 10, y: 10 } }));

describe("the Home screen", () => {
  test("drops: enter shows Release to import; the first accepted path starts; none toasts", () => {
    render(<HomeScreen />);
    drag("enter", ["/v/notes.txt", "/v/talk.MOV"]);
    expect(screen.getByText("Release to import")).toBeTruthy();
    drag("over");
    drag("drop", ["/v/notes.txt", "/v/talk.MOV", "/v/other.m4v"]);
    expect(screen.queryByText("Release to import")).toBeNull();
    expect(start.mock.calls).toEqual([["/v/talk.MOV"]]);
    drag("enter", ["/v/notes.txt"]);
    drag("leave");
    expect(screen.getByText("Drop a video here")).toBeTruthy();
    drag("drop", ["/v/notes.txt"]);
    expect(useAppStore.getState().toast).toBe("Drop an MP4, MOV, MKV or WEBM video.");
    expect(start).toHaveBeenCalledTimes(1);
  });

  test("drops and pastes reach nothing once the screen is gone", () => {
    const { unmount } = render(<HomeScreen />);
    unmount();
    drag("drop", ["/v/talk.mp4"]);
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.assign(paste, { clipboardData: { getData: () => "https://youtu.be/abcd" } });
    document.body.dispatchEvent(paste);
    expect([start.mock.calls, startUrl.mock.calls, useAppStore.getState().toast]).toEqual([[], [], null]);
  });

  test("a pasted link outside a text field imports and is consumed; inside the link field it is typed", () => {
    render(<HomeScreen />);
    const paste = (target: Element, text: string) => {
      const e = new Event("paste", { bubbles: true, cancelable: true });
      Object.assign(e, { clipboardData: { getData: (type: string) => (type === "text/plain" ? text : "") } });
      target.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(paste(document.body, "  not a link ")).toBe(false);
    expect(paste(screen.getByLabelText("Video link"), "https://youtu.be/abcd")).toBe(false);
    expect(startUrl).not.toHaveBeenCalled();
    expect(paste(document.body, "  https://youtu.be/abcd ")).toBe(true);
    expect(startUrl.mock.calls).toEqual([["https://youtu.be/abcd"]]);
  });

  test("the link field: the shortcut while empty, Import and Enter only for a link", () => {
    render(<HomeScreen />);
    const field = screen.getByLabelText("Video link") as HTMLInputElement;
    expect([field.placeholder, field.getAttribute("spellcheck"), field.getAttribute("autocapitalize")]).toEqual([
      "Or paste a YouTube link",
      "false",
      "off",
    ]);
    expect(screen.getByText("Ctrl+V")).toBeTruthy();
    fireEvent.change(field, { target: { value: "https://abc" } });
    expect(screen.queryByText("Ctrl+V")).toBeNull();
    expect(screen.queryByRole("button", { name: "Import" })).toBeNull();
    fireEvent.keyDown(field, { key: "Enter" });
    expect(startUrl).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: " https://abcd " } });
    fireEvent.keyDown(field, { key: "Enter" });
    fireEvent.click(screen.getByRole("button", { name: "Import" }));
    expect(startUrl.mock.calls).toEqual([["https://abcd"], ["https://abcd"]]);
  });

  test("the zone opens the dialog with one Video filter; a chosen file starts, none does nothing", async () => {
    const open = vi.spyOn(shellApi, "openFile").mockResolvedValueOnce("/v/talk.mkv").mockResolvedValueOnce(null);
    render(<HomeScreen />);
    const zone = screen.getByRole("button", { name: /Drop a video here/ });
    await act(async () => fireEvent.click(zone));
    await act(async () => fireEvent.click(zone));
    expect(open.mock.calls).toEqual([
      [{ name: "Video", extensions: ["mp4", "mov", "mkv", "webm", "m4v"] }],
      [{ name: "Video", extensions: ["mp4", "mov", "mkv", "webm", "m4v"] }],
    ]);
    expect(start.mock.calls).toEqual([["/v/talk.mkv"]]);
  });

  test("the model choice with its download size, and the FFmpeg warnings", () => {
    useAppStore.setState({
      models: [
        {
          id: "small.en",
          name: "Small",
          file: "ggml-small.en.bin",
          size_mb: 488,
          english_only: true,
          installed: false,
        },
      ],
      env: { ffmpeg: null, encoders: [], captions_supported: false, error: "ffmpeg not found" },
    });
    render(<HomeScreen />);
    expect(screen.queryByText("488 MB download")).toBeNull();
    fireEvent.click(screen.getByRole("radio", { name: "Accurate" }));
    expect(useAppStore.getState().modelId).toBe("small.en");
    expect(screen.getByText("488 MB download")).toBeTruthy();
    expect(document.querySelector(".warning")!.textContent).toBe(
      "FFmpeg was not found. Install it with your package manager (sudo apt install ffmpeg) and reopen Kettlebrim.",
    );
    act(() =>
      useAppStore.setState({
        env: { ffmpeg: "/usr/bin/ffmpeg", encoders: [], captions_supported: false, error: null },
      }),
    );
    expect(document.querySelector(".warning")!.textContent).toBe(
      "This FFmpeg build has no libass, so captions are turned off.",
    );
  });

  test("recent projects: three tiles, and the Library link only with more than three", () => {
    const p = (i: number): Project => ({
      id: `p${i}`,
      title: `Talk ${i}`,
      source_path: `/v/${i}.mp4`,
      source_url: null,
      project_dir: `/d/projects/p${i}`,
      thumbnail: null,
      duration: 60,
      clip_count: 2,
      created_at: 1,
      updated_at: 2,
      source_exists: true,
    });
    useAppStore.setState({ projects: [p(1), p(2), p(3)] });
    render(<HomeScreen />);
    expect(screen.getByText("Recent")).toBeTruthy();
    expect(screen.queryByText("See all in Library")).toBeNull();
    act(() => useAppStore.setState({ projects: [p(1), p(2), p(3), p(4)] }));
    expect(screen.getAllByRole("button", { name: /^Remove Talk/ }).length).toBe(3);
    fireEvent.click(screen.getByText("See all in Library"));
    expect(useAppStore.getState().section).toBe("library");
  });
});

describe("the analysing screen", () => {
  const show = (state: Partial<ReturnType<typeof useAppStore.getState>>) => {
    act(() => useAppStore.setState(state));
  };

  test("a link import: its rows, the rounded percentage and Cancel only while downloading", () => {
    render(<AnalyzingScreen />);
    show({
      input: "https://example.com/talk",
      inputTitle: null,
      stage: "download",
      stageProgress: { download: 0.456 },
    });
    expect(screen.getByText("Finding your best moments")).toBeTruthy();
    expect(screen.getByText("https://example.com/talk")).toBeTruthy();
    expect(document.querySelector('[data-stage="download"]')!.textContent).toContain("46%");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(cancelJob).toHaveBeenCalledTimes(1);
    show({ inputTitle: "Imported talk", stage: "download", stageProgress: { download: 1 } });
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    expect(screen.getByText("Imported talk")).toBeTruthy();
    show({ stage: "model", stageProgress: { download: 1, model: 0.2 } });
    expect(
      [...document.querySelectorAll(".stage-rows li")].map((li) => `${li.getAttribute("data-stage")}:${li.className}`),
    ).toEqual(["download:done", "model:active", "audio:waiting", "transcribe:waiting", "find_clips:waiting"]);
  });

  test("a file: its name, and a spinner on the first row before any progress", () => {
    render(<AnalyzingScreen />);
    show({ input: "/home/me/Videos/talk.mp4", inputTitle: null, stage: null, stageProgress: {} });
    expect(screen.getByText("talk.mp4")).toBeTruthy();
    expect(document.querySelector('[data-stage="audio"] .spinner')).not.toBeNull();
    expect(document.querySelector(".row-percent")).toBeNull();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
  });
});
