// The plan behind the preview, asked for 450 ms after the last change. Building a plan may
// reframe the clip for seconds on the native side's one worker, so only one request is out at
// a time: changes meanwhile are sent, as their latest parameters, once it answers. An answer or
// failure for parameters that have changed since is dropped.
import { errorText } from "../api";

export const PLAN_DELAY_MS = 450;

export interface PlanRequests<P> {
  // New parameters (and once at opening).
  change(params: P): void;
  // Stops the timer; answers arriving later are dropped.
  dispose(): void;
}

export function planRequests<P, A>(
  request: (params: P) => Promise<A>,
  onAnswer: (answer: A) => void,
  onFailure: (text: string) => void,
): PlanRequests<P> {
  let latest: P | null = null;
  let version = 0;
  let pending = false;
  // The debounce has run out while a request was out: send as soon as it answers.
  let due = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let disposed = false;

  const send = () => {
    due = false;
    pending = true;
    const sent = version;
    const settle = (apply: () => void) => {
      pending = false;
      if (disposed) return;
      if (sent === version) apply();
      if (due) send();
    };
    request(latest as P).then(
      (answer) => settle(() => onAnswer(answer)),
      (e) => settle(() => onFailure(errorText(e))),
    );
  };

  return {
    change(params) {
      if (disposed) return;
      latest = params;
      version += 1;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        if (pending) due = true;
        else send();
      }, PLAN_DELAY_MS);
    },
    dispose() {
      disposed = true;
      if (timer) clearTimeout(timer);
      timer = null;
    },
  };
}
