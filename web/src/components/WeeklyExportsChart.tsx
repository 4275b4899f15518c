import { useLayoutEffect, useRef, useState } from "react";
import { CHART_HEIGHT, chartLayout } from "../screenHelpers";
import { S } from "../strings";

interface Week {
  week_start: number;
  exports: number;
}

const shortDate = (unixSeconds: number) =>
  new Date(unixSeconds * 1000).toLocaleDateString("en", { month: "short", day: "numeric" });

// A bar with only its top corners rounded.
function barPath(x: number, y: number, w: number, h: number, r: number): string {
  return `M${x},${y + h}V${y + r}Q${x},${y} ${x + r},${y}H${x + w - r}Q${x + w},${y} ${x + w},${y + r}V${y + h}Z`;
}

function Chart({ weeks }: { weeks: Week[] }) {
  const box = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(640);
  const [hover, setHover] = useState<number | null>(null);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => el.clientWidth > 0 && setWidth(Math.max(320, el.clientWidth)));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const { lines, slots } = chartLayout(
    weeks.map((w) => w.exports),
    width,
  );
  const hovered = hover === null ? null : weeks[hover];
  return (
    <div className="chart-box" ref={box}>
      <svg
        role="img"
        aria-label={S.chartName}
        width={width}
        height={CHART_HEIGHT}
        viewBox={`0 0 ${width} ${CHART_HEIGHT}`}
      >
        {lines.map((l) => (
          <g key={l.value} className="chart-grid">
            <line x1={28} x2={width} y1={l.y} y2={l.y} />
            <text x={22} y={l.y + 4} textAnchor="end">
              {l.value}
            </text>
          </g>
        ))}
        {slots.map((s, i) => (
          <g key={weeks[i].week_start} onMouseEnter={() => setHover(i)} onMouseLeave={() => setHover(null)}>
            <rect className="chart-slot" x={s.x} y={0} width={s.width} height={CHART_HEIGHT} />
            {s.bar && (
              <path
                className="chart-bar"
                opacity={hover !== null && hover !== i ? 0.45 : 1}
                d={barPath(s.bar.x, s.bar.y, s.bar.width, s.bar.height, s.bar.radius)}
              />
            )}
            {s.label && (
              <text className="chart-axis" x={s.x + s.width / 2} y={196} textAnchor="middle">
                {i === slots.length - 1 ? S.thisWeek : shortDate(weeks[i].week_start)}
              </text>
            )}
          </g>
        ))}
      </svg>
      {hovered && hover !== null && (
        <div className="chart-tip" role="tooltip" style={{ left: slots[hover].x + slots[hover].width / 2 }}>
          <div>
            {S.weekOfLead}
            {shortDate(hovered.week_start)}
          </div>
          <div>{S.clipCount(hovered.exports)}</div>
        </div>
      )}
    </div>
  );
}

// Exports per week for the last twelve weeks, as bars or as a table.
export function WeeklyExportsChart({ weeks }: { weeks: Week[] }) {
  const [table, setTable] = useState(false);
  return (
    <section className="weekly-chart">
      <div className="chart-head">
        <h2>{S.chartTitle}</h2>
        <button className="link" onClick={() => setTable((t) => !t)}>
          {table ? S.showChart : S.showTable}
        </button>
      </div>
      {table ? (
        <table className="chart-table">
          <thead>
            <tr>
              <th>{S.weekOf}</th>
              <th>{S.clipsExported}</th>
            </tr>
          </thead>
          <tbody>
            {[...weeks].reverse().map((w) => (
              <tr key={w.week_start}>
                <td>{shortDate(w.week_start)}</td>
                <td>{w.exports}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <Chart weeks={weeks} />
      )}
    </section>
  );
}
