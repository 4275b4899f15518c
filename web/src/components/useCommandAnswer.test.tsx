import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, expect, test, vi } from "vitest";
import { quietFor, useCommandAnswer } from "./useCommandAnswer";

// Requests the test answers by hand, in any order.
function requests() {
  const sent: { key: string; ok(v: string): void; no(e: unknown): void }[] = [];
  const ask = (key: string) => () =>
    new Promise<string>((ok, no) => {
      sent.push({ key, ok, no });
    });
  const answer = async (i: number, how: "ok" | "no", value: unknown) => {
    await act(async () => {
      if (how === "ok") sent[i].ok(value as string);
      else sent[i].no(value);
    });
  };
  return { sent, ask, answer };
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

test("an answer after a newer request, or after the component has gone, is dropped, failures too", async () => {
  const { sent, ask, answer } = requests();
  const onFailure = vi.fn();
  const { result, rerender, unmount } = renderHook(({ key }) => useCommandAnswer(ask(key), [key], onFailure), {
    initialProps: { key: "a" },
  });
  expect(result.current).toEqual({ answer: null, failure: null });
  rerender({ key: "b" });
  rerender({ key: "c" });
  expect(sent.map((r) => r.key)).toEqual(["a", "b", "c"]);
  // The newest answers first; the older ones, coming after it, change nothing.
  await answer(2, "ok", "answer c");
  await answer(0, "ok", "answer a");
  await answer(1, "no", "failure b");
  expect(result.current).toEqual({ answer: "answer c", failure: null });
  rerender({ key: "d" });
  unmount();
  await answer(3, "no", "failure d");
  expect(onFailure).not.toHaveBeenCalled();
});

test("a failure is its text and is passed on; the next request clears it at once and keeps the last answer", async () => {
  const { ask, answer } = requests();
  const onFailure = vi.fn();
  const { result, rerender } = renderHook(({ key }) => useCommandAnswer(ask(key), [key], onFailure), {
    initialProps: { key: "a" },
  });
  await answer(0, "ok", "answer a");
  rerender({ key: "b" });
  await answer(1, "no", "project library: locked");
  expect(result.current).toEqual({ answer: "answer a", failure: "project library: locked" });
  // An error object gives its message, anything else the general text.
  rerender({ key: "c" });
  expect(result.current).toEqual({ answer: "answer a", failure: null });
  await answer(2, "no", new Error("disk I/O error"));
  rerender({ key: "d" });
  await answer(3, "no", 42);
  expect(onFailure.mock.calls).toEqual([["project library: locked"], ["disk I/O error"], ["Something went wrong."]]);
  expect(result.current.failure).toBe("Something went wrong.");
});

test("no ask asks nothing and keeps what was there; a request aborted during its pause is never sent", async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  const send = vi.fn(async (key: string) => `answer ${key}`);
  const { result, rerender } = renderHook(
    ({ key }) =>
      useCommandAnswer(
        key === null
          ? null
          : async (signal) => {
              await quietFor(300, signal);
              return send(key);
            },
        [key],
      ),
    { initialProps: { key: "a" as string | null } },
  );
  await act(async () => vi.advanceTimersByTime(300));
  expect(result.current.answer).toBe("answer a");
  rerender({ key: "b" });
  await act(async () => vi.advanceTimersByTime(299));
  rerender({ key: null });
  await act(async () => vi.advanceTimersByTime(1000));
  expect(send.mock.calls).toEqual([["a"]]);
  expect(result.current).toEqual({ answer: "answer a", failure: null });
});
