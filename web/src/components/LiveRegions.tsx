import { useId, useLayoutEffect } from "react";
import { useAnnouncements, type Said } from "../announce";

// A pair of live regions, out of sight: the page's, or an open sheet's. Each text said arrives
// as a new node in the newest pair that was already standing, which is what screen readers read.
export function LiveRegions() {
  const id = useId();
  const polite = useAnnouncements((s) => s.polite);
  const assertive = useAnnouncements((s) => s.assertive);
  // Standing from the commit that draws them, before anything can be said into them.
  useLayoutEffect(() => {
    const { standing, gone } = useAnnouncements.getState();
    standing(id);
    return () => gone(id);
  }, [id]);
  return (
    <div className="visually-hidden">
      <div role="status" aria-live="polite" aria-atomic="true">
        <Text said={polite} here={id} />
      </div>
      <div role="alert" aria-live="assertive" aria-atomic="true">
        <Text said={assertive} here={id} />
      </div>
    </div>
  );
}

function Text({ said, here }: { said: Said | null; here: string }) {
  return said?.where === here && <span key={said.id}>{said.text}</span>;
}
