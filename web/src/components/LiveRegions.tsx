import { useId, useLayoutEffect } from "react";
import { useAnnouncements, type Politeness, type Said } from "../announce";

const LEVELS: Politeness[] = ["polite", "assertive"];

// A pair of live regions, out of sight: the page's, or an open sheet's. Each text said arrives
// as a new node in the newest pair that was already standing, which is what screen readers read.
export function LiveRegions() {
  const id = useId();
  const said = { polite: useAnnouncements((s) => s.polite), assertive: useAnnouncements((s) => s.assertive) };
  const newest = useAnnouncements((s) => s.regions.at(-1) === id);
  // Standing from the commit that draws them, before anything can be said into them.
  useLayoutEffect(() => {
    const { standing, gone } = useAnnouncements.getState();
    standing(id);
    return () => gone(id);
  }, [id]);
  const shown = (s: Said | null) => s !== null && (s.where === id || (s.where === null && newest));
  // What this pair drew is its own from now on: no other pair says it again.
  useLayoutEffect(() => {
    for (const level of LEVELS) {
      const s = said[level];
      if (s && s.where === null && newest) useAnnouncements.getState().claim(level, s.id, id);
    }
  });
  return (
    <div className="visually-hidden">
      {LEVELS.map((level) => (
        <div key={level} role={level === "polite" ? "status" : "alert"} aria-live={level} aria-atomic="true">
          {shown(said[level]) && <span key={said[level]!.id}>{said[level]!.text}</span>}
        </div>
      ))}
    </div>
  );
}
