import { expect, test, vi } from "vitest";
import { REPORT_TEXT_LIMIT, installErrorReporting } from "./errors";

test("reports at most five errors per page, whole up to the limit", async () => {
  const target = new EventTarget() as unknown as Window;
  const report = vi.fn(async () => null);
  installErrorReporting(target, report);
  const long = "x".repeat(3000);
  target.dispatchEvent(Object.assign(new Event("error"), { message: long, error: { stack: "s".repeat(20000) } }));
  const rejection = Object.assign(new Event("unhandledrejection"), { reason: "plain value" });
  for (let i = 0; i < 6; i++) target.dispatchEvent(rejection);
  expect(report).toHaveBeenCalledTimes(5);
  const calls = report.mock.calls as unknown as [string, string | null][];
  // The native side scrubs first and cuts afterwards, so the page passes these on whole.
  expect(calls[0][0]).toHaveLength(3000);
  expect(calls[0][1]).toHaveLength(20000);
  expect(calls[1]).toEqual(["plain value", null]);
});

test("no cut leaves part of a secret", () => {
  const filler = (n: number) => "ab ".repeat(Math.ceil(n / 3)).slice(0, n - 1) + " ";
  const secrets = [
    { text: "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY", tell: "AIza" },
    { text: "sk-proj-4f9Qz8LmT2xVb7Nc", tell: "sk-" },
    { text: "jane.doe@mail.example.org", tell: "jane" },
  ];
  // Where the page used to cut, and where it caps now.
  const cuts = [2000, 16000, REPORT_TEXT_LIMIT];
  for (const at of cuts) {
    for (const secret of secrets) {
      for (let inside = 1; inside < secret.text.length; inside++) {
        const target = new EventTarget() as unknown as Window;
        const report = vi.fn(async () => null);
        installErrorReporting(target, report);
        const text = filler(at - inside) + secret.text + " tail";
        target.dispatchEvent(Object.assign(new Event("error"), { message: text, error: { stack: text } }));
        const [message, stack] = (report.mock.calls as unknown as [string, string][])[0];
        for (const part of [message, stack]) {
          expect(part.length).toBeLessThanOrEqual(REPORT_TEXT_LIMIT);
          // Either the whole secret goes to the scrubber or none of it does.
          const whole = part.includes(secret.text + " ");
          const none = !part.includes(secret.tell);
          expect(whole || none, `${at} ${secret.text} cut after ${inside}`).toBe(true);
        }
      }
    }
  }
});

test("a failing report is ignored", async () => {
  const target = new EventTarget() as unknown as Window;
  installErrorReporting(target, async () => {
    throw "no";
  });
  target.dispatchEvent(Object.assign(new Event("error"), { message: "m", error: null }));
  await new Promise((r) => setTimeout(r, 0));
});
