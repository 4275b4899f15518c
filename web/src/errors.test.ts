import { expect, test, vi } from "vitest";
import { installErrorReporting } from "./errors";

test("reports at most five errors per page, cut to their limits", async () => {
  const target = new EventTarget() as unknown as Window;
  const report = vi.fn(async () => null);
  installErrorReporting(target, report);
  const long = "x".repeat(3000);
  target.dispatchEvent(Object.assign(new Event("error"), { message: long, error: { stack: "s".repeat(20000) } }));
  const rejection = Object.assign(new Event("unhandledrejection"), { reason: "plain value" });
  for (let i = 0; i < 6; i++) target.dispatchEvent(rejection);
  expect(report).toHaveBeenCalledTimes(5);
  const calls = report.mock.calls as unknown as [string, string | null][];
  expect(calls[0][0]).toHaveLength(2000);
  expect(calls[0][1]).toHaveLength(16000);
  expect(calls[1]).toEqual(["plain value", null]);
});

test("a failing report is ignored", async () => {
  const target = new EventTarget() as unknown as Window;
  installErrorReporting(target, async () => {
    throw "no";
  });
  target.dispatchEvent(Object.assign(new Event("error"), { message: "m", error: null }));
  await new Promise((r) => setTimeout(r, 0));
});
