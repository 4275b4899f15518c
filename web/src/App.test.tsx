import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Project } from "./types";

// The command wrapper is faked; everything else is the real page.
const fake = vi.hoisted(() => ({
  api: {} as Record<string, ReturnType<typeof import("vitest").vi.fn>>,
  subscriptions: { pipeline: 0, model: 0 },
}));

vi.mock("./api", async (original) => {
  const real = await original<typeof import("./api")>();
  return {
    ...real,
    api: new Proxy(
      {},
      {
        get: (_t, name: string) => {
          if (!fake.api[name]) throw new Error(`unexpected command ${name}`);
          return fake.api[name];
        },
      },
    ),
    onPipelineProgress: () => {
      fake.subscriptions.pipeline += 1;
      return () => {};
    },
    onModelProgress: () => {
      fake.subscriptions.model += 1;
      return () => {};
    },
  };
});

const project = (id: string): Project => ({
  id,
  title: "Talk",
  source_path: "/v/talk.mp4",
  source_url: null,
  project_dir: `/d/projects/${id}`,
  thumbnail: null,
  duration: 150,
  clip_count: 3,
  created_at: 1,
  updated_at: 2,
  source_exists: true,
});

function answers(overrides: Record<string, () => Promise<unknown>> = {}) {
  const base: Record<string, () => Promise<unknown>> = {
    environment: async () => ({
      ffmpeg: "/usr/bin/ffmpeg",
      encoders: ["libx264"],
      captions_supported: true,
      error: null,
    }),
    listModels: async () => [],
    captionStyles: async () => [],
    captionFonts: async () => [],
    appState: async () => ({ onboarded: true }),
    listProjects: async () => [],
    aiProviders: async () => [],
    aiSettings: async () => ({ provider: null, models: {}, base_urls: {}, custom_prompt: "" }),
    saveAppState: async () => null,
  };
  fake.api = Object.fromEntries(Object.entries({ ...base, ...overrides }).map(([k, f]) => [k, vi.fn(f)]));
}

// A fresh page: new stores, nothing subscribed yet.
async function startPage() {
  vi.resetModules();
  fake.subscriptions = { pipeline: 0, model: 0 };
  const { default: App } = await import("./App");
  const { useAppStore } = await import("./stores/appStore");
  render(<App />);
  return useAppStore;
}

const frameShown = () => screen.findByRole("navigation", { name: "Sections" });

beforeEach(() => localStorage.clear());
afterEach(cleanup);

