import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { ExportRecord, Project, UsageStats } from "../types";

// The command wrapper is faked; the stores and screens are real.
const fake = vi.hoisted(() => ({
  answers: {} as Record<string, (...args: unknown[]) => Promise<unknown>>,
  calls: [] as unknown[][],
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
          return fake.answers[name]?.(...args) ?? Promise.reject(`unexpected command ${name}`);
        },
    },
  );
  return { ...real, api };
});

const { shellApi } = await import("../shell");
const { useAppStore } = await import("../stores/appStore");
const { LibraryScreen } = await import("./LibraryScreen");
const { ExportsScreen } = await import("./ExportsScreen");
const { InsightsScreen } = await import("./InsightsScreen");
const initial = useAppStore.getState();

const project = (id: string, title: string, over: Partial<Project> = {}): Project => ({
  id,
  title,
  source_path: `/v/${id}.mp4`,
  source_url: null,
  project_dir: `/d/projects/${id}`,
  thumbnail: null,
  duration: 90,
  clip_count: 2,
  created_at: 1,
  updated_at: 1000,
  source_exists: true,
  ...over,
});

const NOW = Math.floor(Date.now() / 1000);
const exported = (id: number, title: string, over: Partial<ExportRecord> = {}): ExportRecord => ({
  id,
  project_id: "p1",
  clip_id: `clip-0${id}`,
  title,
  path: `/d/projects/p1/exports/clip-0${id}.mp4`,
  aspect: "vertical",
  style: "bold-pop",
  duration: 34.6,
  encoder: "x264",
  created_at: NOW - id,
  exists: true,
  ...over,
});

const stats = (over: Partial<UsageStats> = {}): UsageStats => ({
  projects: 1,
  source_seconds: 150,
  clips_found: 6,
  exports: 0,
  export_seconds: 0,
  ai_runs: 0,
  ai_spend_usd: 0,
  ai_runs_unpriced: 0,
  weekly_exports: Array.from({ length: 12 }, (_, i) => ({
    week_start: 1_780_000_000 + i * 604_800,
    exports: i === 11 ? 3 : 0,
  })),
  first_activity: null,
  ...over,
});

