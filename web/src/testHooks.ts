// Hooks for the end-to-end tests, installed only when the program runs under automation.
import { observeCalls, setPretendUnfocused } from "./shell";
import { useAiStore } from "./stores/aiStore";
import { useAppStore } from "./stores/appStore";
import { useUpdateStore } from "./stores/updateStore";

interface Violation {
  directive: string;
  blocked: string;
  source: string;
  line: number;
}

declare global {
  interface Window {
    __KB_TEST__?: {
      state(): unknown;
      pretendUnfocused(value: boolean): void;
      violations(): Violation[];
      timings(): Timings;
      act(store: "app" | "ai", action: string, args: unknown[]): Promise<unknown>;
      checkForUpdate(): Promise<void>;
      startAnalysis(path: string): void;
    };
  }
}

// For the benchmarks: each command's first call and when the frame was first painted, in
// milliseconds since navigation start.
interface Timings {
  calls: Record<string, { started: number; ended: number }>;
  framePainted: number | null;
}

// Stores as plain JSON: sets become arrays, actions drop out.
function plain(value: unknown): unknown {
  return JSON.parse(JSON.stringify(value, (_key, v) => (v instanceof Set ? [...v] : v)));
}

export function installTestHooks(): void {
  const seen: Violation[] = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    seen.push({ directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile, line: e.lineNumber });
  });
  const timings: Timings = { calls: {}, framePainted: null };
  observeCalls((cmd, started, ended) => {
    timings.calls[cmd] ??= { started, ended };
  });
  const unsubscribe = useAppStore.subscribe((s) => {
    if (s.onboarded !== true) return;
    unsubscribe();
    // Painted: the frame after the one that laid the frame out.
    requestAnimationFrame(() => requestAnimationFrame(() => (timings.framePainted = performance.now())));
  });
  window.__KB_TEST__ = {
    state: () => plain({ app: useAppStore.getState(), ai: useAiStore.getState(), update: useUpdateStore.getState() }),
    pretendUnfocused: (value) => setPretendUnfocused(value === true),
    violations: () => seen.slice(),
    timings: () => plain(timings) as Timings,
    // Runs a store action as a screen would (for flows whose screen lives elsewhere).
    act: async (store, action, args) => {
      const state = (store === "ai" ? useAiStore.getState() : useAppStore.getState()) as unknown as Record<
        string,
        unknown
      >;
      const fn = state[action];
      if (typeof fn !== "function") throw new Error(`no action ${action}`);
      return plain((await fn(...args)) ?? null);
    },
    // The check the store otherwise runs 15 s after start.
    checkForUpdate: () => useUpdateStore.getState().check(),
    // An analysis started the way the Home screen starts one.
    startAnalysis: (path) => void useAppStore.getState().start(path),
  };
}
