import { shellApi, systemTitleBar } from "../shell";

// An empty strip the user can move the window by; a double click toggles maximise. Not drawn
// under a title bar of the system's own, which does both.
export function DragRegion({ className }: { className: string }) {
  if (systemTitleBar()) return null;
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
