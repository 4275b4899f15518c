import { useAnnouncements, type Said } from "../announce";

// The page's two live regions, out of sight. Each text said arrives as a new node in a region
// that was already there, which is what screen readers read.
export function LiveRegions() {
  const polite = useAnnouncements((s) => s.polite);
  const assertive = useAnnouncements((s) => s.assertive);
  return (
    <div className="visually-hidden">
      <div role="status" aria-live="polite" aria-atomic="true" data-live="polite">
        <Said said={polite} />
      </div>
      <div role="alert" aria-live="assertive" aria-atomic="true" data-live="assertive">
        <Said said={assertive} />
      </div>
    </div>
  );
}

function Said({ said }: { said: Said | null }) {
  return said && <span key={said.id}>{said.text}</span>;
}