beforeEach(() => {
  useAppStore.setState(initial, true);
  fake.calls = [];
  fake.answers = {};
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("Library", () => {
  test("the recent list first, then the full list; reloaded when the recent list changes; a failure keeps it", async () => {
    useAppStore.setState({ projects: [project("a", "Recent one")] });
    let answer: (ps: Project[]) => void = () => {};
    fake.answers.listProjects = () => new Promise((ok) => (answer = ok as typeof answer));
    render(<LibraryScreen />);
    expect(screen.getByText("Recent one")).toBeTruthy();
    expect(fake.calls).toEqual([["listProjects", 10000]]);
    await act(async () => answer([project("a", "Recent one"), project("b", "Old one", { duration: 3600 })]));
    expect(screen.getByText("2 videos · 1:01:30 in total")).toBeTruthy();
    fake.answers.listProjects = async () => Promise.reject("library locked");
    await act(async () => useAppStore.setState({ projects: [] }));
    expect(fake.calls.length).toBe(2);
    expect(screen.getByText("Old one")).toBeTruthy();
  });

  test("search, sort and the no-match text with the query as typed", async () => {
    fake.answers.listProjects = async () => [
      project("a", "Money talk", { updated_at: 3, clip_count: 2 }),
      project("b", "Garage story", { updated_at: 2, clip_count: 9 }),
      project("c", "Pricing talk", { updated_at: 1, clip_count: 2 }),
    ];
    render(<LibraryScreen />);
    await screen.findByText("3 videos · 4:30 in total");
    const titles = () => [...document.querySelectorAll(".card-title")].map((t) => t.textContent);
    expect(titles()).toEqual(["Money talk", "Garage story", "Pricing talk"]);
    fireEvent.click(screen.getByRole("radio", { name: "Most clips" }));
    expect(titles()).toEqual(["Garage story", "Money talk", "Pricing talk"]);
    fireEvent.change(screen.getByLabelText("Search videos"), { target: { value: " TALK" } });
    expect(titles()).toEqual(["Money talk", "Pricing talk"]);
    fireEvent.change(screen.getByLabelText("Search videos"), { target: { value: "Zebra " } });
    expect(screen.getByText("No matches")).toBeTruthy();
    expect(screen.getByText("Nothing in your library matches “Zebra ”.")).toBeTruthy();
  });

  test("empty: no search or sort, and Import a video goes Home", async () => {
    fake.answers.listProjects = async () => [];
    useAppStore.setState({ section: "library" });
    render(<LibraryScreen />);
    expect(screen.getByText("No videos yet")).toBeTruthy();
    expect(screen.queryByLabelText("Search videos")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Import a video" }));
    expect(useAppStore.getState().section).toBe("home");
  });

  test("ten thousand projects put only the rows in view in the page", async () => {
    fake.answers.listProjects = async () =>
      Array.from({ length: 10000 }, (_, i) => project(`p${i}`, `Video ${i}`, { updated_at: 10000 - i }));
    render(<LibraryScreen />);
    await screen.findByText("10000 videos · 250:00:00 in total");
    const tiles = document.querySelectorAll(".project-card").length;
    expect(tiles).toBeGreaterThan(0);
    expect(tiles).toBeLessThanOrEqual(60);
    const space = document.querySelector<HTMLElement>(".grid-space")!;
    expect(Number.parseInt(space.style.height)).toBeGreaterThan((10000 / 8) * 200);
  });
});

describe("Exports", () => {
  test("rows with their details, one player at a time, Show in Folder reveals, a moved file says so", async () => {
    useAppStore.setState({
      projects: [project("p1", "Weekly podcast")],
      styles: [{ id: "bold-pop", name: "Bold Pop" } as never],
    });
    fake.answers.listExports = async () => [
      exported(1, "The hook"),
      exported(2, "Other project", { project_id: "gone", style: null, aspect: "square" }),
      exported(3, "Custom style", { style: "mine", exists: false }),
    ];
    const reveal = vi.spyOn(shellApi, "revealItem").mockResolvedValue(null);
    render(<ExportsScreen />);
    expect(document.querySelector(".spinner")).not.toBeNull();
    await screen.findByText("3 clips exported on this computer");
    expect(screen.getByText("Today")).toBeTruthy();
    const row = (title: string) => screen.getByText(title).closest("li")!;
    expect(
      within(row("The hook")).getByText(/^Weekly podcast · 9:16 · 0:35 · Bold Pop · \d{1,2}:\d{2} [AP]M$/),
    ).toBeTruthy();
    expect(within(row("Other project")).getByText(/^1:1 · 0:35 · No captions · /)).toBeTruthy();
    expect(within(row("Custom style")).getByText(/^Weekly podcast · 9:16 · 0:35 · mine · /)).toBeTruthy();
    expect(within(row("Custom style")).getByText("File moved or deleted").getAttribute("title")).toBe(
      "/d/projects/p1/exports/clip-03.mp4",
    );
    expect(
      (within(row("Custom style")).getByRole("button", { name: "Play Custom style" }) as HTMLButtonElement).disabled,
    ).toBe(true);

    fireEvent.click(screen.getByRole("button", { name: "Play The hook" }));
    expect(document.querySelectorAll("video").length).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: "Play Other project" }));
    expect(document.querySelectorAll("video").length).toBe(1);
    expect(within(row("Other project")).getByRole("button", { name: "Close Other project" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Close Other project" }));
    expect(document.querySelectorAll("video").length).toBe(0);

    fireEvent.click(within(row("The hook")).getByRole("button", { name: "Show in Folder" }));
    expect(reveal.mock.calls).toEqual([["/d/projects/p1/exports/clip-01.mp4"]]);
    fireEvent.change(screen.getByLabelText("Search exported clips"), { target: { value: "nope" } });
    expect(screen.getByText("No exported clip matches “nope”.")).toBeTruthy();
  });

  test.each([
    ["499 rows: their count", 499, 9999, "499 clips exported on this computer", false],
    ["500 rows: the exact count from the totals", 500, 1234, "1234 clips exported on this computer", true],
  ])("%s", async (_name, n, total, subtitle, asksTotals) => {
    fake.answers.listExports = async () => Array.from({ length: n }, (_, i) => exported(i + 1, `Clip ${i}`));
    fake.answers.usageStats = async () => stats({ exports: total });
    render(<ExportsScreen />);
    await screen.findByText(subtitle);
    expect(fake.calls.map((c) => c[0])).toEqual(asksTotals ? ["listExports", "usageStats"] : ["listExports"]);
    expect(fake.calls[0]).toEqual(["listExports"]);
  });

  test("a failure: the empty state and a toast; none: Make your first clips goes Home", async () => {
    fake.answers.listExports = async () => Promise.reject("project library: disk I/O error");
    useAppStore.setState({ section: "exports" });
    render(<ExportsScreen />);
    await screen.findByText("No exports yet");
    expect(useAppStore.getState().toast).toBe("project library: disk I/O error");
    expect(screen.queryByLabelText("Search exported clips")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Make your first clips" }));
    expect(useAppStore.getState().section).toBe("home");
  });
});

describe("Insights", () => {
  test("the four cards, the date since, and the chart with its table", async () => {
    fake.answers.usageStats = async () =>
      stats({
        projects: 2,
        source_seconds: 3600,
        exports: 3,
        export_seconds: 3599,
        ai_runs: 1,
        ai_runs_unpriced: 1,
        ai_spend_usd: 0,
        first_activity: new Date(2026, 0, 1, 12).getTime() / 1000,
      });
    render(<InsightsScreen />);
    await waitFor(() => expect(document.querySelectorAll(".stat-card").length).toBe(4));
    expect([...document.querySelectorAll(".stat-card")].map((c) => c.textContent)).toEqual([
      "Videos imported21.0 h of video",
      "Clips found6In your current projects",
      "Clips exported360 min of finished clips",
      "AI spend$01 run, 1 without a known price · billed by your provider",
    ]);
    expect(screen.getByText(/^Since January 1, 2026$/)).toBeTruthy();
    const chart = screen.getByRole("img", { name: "Clips exported per week for the last 12 weeks" });
    expect(chart.querySelectorAll(".chart-bar").length).toBe(1);
    expect(within(chart).getByText("This week")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Show table" }));
    const rows = [...document.querySelectorAll(".chart-table tbody tr")].map((r) => r.lastElementChild!.textContent);
    expect(rows).toEqual(["3", ...Array(11).fill("0")]);
    fireEvent.click(screen.getByRole("button", { name: "Show chart" }));
    expect(screen.getByRole("img")).toBeTruthy();
  });

  test("nothing yet, a failure, and AI runs priced", async () => {
    fake.answers.usageStats = async () => stats({ projects: 0, exports: 0 });
    const first = render(<InsightsScreen />);
    await screen.findByText("Nothing to count yet");
    first.unmount();
    fake.answers.usageStats = async () => Promise.reject("project library: locked");
    const second = render(<InsightsScreen />);
    await screen.findByText("Couldn't load your numbers");
    expect(screen.getByText("project library: locked")).toBeTruthy();
    second.unmount();
    fake.answers.usageStats = async () => stats({ ai_runs: 3, ai_spend_usd: 0.004 });
    render(<InsightsScreen />);
    await waitFor(() => expect(screen.getByText("3 runs · billed by your provider")).toBeTruthy());
    expect(screen.getByText("under $0.01")).toBeTruthy();
  });
});
