// Sends uncaught errors and unhandled rejections to the program's crash reports.
const MAX_REPORTS = 5;
// Only a bound on what crosses to the native side, which scrubs secrets out and then cuts to
// its own lengths: a cut here must never split a key or an address the scrubber would miss.
export const REPORT_TEXT_LIMIT = 256 * 1024;

const WHITE_SPACE = " \t\n\r\f\v";

// The text, or its part before the last white space at or before the limit.
function capReportText(text: string, limit = REPORT_TEXT_LIMIT): string {
  if (text.length <= limit) return text;
  // The character at the limit may itself be the white space to cut at.
  for (let i = limit; i >= 0; i--) if (WHITE_SPACE.includes(text[i])) return text.slice(0, i);
  return "";
}

type Reporter = (message: string, stack: string | null) => Promise<unknown>;

const lazyReporter: Reporter = async (message, stack) => {
  const { api } = await import("./report");
  return api.reportError(message, stack);
};

export function installErrorReporting(target: Window = window, report: Reporter = lazyReporter): void {
  let sent = 0;
  const send = (message: string, stack: string | null | undefined) => {
    if (sent >= MAX_REPORTS) return;
    sent += 1;
    const s = typeof stack === "string" && stack.length > 0 ? capReportText(stack) : null;
    report(capReportText(message), s).catch(() => {});
  };
  target.addEventListener("error", (e: ErrorEvent) => {
    const err = e.error as { stack?: string } | undefined;
    send(e.message || String(e.error), err?.stack ?? null);
  });
  target.addEventListener("unhandledrejection", (e: PromiseRejectionEvent) => {
    const r = e.reason as unknown;
    if (r instanceof Error) send(r.message, r.stack ?? null);
    else send(String(r), null);
  });
}
