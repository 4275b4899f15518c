import { useLayoutEffect, useRef, useState } from "react";
import { visibleRows } from "../screenHelpers";
import type { Project } from "../types";
import { ProjectCard } from "./ProjectCard";

// Tiles keep one height whatever the width, so a row's place follows from its index and only
// the rows in view (and two more each side) are in the page. Row elements are reused as they
// scroll out and in (keyed by slot, not by row), so a fast scroll rewrites tiles instead of
// building new ones.
export const TILE_MIN_WIDTH = 220;
export const TILE_GAP = 16;
export const ROW_HEIGHT = 214;
const OVERSCAN = 2;

export function ProjectGrid({ projects }: { projects: Project[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState({ width: 960, height: 600 });
  const [range, setRange] = useState({ first: 0, last: 0 });
  const columns = Math.max(1, Math.floor((box.width + TILE_GAP) / (TILE_MIN_WIDTH + TILE_GAP)));
  const rows = Math.ceil(projects.length / columns);

  const viewport = useRef(0);
  const measure = () => {
    const el = scroller.current;
    if (!el) return;
    viewport.current = el.clientHeight || box.height;
    const next = visibleRows(el.scrollTop, viewport.current, ROW_HEIGHT, rows, OVERSCAN);
    setRange((r) => (r.first === next.first && r.last === next.last ? r : next));
  };

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const size = () => setBox({ width: el.clientWidth || 960, height: el.clientHeight || 600 });
    size();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(size);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(measure, [rows, box.height]);

  // More slots than rows can be in the range at once, so two rows never share one.
  const slots = Math.ceil(Math.max(box.height, viewport.current) / ROW_HEIGHT) + 2 * OVERSCAN + 2;
  const shown = [];
  for (let r = range.first; r <= Math.min(range.last, rows - 1); r++) {
    shown.push(
      <div
        key={r % slots}
        className="grid-row"
        style={{
          transform: `translateY(${r * ROW_HEIGHT}px)`,
          gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
        }}
      >
        {projects.slice(r * columns, (r + 1) * columns).map((p, column) => (
          <ProjectCard key={column} project={p} />
        ))}
      </div>,
    );
  }
  return (
    <div className="project-grid" ref={scroller} onScroll={measure}>
      <div className="grid-space" style={{ height: rows * ROW_HEIGHT }}>
        {shown}
      </div>
    </div>
  );
}
