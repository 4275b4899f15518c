// What a screen reader should hear as it happens. The desktop's own reader is told through the
// shell (the web view sends it no event when a live region changes); for any other reader,
// results and failures are also put into live regions
// (`LiveRegions`) that stand before their text arrives; a region made together with its text is
// often not read at all. The page has a pair from its first render on, and each open sheet its
// own pair: a modal sheet hides the rest of the page from screen readers, its regions included,
// so what is said while a sheet is open goes into that sheet's regions.
import { create } from "zustand";
import { inShell, shellApi } from "./shell";

export type Politeness = "polite" | "assertive";

// One thing said, and the pair of regions that shows it: the newest pair standing when it is
// drawn claims it (a sheet closing as it speaks leaves it to the page). The id makes a repeat
// of the same text a new node, so it is read again.
export interface Said {
  id: number;
  text: string;
  where: string | null;
}

// Long enough for any reader to have taken the text; then the region is empty again, so reading
// the page later meets no stale message.
export const CLEAR_MS = 10_000;

interface Announcements {
  polite: Said | null;
  assertive: Said | null;
  // The pairs of regions standing, the page's first and the newest sheet's last.
  regions: string[];
  say(text: string, politeness: Politeness): void;
  claim(politeness: Politeness, said: number, where: string): void;
  standing(where: string): void;
  gone(where: string): void;
}

export const useAnnouncements = create<Announcements>()((set, get) => {
  let count = 0;
  const clearing: Record<Politeness, ReturnType<typeof setTimeout> | null> = { polite: null, assertive: null };
  return {
    polite: null,
    assertive: null,
    regions: [],
    say(text, politeness) {
      const timer = clearing[politeness];
      if (timer) clearTimeout(timer);
      set({ [politeness]: { id: ++count, text, where: null } });
      clearing[politeness] = setTimeout(() => {
        clearing[politeness] = null;
        set({ [politeness]: null });
      }, CLEAR_MS);
    },
    claim(politeness, said, where) {
      const now = get()[politeness];
      if (now?.id === said && now.where === null) set({ [politeness]: { ...now, where } });
    },
    standing(where) {
      set({ regions: [...get().regions.filter((r) => r !== where), where] });
    },
    gone(where) {
      set({ regions: get().regions.filter((r) => r !== where) });
    },
  };
});

// Polite waits for the reader to finish what it says; assertive (failures) interrupts it.
export function announce(text: string, politeness: Politeness = "polite"): void {
  if (text.trim() === "") return;
  useAnnouncements.getState().say(text, politeness);
  // Nothing to do when the reader cannot be told: the live regions still say it.
  if (inShell()) shellApi.announce(text, politeness).catch(() => {});
}

// A running stage is said when it starts, and its percentage as it moves, but a percentage only
// once it has moved 10 points or 5 seconds have passed since the last one said: progress events
// come many times a second, and each would be read.
export const STEP_POINTS = 10;
export const STEP_MS = 5000;

export type StageAnnouncer = (key: string | null, label: string, progress: number | undefined) => string | null;

// Gives the text to say for each state of the running stage (null: nothing new to say), with
// the percentage written by `withPercent`.
export function stageAnnouncer(
  withPercent: (label: string, percent: number) => string,
  now: () => number = () => Date.now(),
): StageAnnouncer {
  let stage: string | null = null;
  let percent: number | null = null;
  let at = 0;
  return (key, label, progress) => {
    if (key === null) {
      stage = null;
      return null;
    }
    const p = progress === undefined ? null : Math.round(progress * 100);
    const t = now();
    if (key !== stage) {
      [stage, percent, at] = [key, p, t];
      return p === null ? label : withPercent(label, p);
    }
    if (p === null || p === percent) return null;
    if (Math.abs(p - (percent ?? 0)) < STEP_POINTS && t - at < STEP_MS) return null;
    [percent, at] = [p, t];
    return withPercent(label, p);
  };
}
