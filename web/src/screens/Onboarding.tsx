import { DragRegion } from "../components/DragRegion";
import { useAppStore } from "../stores/appStore";
import { S } from "../strings";

// The first-run screen until the full onboarding lands: one step that finishes it.
export function Onboarding() {
  const finish = useAppStore((s) => s.finishOnboarding);
  return (
    <div className="onboarding">
      <DragRegion className="onboarding-drag" />
      <div className="onboarding-step">
        <img className="mark" src="/logo-mark.svg" alt="" />
        <h1>{S.welcome}</h1>
      </div>
      <div className="onboarding-bar">
        <button className="primary" onClick={finish}>
          {S.startUsing}
        </button>
      </div>
    </div>
  );
}
