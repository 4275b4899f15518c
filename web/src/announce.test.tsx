import { act, cleanup, render } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { announce, CLEAR_MS, stageAnnouncer, useAnnouncements } from "./announce";
import { LiveRegions } from "./components/LiveRegions";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.webkit;
});

const region = (live: string) => document.querySelector<HTMLElement>(`[aria-live="${live}"]`)!;

test("texts arrive as new nodes in the regions that stood before them, each in its own, and leave later", () => {
  vi.useFakeTimers();
  render(<LiveRegions />);
  const [polite, assertive] = [region("polite"), region("assertive")];
  expect([polite.getAttribute("role"), assertive.getAttribute("role")]).toEqual(["status", "alert"]);
  expect([polite.textContent, assertive.textContent]).toEqual(["", ""]);

  act(() => announce("Found 3 clips"));
  act(() => announce("disk full", "assertive"));
  expect([region("polite"), region("assertive")]).toEqual([polite, assertive]);
  expect([polite.textContent, assertive.textContent]).toEqual(["Found 3 clips", "disk full"]);

  // The same text again is a new node, so it is read again; blank text says nothing.
  const first = assertive.firstElementChild;
  act(() => announce("disk full", "assertive"));
  act(() => announce("  ", "assertive"));
  expect(assertive.textContent).toBe("disk full");
  expect(assertive.firstElementChild).not.toBe(first);

  // Each text stays its full time from when it was said.
  act(() => vi.advanceTimersByTime(CLEAR_MS - 1));
  act(() => announce("disk full again", "assertive"));
  act(() => vi.advanceTimersByTime(1));
  expect([polite.textContent, assertive.textContent]).toEqual(["", "disk full again"]);
  act(() => vi.advanceTimersByTime(CLEAR_MS));
  expect(assertive.textContent).toBe("");
  expect(region("assertive")).toBe(assertive);
});

test("while a sheet's pair stands, what is said goes there; once it is gone, to the page's again, without the old text", () => {
  const { rerender } = render(
    <>
      <LiveRegions />
      <div role="dialog">
        <LiveRegions />
      </div>
    </>,
  );
  const [page, sheet] = document.querySelectorAll<HTMLElement>('[aria-live="assertive"]');
  expect(sheet.closest('[role="dialog"]')).not.toBeNull();
  act(() => announce("Anthropic rejected the API key.", "assertive"));
  expect([page.textContent, sheet.textContent]).toEqual(["", "Anthropic rejected the API key."]);
  rerender(
    <>
      <LiveRegions />
      <div role="dialog" />
    </>,
  );
  expect(page.textContent).toBe("");
  act(() => announce("disk full", "assertive"));
  expect(page.textContent).toBe("disk full");

  // A sheet that closes as it speaks (the found clips' toast) leaves its text to the page.
  const sheetOpen = (open: boolean) => (
    <>
      <LiveRegions />
      <div role="dialog">{open && <LiveRegions />}</div>
    </>
  );
  rerender(sheetOpen(true));
  act(() => {
    announce("Found 2 clips");
    rerender(sheetOpen(false));
  });
  expect(region("polite").textContent).toBe("Found 2 clips");
  expect(document.querySelectorAll("[aria-live]")).toHaveLength(2);
});

test("a stage is said as it starts; its percentage only every 10 points or 5 seconds", () => {
  let now = 0;
  const say = stageAnnouncer(
    (label, p) => `${label} ${p}%`,
    () => now,
  );
  // [milliseconds, stage, progress, what is said]
  const steps: [number, string | null, number | undefined, string | null][] = [
    [0, "audio", undefined, "Extracting audio"],
    [100, "audio", 0.02, null],
    [200, "audio", 0.09, null],
    [300, "audio", 0.12, "Extracting audio 12%"],
    [400, "audio", 0.2, null],
    [500, "audio", 0.22, "Extracting audio 22%"],
    [5400, "audio", 0.25, null],
    [5500, "audio", 0.26, "Extracting audio 26%"],
    [5600, "audio", 0.26, null],
    [20_000, "audio", 0.26, null],
    [20_100, "transcribe", 0, "Transcribing 0%"],
    [20_200, "transcribe", 0.04, null],
    // No stage runs (another window analyses the video); the same stage again is new.
    [20_300, null, undefined, null],
    [20_400, "transcribe", 0.05, "Transcribing 5%"],
  ];
  const said = steps.map(([t, key, progress]) => {
    now = t;
    const label = key === "audio" ? "Extracting audio" : "Transcribing";
    return say(key, label, progress);
  });
  expect(said).toEqual(steps.map((s) => s[3]));
});

test("in the window each text also goes to the shell's announcer with its politeness, a repeat again", async () => {
  // The real channel: each message the page posts, answered as the shell does, or refused.
  const sent: unknown[] = [];
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: async (m: string) => {
          const call = JSON.parse(m);
          sent.push(call);
          if (call.args.text === "refused") throw new Error("Command announcer.say not allowed by ACL");
          return "null";
        },
      },
    },
  };
  announce("Results. 3 clips.");
  announce("Anthropic rejected the API key.", "assertive");
  announce("Anthropic rejected the API key.", "assertive");
  announce(" \n ");
  expect(sent).toEqual([
    { cmd: "announcer.say", args: { text: "Results. 3 clips.", politeness: "polite" } },
    { cmd: "announcer.say", args: { text: "Anthropic rejected the API key.", politeness: "assertive" } },
    { cmd: "announcer.say", args: { text: "Anthropic rejected the API key.", politeness: "assertive" } },
  ]);
  // A shell that refuses leaves the page's regions saying it, and no failure escapes.
  announce("refused", "assertive");
  await vi.waitFor(() => expect(sent).toHaveLength(4));
  await new Promise((r) => setTimeout(r));
  expect(useAnnouncements.getState().assertive?.text).toBe("refused");
});
