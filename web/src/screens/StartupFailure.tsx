import { DragRegion } from "../components/DragRegion";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";

// A start-up read failed: its text and a way to try again.
export function StartupFailure({ error }: { error: string }) {
  const init = useAppStore((s) => s.init);
  return (
    <div className="startup-failure" role="alert">
      <DragRegion className="empty-drag" />
      <img className="mark" src="/logo-mark.svg" alt="" />
      <h1>{S.couldNotStart}</h1>
      <p className="error-text">{error}</p>
      <button className="primary" onClick={() => void init()}>
        {S.tryAgain}
      </button>
    </div>
  );
}
