import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import type { OpenedProject } from "../types";

// The command wrapper is faked; the store and the screen are real.
const fake = vi.hoisted(() => ({
  calls: [] as unknown[][],
  finish: null as null | ((answer: { ok?: OpenedProject; error?: string }) => void),
}));

vi.mock("../api", async (original) => {
  const real = await original<typeof import("../api")>();
  const answers: Record<string, (...args: unknown[]) => Promise<unknown>> = {
    importSettings: async () => ({ signin_browser: null, cloud_transcription: false }),
    listModels: async () => [],
    cancelJob: async () => null,
    // Pending until the test finishes it, as an analysis waiting for another window is.
    analyze: () =>
      new Promise((ok, fail) => {
        fake.finish = ({ ok: answer, error }) => (error === undefined ? ok(answer) : fail(error));
      }),
  };
  const api = new Proxy(
    {},
    {
      get:
        (_t, name: string) =>
        (...args: unknown[]) => {
          fake.calls.push([name, ...args]);
          return answers[name]?.(...args) ?? Promise.reject(`unexpected command ${name}`);
        },
    },
  );
  return { ...real, api };
});

const { useAppStore } = await import("../stores/appStore");
const { AnalyzingScreen } = await import("./AnalyzingScreen");
const { LiveRegions } = await import("../components/LiveRegions");
const initial = useAppStore.getState();

const WAITING = "Waiting for another window to finish this video…";

beforeEach(async () => {
  useAppStore.setState(initial, true);
  useAppStore.setState({ models: [{ id: "base.en", installed: true } as never] });
  fake.calls = [];
  fake.finish = null;
  render(<AnalyzingScreen />);
  void useAppStore.getState().start("/v/talk.mp4");
  await vi.waitFor(() => expect(fake.finish).not.toBeNull());
});
afterEach(() => cleanup());

const progress = (stage: string, value = 0) =>
  act(() =>
    useAppStore
      .getState()
      .pipelineProgress({ job: useAppStore.getState().job!, stage, progress: value, clip_id: null }),
  );
const cancelButton = () => screen.queryByRole("button", { name: "Cancel" });

test("before any event there is no waiting text and no Cancel", () => {
  expect(screen.getByRole("status").textContent).toBe("");
  expect(cancelButton()).toBeNull();
});

test("while it waits the screen says so, no row runs, and Cancel cancels that job and returns Home silently", async () => {
  progress("waiting");
  expect(screen.getByRole("status").textContent).toBe(WAITING);
  expect(document.querySelectorAll(".stage-rows li.active")).toHaveLength(0);
  fireEvent.click(cancelButton()!);
  const job = useAppStore.getState().job;
  expect(fake.calls.filter((c) => c[0] === "cancelJob")).toEqual([["cancelJob", job]]);
  await act(async () => fake.finish!({ error: "cancelled" }));
  expect([useAppStore.getState().view, useAppStore.getState().toast]).toEqual(["import", null]);
});

test("once the other window is done the analysis goes on: the text and Cancel go", () => {
  progress("waiting");
  progress("find_clips");
  expect(screen.getByRole("status").textContent).toBe("");
  expect(cancelButton()).toBeNull();
  expect(document.querySelector(".stage-rows li.active")?.getAttribute("data-stage")).toBe("find_clips");
});

test("each row says its state in words; the running stage and its percentage reach the polite region", () => {
  render(<LiveRegions />);
  const polite = document.querySelector('[aria-live="polite"]')!;
  // Each row is read as one text, with no space before its comma; what is drawn is hidden.
  const rows = () =>
    [...document.querySelectorAll(".stage-rows .row-label .visually-hidden")].map((l) => l.textContent);
  progress("audio", 0.5);
  expect(rows()).toEqual(["Extracting audio, in progress", "Transcribing, waiting", "Finding clips, waiting"]);
  const drawn = [...document.querySelectorAll(".stage-rows .row-label > :not(.visually-hidden)")];
  expect(drawn.map((d) => [d.textContent, d.getAttribute("aria-hidden")])[0]).toEqual(["Extracting audio", "true"]);
  expect(polite.textContent).toBe("Extracting audio 50%");
  progress("audio", 0.55);
  expect(polite.textContent).toBe("Extracting audio 50%");
  progress("find_clips");
  expect(rows()).toEqual(["Extracting audio, done", "Transcribing, done", "Finding clips, in progress"]);
  expect(polite.textContent).toBe("Finding clips 0%");
  expect(document.querySelector('[aria-live="polite"]')).toBe(polite);
});