describe("start-up", () => {
  test("a failing read shows the failure with Try Again; a retry reaches the frame and subscribes once; focus lands on each screen's heading", async () => {
    let environmentFails = true;
    answers({
      environment: async () => {
        if (environmentFails) throw "ffprobe exploded";
        return { ffmpeg: null, encoders: [], captions_supported: false, error: null };
      },
    });
    const store = await startPage();
    const failure = () =>
      screen.findByRole("heading", { name: "Kettlebrim couldn't start", description: "ffprobe exploded" });
    await waitFor(async () => expect(document.activeElement).toBe(await failure()));
    expect(screen.queryByRole("navigation")).toBeNull();
    expect(fake.subscriptions).toEqual({ pipeline: 0, model: 0 });

    fireEvent.click(screen.getByRole("button", { name: "Try Again" }));
    await waitFor(async () => expect(document.activeElement).toBe(await failure()));
    environmentFails = false;
    fireEvent.click(screen.getByRole("button", { name: "Try Again" }));
    await frameShown();
    await waitFor(() =>
      expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Long video in. Short clips out." })),
    );
    expect(fake.subscriptions).toEqual({ pipeline: 1, model: 1 });
    await act(() => store.getState().init());
    expect(fake.subscriptions).toEqual({ pipeline: 1, model: 1 });
    expect(store.getState().styleId).toBeNull();
  });

  test("a failing font list stops start-up like a failing read", async () => {
    answers({ captionFonts: async () => Promise.reject(new Error("fonts folder unreadable")) });
    await startPage();
    expect(await screen.findByText("fonts folder unreadable")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Try Again" })).toBeTruthy();
  });

  test.each([
    ["app_state failing, no projects: the onboarding", async () => Promise.reject("broken"), [], false],
    ["not onboarded but one project: the frame", async () => ({ onboarded: false }), [project("p1")], true],
    ["onboarded, no projects: the frame", async () => ({ onboarded: true }), [], true],
  ])("%s", async (_name, appState, projects, frame) => {
    answers({ appState, listProjects: async () => projects });
    const store = await startPage();
    if (frame) await frameShown();
    else expect(await screen.findByText("Welcome to Kettlebrim")).toBeTruthy();
    expect(store.getState().onboarded).toBe(frame);
    expect(fake.api.listProjects).toHaveBeenCalledWith(12);
  });

  test("the reads set the model, the style and drop a chosen font that is gone", async () => {
    localStorage.setItem("captionFont", "Vanished Sans");
    answers({
      listModels: async () => [
        { id: "base.en", name: "Base", file: "ggml-base.en.bin", size_mb: 148, english_only: true, installed: false },
        { id: "small.en", name: "Small", file: "ggml-small.en.bin", size_mb: 488, english_only: true, installed: true },
      ],
      captionFonts: async () => [{ family: "Kept", path: "/d/fonts/kept.ttf" }],
    });
    const store = await startPage();
    await frameShown();
    const s = store.getState();
    expect([s.modelId, s.styleId, s.font]).toEqual(["small.en", "bold-pop", null]);
    expect(s.fonts).toEqual([{ family: "Kept", path: "/d/fonts/kept.ttf" }]);
    expect(localStorage.getItem("captionFont")).toBeNull();
  });

  test("Start using Kettlebrim shows the frame at once and saves the state; a failed save is ignored", async () => {
    answers({ appState: async () => ({ onboarded: false }), saveAppState: async () => Promise.reject("disk full") });
    await startPage();
    for (let i = 0; i < 2; i++) fireEvent.click(await screen.findByRole("button", { name: "Continue" }));
    fireEvent.click(await screen.findByRole("button", { name: "Start using Kettlebrim" }));
    await frameShown();
    expect(fake.api.saveAppState).toHaveBeenCalledWith({ onboarded: true });
  });

  test("a failing AI read is a toast over the frame, read out by the assertive region", async () => {
    answers({ aiProviders: async () => Promise.reject("Command ai_providers not found") });
    await startPage();
    await frameShown();
    expect(document.querySelector(".toast")?.textContent).toBe("Command ai_providers not found");
    expect(screen.getByRole("alert").textContent).toBe("Command ai_providers not found");
  });
});

describe("the frame", () => {
  test("the busy dot: analysing wins over exporting", async () => {
    answers();
    const store = await startPage();
    await frameShown();
    const dot = () => document.querySelector(".busy-dot")?.getAttribute("title") ?? null;
    expect(dot()).toBeNull();
    act(() => store.setState({ exporting: true }));
    expect(dot()).toBe("Exporting");
    act(() => store.setState({ view: "analyzing" }));
    expect(dot()).toBe("Analyzing");
  });

  test("each section's button makes it the current page and brings in its screen, with the focus on its heading", async () => {
    const never = () => new Promise<never>(() => {});
    answers({ listExports: never, usageStats: never });
    await startPage();
    const nav = await frameShown();
    const { SECTIONS } = await import("./sections");
    const { S } = await import("./strings");
    // Home ends the walk so that its screen comes in anew and not as the first one.
    for (const row of [...SECTIONS.slice(1), SECTIONS[0]]) {
      const button = within(nav).getByRole("button", { name: row.label });
      fireEvent.click(button);
      const key = row.id === "home" ? "home-import" : row.id;
      const cell = document.querySelector<HTMLElement>(`[data-screen="${key}"]:not([style*="pointer-events"])`);
      // Home's heading greets; every other screen is headed by its section's name.
      expect(cell?.querySelector("h1")?.textContent, row.id).toBe(row.id === "home" ? S.homeHeading : row.label);
      expect(document.activeElement, row.id).toBe(cell?.querySelector("h1"));
      expect(
        within(nav)
          .getAllByRole("button")
          .filter((b) => b.getAttribute("aria-current") === "page"),
      ).toEqual([button]);
    }
  });

  test("a screen fading out takes no clicks; the one coming in does", async () => {
    answers();
    const store = await startPage();
    await frameShown();
    act(() => store.setState({ section: "library" }));
    const cell = (key: string) => document.querySelector<HTMLElement>(`[data-screen="${key}"]`);
    expect(cell("home-import")?.style.pointerEvents).toBe("none");
    expect(cell("library")?.style.pointerEvents).toBe("");
  });

  test("focus goes to the heading of each screen that comes in, and back to the card's Trim and preview from the editor", async () => {
    const never = () => new Promise<never>(() => {});
    answers({ transcriptWords: never, previewSource: never, planForClip: never, usageStats: never });
    const store = await startPage();
    await frameShown();
    const clip = (id: string) => ({ id, start: 0, end: 30, title: id, hook: "", score: 70, reason: "" });
    const analysis = {
      project_id: "p",
      title: "Talk",
      project_dir: "/d/projects/p",
      input: "/v/talk.mp4",
      media: { duration: 60, width: 320, height: 240, fps: 30, video_codec: "h264", has_audio: true },
      language: "en",
      word_count: 10,
      clips: [clip("c1"), clip("c2")],
    };
    const focused = () => {
      const e = document.activeElement as HTMLElement;
      return `${e.tagName} ${e.closest("[data-screen]")?.getAttribute("data-screen")} ${e.textContent}`;
    };
    const steps: [string, () => void, string][] = [
      ["section", () => store.getState().setSection("library"), "H1 library Library"],
      ["results", () => store.setState({ section: "home", view: "results", analysis }), "H1 home-results Talk"],
      ["editor", () => store.getState().openEditor("c2"), "H1 home-editor Trim and preview c2"],
      ["editor closed", () => store.getState().closeEditor(), "BUTTON home-results Trim and preview"],
      ["section again", () => store.getState().setSection("insights"), "H1 insights Insights"],
    ];
    for (const [what, change, want] of steps) {
      act(change);
      expect(focused(), what).toBe(want);
    }
    // The card the editor was open on, not the first one.
    act(() => store.getState().setSection("home"));
    act(() => store.getState().openEditor("c2"));
    act(() => store.getState().closeEditor());
    expect((document.activeElement as HTMLElement).closest("[data-clip]")?.getAttribute("data-clip")).toBe("c2");
    expect(document.querySelector("h1")?.tabIndex).toBe(-1);
  });

  test("each screen says where the user is as it comes in, except when the focus goes back to a card", async () => {
    const never = () => new Promise<never>(() => {});
    answers({
      transcriptWords: never,
      previewSource: never,
      planForClip: never,
      usageStats: never,
      listExports: never,
    });
    const store = await startPage();
    const { useAnnouncements } = await import("./announce");
    await frameShown();
    const clip = (id: string) => ({ id, start: 0, end: 30, title: `Clip ${id}`, hook: "", score: 70, reason: "" });
    const analysis = {
      project_id: "p",
      title: "Talk",
      project_dir: "/d/projects/p",
      input: "/v/talk.mp4",
      media: { duration: 60, width: 320, height: 240, fps: 30, video_codec: "h264", has_audio: true },
      language: "en",
      word_count: 10,
      clips: [clip("c1"), clip("c2"), clip("c3")],
    };
    // Every polite text said, in order, from start-up on.
    const said: string[] = [];
    const { polite } = useAnnouncements.getState();
    if (polite) said.push(polite.text);
    useAnnouncements.subscribe((now, was) => {
      if (now.polite && now.polite.id !== was.polite?.id) said.push(now.polite.text);
    });
    expect(said).toEqual(["Home."]);
    // What each change said first: the analysing screen's first stage comes after its arrival.
    const steps: [() => void, string][] = [
      [() => store.getState().setSection("library"), "Library."],
      [() => store.setState({ section: "home", view: "analyzing" }), "Analyzing. Finding your best moments."],
      [() => store.setState({ view: "results", analysis }), "Results. 3 clips."],
      [() => store.getState().openEditor("c2"), "Trim and preview Clip c2."],
      [() => store.getState().setSection("exports"), "Exports."],
      [() => store.getState().setSection("insights"), "Insights."],
    ];
    for (const [change, want] of steps) {
      const from = said.length;
      act(change);
      expect(said[from]).toBe(want);
    }
    // Back from the editor the card's own button is read: no arrival over it.
    act(() => store.getState().setSection("home"));
    act(() => store.getState().openEditor("c1"));
    const from = said.length;
    act(() => store.getState().closeEditor());
    expect(said.slice(from)).toEqual([]);
  });

  test("a screen that draws its heading anew after a read keeps the focus on it", async () => {
    let answer: (projects: Project[]) => void = () => {};
    answers();
    const store = await startPage();
    await frameShown();
    fake.api.listProjects.mockImplementation(() => new Promise((ok) => (answer = ok)));
    act(() => store.getState().setSection("library"));
    const heading = () => document.querySelector('[data-screen="library"] h1');
    const first = heading();
    expect(document.activeElement).toBe(first);
    await act(async () => answer([project("0123456789abcdef")]));
    expect(heading()).not.toBe(first);
    expect(document.activeElement).toBe(heading());
  });

  test("the update pill opens the update sheet", async () => {
    answers();
    await startPage();
    await frameShown();
    const { useUpdateStore } = await import("./stores/updateStore");
    act(() => useUpdateStore.setState({ update: { version: "0.2.0", currentVersion: "0.1.1", body: null } }));
    fireEvent.click(screen.getByRole("button", { name: "Update to 0.2.0" }));
    expect(useUpdateStore.getState().open).toBe(true);
    expect(await screen.findByRole("dialog", { name: "Kettlebrim 0.2.0 is ready" })).toBeTruthy();
  });

  test("under the system's title bar no strip is drawn to move the window by; the top strip comes with the pill", async () => {
    window.__KB_SHELL__ = { systemTitleBar: true };
    try {
      answers();
      await startPage();
      await frameShown();
      expect(document.querySelectorAll("[data-drag-region], .top-strip")).toHaveLength(0);
      const { useUpdateStore } = await import("./stores/updateStore");
      act(() => useUpdateStore.setState({ update: { version: "0.2.0", currentVersion: "0.1.1", body: null } }));
      expect(document.querySelector(".top-strip")?.textContent).toBe("Update to 0.2.0");
      expect(document.querySelectorAll("[data-drag-region]")).toHaveLength(0);
    } finally {
      delete window.__KB_SHELL__;
    }
  });
});
