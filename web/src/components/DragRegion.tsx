import { shellApi } from "../shell";

// An empty strip the user can move the window by; a double click toggles maximise.
export function DragRegion({ className }: { className: string }) {
  return (
    <div
      className={className}
      data-drag-region
      onMouseDown={(e) => {
        if (e.button === 0 && e.detail === 1) void shellApi.startDragging().catch(() => {});
      }}
      onDoubleClick={() => void shellApi.toggleMaximize().catch(() => {})}
    />
  );
}
