import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { LazyMotion, domAnimation } from "motion/react";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import { deliverEvent } from "../shell";
import { useAppStore } from "../stores/appStore";
import { useUpdateStore } from "../stores/updateStore";
import { UpdateSheet } from "./UpdateSheet";

// A faked shell: the install call stays open until the test settles it; the updater's events
// are delivered as the shell delivers them.
let calls: { cmd: string; args: Record<string, unknown> }[] = [];
let settle: { ok(): void; fail(text: string): void } | null = null;
let channel: unknown = null;

function fakeShell() {
  calls = [];
  settle = null;
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: (m: string) => {
          const call = JSON.parse(m) as { cmd: string; args: Record<string, unknown> };
          calls.push(call);
          if (call.cmd !== "updater.download_and_install") return Promise.resolve("null");
          channel = call.args.channel;
          return new Promise((ok, fail) => {
            settle = { ok: () => ok("null"), fail: (text) => fail(new Error(text)) };
          });
        },
      },
    },
  };
}

const send = (event: string, data: unknown = {}) =>
  act(() => deliverEvent("shell://update-progress", { channel, event, data }));
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const sheet = () => screen.queryByRole("dialog");
const restarts = () => calls.filter((c) => c.cmd === "process.restart").length;

function offer(body: string | null = "Faster exports.") {
  act(() => useUpdateStore.setState({ update: { version: "0.1.2", currentVersion: "0.1.1", body }, open: true }));
}

async function startInstall() {
  fireEvent.click(button("Install and Restart"));
  await screen.findByText("Downloading");
}

beforeEach(() => {
  fakeShell();
  useUpdateStore.setState({ update: null, open: false, progress: null, installing: false, error: null });
  useAppStore.setState({ view: "import", exporting: false });
  render(
    <LazyMotion features={domAnimation} strict>
      <UpdateSheet />
    </LazyMotion>,
  );
});

afterEach(async () => {
  // Let an install still waiting end, so the next test starts from a quiet store.
  await act(async () => settle?.fail("done"));
  cleanup();
  delete window.webkit;
});

test("the offer: versions, notes as text with their line breaks, Later closes", async () => {
  offer("Faster exports.\n<b>Kept as text</b>");
  // Read as it opens: its label, then the version it replaces and the notes.
  const dialog = await screen.findByRole("dialog", {
    name: "Kettlebrim 0.1.2 is ready",
    description:
      /^You have 0\.1\.1\. Your projects and settings stay as they are\. Faster exports\.\s<b>Kept as text<\/b>$/,
  });
  expect(dialog.textContent).toContain("You have 0.1.1. Your projects and settings stay as they are.");
  const notes = screen.getByRole("region", { name: "Release notes" });
  expect(notes.textContent).toBe("Faster exports.\n<b>Kept as text</b>");
  expect(notes.querySelector("b")).toBeNull();
  expect(dialog.textContent).not.toContain("Finish the current export or analysis first.");
  fireEvent.click(button("Later"));
  expect(useUpdateStore.getState().open).toBe(false);
});

test("an offer without notes shows no notes box", async () => {
  offer(null);
  await screen.findByRole("dialog", { description: "You have 0.1.1. Your projects and settings stay as they are." });
  expect(screen.queryByRole("region", { name: "Release notes" })).toBeNull();
});

test("a length of 1000 in four chunks counts up to 1, then shows Restarting… and restarts once", async () => {
  offer();
  await screen.findByRole("dialog");
  await startInstall();
  expect(useUpdateStore.getState()).toMatchObject({ progress: 0, installing: true, error: null });
  send("Started", { content_length: 1000 });
  const seen: (number | null)[] = [];
  for (let i = 0; i < 4; i++) {
    send("Progress", { chunk_length: 250 });
    seen.push(useUpdateStore.getState().progress);
    if (i === 1) expect(sheet()!.textContent).toContain("50%");
  }
  expect(seen).toEqual([0.25, 0.5, 0.75, 1]);
  expect(button("Later").disabled && button("Install and Restart").disabled).toBe(true);
  send("Finished");
  expect(useUpdateStore.getState().progress).toBe(1);
  expect(await screen.findByText("Restarting…")).toBeTruthy();
  // The focus waited on the progress line from the press on, and stays as it turns to Restarting….
  expect(document.activeElement?.textContent).toBe("Restarting…");
  expect(restarts()).toBe(0);
  await act(async () => settle!.ok());
  expect(restarts()).toBe(1);
});

