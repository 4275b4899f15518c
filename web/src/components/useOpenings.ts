import { useState } from "react";

// Counts the openings of a sheet. A sheet opened again while it is still fading out keeps its
// panel; content keyed by this count starts afresh anyway.
export function useOpenings(open: boolean): number {
  const [count, setCount] = useState(open ? 1 : 0);
  const [was, setWas] = useState(open);
  if (open !== was) {
    setWas(open);
    if (open) setCount(count + 1);
  }
  return count;
}
