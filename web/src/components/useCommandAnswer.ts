import { useEffect, useRef, useState, type DependencyList } from "react";
import { errorText } from "../api";

export interface CommandAnswer<T> {
  // The newest answer; an earlier one stays while the next is asked for. Null until the first.
  answer: T | null;
  // The text of the newest request's failure; null again as soon as the next one is asked.
  failure: string | null;
}

// Asks for a command's answer while the component is mounted: at mount and again whenever `deps`
// change, as an effect would (a null `ask` asks nothing this time). An answer coming after the
// component has gone, or after a newer request, is dropped, and so is its failure. `ask` gets a
// signal that is aborted then, so work it has not yet begun (a wait before the request) is not
// begun at all. `onFailure` runs as the failure is stored, so what it says comes with what is
// shown.
export function useCommandAnswer<T>(
  ask: ((signal: AbortSignal) => Promise<T>) | null,
  deps: DependencyList,
  onFailure?: (text: string) => void,
): CommandAnswer<T> {
  const [state, setState] = useState<CommandAnswer<T>>({ answer: null, failure: null });
  const failed = useRef(onFailure);
  failed.current = onFailure;
  useEffect(() => {
    if (!ask) return;
    const asked = new AbortController();
    setState((s) => (s.failure === null ? s : { ...s, failure: null }));
    ask(asked.signal).then(
      (answer) => {
        if (!asked.signal.aborted) setState({ answer, failure: null });
      },
      (e: unknown) => {
        if (asked.signal.aborted) return;
        const text = errorText(e);
        setState((s) => ({ ...s, failure: text }));
        failed.current?.(text);
      },
    );
    return () => asked.abort();
    // The caller's deps stand for what `ask` reads, as they would in its own effect.
  }, deps);
  return state;
}

// A pause before a request, so a burst of changes asks once; it never ends once `signal` is
// aborted, and the request after it is then never sent.
export function quietFor(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((done) => {
    const timer = setTimeout(done, ms);
    signal.addEventListener("abort", () => clearTimeout(timer), { once: true });
  });
}