test("an unknown length keeps progress null while installing: indeterminate bar, nothing closes it", async () => {
  offer();
  await screen.findByRole("dialog");
  await startInstall();
  send("Started", { content_length: 0 });
  send("Progress", { chunk_length: 4096 });
  expect(useUpdateStore.getState()).toMatchObject({ progress: null, installing: true });
  const bar = screen.getByRole("progressbar", { name: "Downloading" });
  expect(bar.className).toContain("indeterminate");
  expect(bar.getAttribute("aria-valuenow")).toBeNull();
  expect(sheet()!.textContent).not.toMatch(/\d+%/);
  expect(button("Later").disabled).toBe(true);
  expect(button("Install and Restart").disabled).toBe(true);
  fireEvent.keyDown(document, { key: "Escape" });
  fireEvent.mouseDown(screen.getByTestId("sheet-dim"));
  expect(useUpdateStore.getState().open).toBe(true);
  expect(sheet()).not.toBeNull();
});

test("a failure shows its text in red, said in the sheet's alert region, and gives the buttons back with the focus on Install and Restart; a second try starts clean", async () => {
  offer();
  await screen.findByRole("dialog");
  button("Install and Restart").focus();
  await startInstall();
  expect(document.activeElement?.textContent).toBe("Downloading0%");
  expect(screen.getByRole("dialog").contains(document.activeElement)).toBe(true);
  send("Started", { content_length: 1000 });
  send("Progress", { chunk_length: 250 });
  await act(async () => settle!.fail("the update's signature does not match"));
  const error = screen.getByText("the update's signature does not match", { selector: "p" });
  expect(error.className).toBe("error-text");
  expect(within(screen.getByRole("dialog")).getByRole("alert").textContent).toBe(
    "the update's signature does not match",
  );
  expect(useUpdateStore.getState()).toMatchObject({ progress: null, installing: false });
  expect(screen.queryByText("Downloading")).toBeNull();
  expect(button("Later").disabled || button("Install and Restart").disabled).toBe(false);
  expect(document.activeElement).toBe(button("Install and Restart"));
  expect(restarts()).toBe(0);
  await startInstall();
  expect(useUpdateStore.getState().error).toBeNull();
  expect(screen.queryByText("the update's signature does not match", { selector: "p" })).toBeNull();
  fireEvent.keyDown(document, { key: "Escape" });
  expect(sheet()).not.toBeNull();
});

test("a failed restart is shown like a failed install", async () => {
  offer();
  await screen.findByRole("dialog");
  window.webkit!.messageHandlers!.ipc!.postMessage = (m: string) => {
    const call = JSON.parse(m) as { cmd: string; args: Record<string, unknown> };
    calls.push(call);
    return call.cmd === "process.restart"
      ? Promise.reject(new Error("could not restart: denied"))
      : Promise.resolve("null");
  };
  fireEvent.click(button("Install and Restart"));
  expect(await screen.findByText("could not restart: denied", { selector: "p" })).toBeTruthy();
  expect(useUpdateStore.getState()).toMatchObject({ progress: null, installing: false });
});

describe("while an export or an analysis runs", () => {
  test.each([
    ["an export", { exporting: true }],
    ["an analysis", { view: "analyzing" as const }],
  ])("%s: the note shows and Install and Restart is disabled", async (_name, busy) => {
    act(() => useAppStore.setState(busy));
    offer();
    const dialog = await screen.findByRole("dialog");
    expect(dialog.textContent).toContain("Finish the current export or analysis first.");
    expect(button("Install and Restart").disabled).toBe(true);
    expect(button("Later").disabled).toBe(false);
    act(() => useAppStore.setState({ exporting: false, view: "results" }));
    expect(dialog.textContent).not.toContain("Finish the current export or analysis first.");
    expect(button("Install and Restart").disabled).toBe(false);
  });

  test("an install already running shows no note", async () => {
    offer();
    await screen.findByRole("dialog");
    await startInstall();
    act(() => useAppStore.setState({ exporting: true }));
    expect(sheet()!.textContent).not.toContain("Finish the current export or analysis first.");
  });
});
