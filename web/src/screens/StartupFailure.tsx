import { useEffect, useRef } from "react";
import { DragRegion } from "../components/DragRegion";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";

// A start-up read failed: its text and a way to try again. It comes in with the focus on its
// heading, which the failure describes; a retry that fails again comes back the same way.
export function StartupFailure({ error }: { error: string }) {
  const init = useAppStore((s) => s.init);
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), []);
  return (
    <div className="startup-failure" role="alert">
      <DragRegion className="empty-drag" />
      <img className="mark" src="/logo-mark.svg" alt="" />
      <h1 ref={heading} tabIndex={-1} aria-describedby="startup-error">
        {S.couldNotStart}
      </h1>
      <p id="startup-error" className="error-text">
        {error}
      </p>
      <button className="primary" onClick={() => void init()}>
        {S.tryAgain}
      </button>
    </div>
  );
}
