import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { LazyMotion, domAnimation } from "motion/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { useAiStore } from "../stores/aiStore";
import { useAppStore } from "../stores/appStore";
import type { CloudDecision } from "../types";
import { CloudConfirmSheet } from "./CloudConfirmSheet";

const decisions: CloudDecision[] = [];

function ask(minutes: number, usd: number, has_key: boolean) {
  act(() =>
    useAppStore.setState({
      cloudConfirm: {
        minutes,
        usd,
        has_key,
        decide: (d) => {
          decisions.push(d);
          useAppStore.setState({ cloudConfirm: null });
        },
      },
    }),
  );
}

beforeEach(() => {
  decisions.length = 0;
  useAiStore.setState({ settingsOpen: false });
  render(
    <LazyMotion features={domAnimation} strict>
      <CloudConfirmSheet />
    </LazyMotion>,
  );
});
afterEach(() => {
  cleanup();
  useAppStore.setState({ cloudConfirm: null });
  vi.restoreAllMocks();
});

test("with a key: the length and cost, and each button decides", async () => {
  for (const [button, decision] of [
    ["Transcribe", "cloud"],
    ["Use this computer instead (free)", "local"],
    ["Cancel", "cancel"],
  ] as const) {
    ask(125, 0.75, true);
    const sheet = await screen.findByRole("dialog", { name: "Transcribe with OpenAI?" });
    expect(sheet.textContent).toContain("Estimated cost · 2 h 5 min of audio");
    expect(sheet.textContent).toContain("$0.75");
    expect(screen.queryByText("Add your OpenAI API key first.", { exact: false })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(decisions.at(-1)).toBe(decision);
  }
});

test("without a key Transcribe is disabled; Open Settings cancels and opens Settings; Escape cancels", async () => {
  ask(0.4, 0.002, false);
  await screen.findByRole("dialog");
  // The sentence carries its space itself: a text of white space alone is dropped from the
  // accessible tree, which would run the sentence into the link.
  const line = screen.getByText("Add your OpenAI API key first.", { exact: false });
  expect([...line.childNodes].map((n) => n.textContent)).toEqual(["Add your OpenAI API key first. ", "Open Settings"]);
  expect((screen.getByRole("button", { name: "Transcribe" }) as HTMLButtonElement).disabled).toBe(true);
  expect(screen.getByRole("dialog").textContent).toContain("1 min of audio");
  fireEvent.click(screen.getByRole("button", { name: "Open Settings" }));
  expect([decisions, useAiStore.getState().settingsOpen]).toEqual([["cancel"], true]);

  ask(3, 0.018, false);
  await screen.findByRole("dialog");
  fireEvent.keyDown(document, { key: "Escape" });
  expect(decisions).toEqual(["cancel", "cancel"]);
});
