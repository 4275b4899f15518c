// Sends uncaught errors and unhandled rejections to the program's crash reports.
const MAX_REPORTS = 5;
const MESSAGE_LIMIT = 2000;
const STACK_LIMIT = 16000;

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
    const s = typeof stack === "string" && stack.length > 0 ? stack.slice(0, STACK_LIMIT) : null;
    report(message.slice(0, MESSAGE_LIMIT), s).catch(() => {});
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
