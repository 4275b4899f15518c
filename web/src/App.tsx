import { AnimatePresence, motion, MotionConfig } from "motion/react";
import { useEffect } from "react";
import { errorText } from "./api";
import { shellApi } from "./shell";
import { useAiStore } from "./stores/aiStore";
import { useAppStore, type Section } from "./stores/appStore";
import { useUpdateStore } from "./stores/updateStore";

const SECTIONS: { id: Section; label: string; icon: string }[] = [
  { id: "home", label: "Home", icon: "M3 11l9-7 9 7v9a1 1 0 0 1-1 1h-5v-6H9v6H4a1 1 0 0 1-1-1z" },
  { id: "library", label: "Library", icon: "M4 4h5v16H4zM10 4h5v16h-5zM16 5l4 1-3 15-4-1z" },
  { id: "exports", label: "Exports", icon: "M12 3v12m0 0l-4-4m4 4l4-4M4 17v3h16v-3" },
  { id: "insights", label: "Insights", icon: "M4 20V10m6 10V4m6 16v-7m4 7H2" },
];

// Empty strips the user can move the window by; a double click toggles maximise.
function DragRegion({ className }: { className: string }) {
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

function Sidebar() {
  const section = useAppStore((s) => s.section);
  const view = useAppStore((s) => s.view);
  const exporting = useAppStore((s) => s.exporting);
  const setSection = useAppStore((s) => s.setSection);
  const openSettings = useAiStore((s) => s.setSettingsOpen);
  const busy = view === "analyzing" ? "Analyzing" : exporting ? "Exporting" : null;
  return (
    <aside className="sidebar">
      <DragRegion className="sidebar-drag" />
      <img className="wordmark" src="/logo-wordmark.svg" alt="Kettlebrim" />
      <nav aria-label="Sections">
        {SECTIONS.map((s) => (
          <button
            key={s.id}
            className={s.id === section ? "nav-item current" : "nav-item"}
            aria-current={s.id === section ? "page" : undefined}
            onClick={() => setSection(s.id)}
          >
            <svg viewBox="0 0 24 24" aria-hidden="true">
              <path d={s.icon} />
            </svg>
            <span>{s.label}</span>
            {s.id === "home" && busy && <span className="busy-dot" title={busy} />}
          </button>
        ))}
      </nav>
      <button className="nav-item settings" onClick={() => openSettings(true)}>
        <svg viewBox="0 0 24 24" aria-hidden="true">
          <circle cx="12" cy="12" r="3" />
          <path d="M12 2v3m0 14v3M2 12h3m14 0h3M5 5l2 2m10 10l2 2M5 19l2-2m10-10l2-2" />
        </svg>
        <span>Settings</span>
      </button>
    </aside>
  );
}

function Placeholder({ title }: { title: string }) {
  return (
    <div className="placeholder">
      <img className="mark" src="/logo-mark.svg" alt="" />
      <h1>{title}</h1>
    </div>
  );
}

const TITLES: Record<Section, string> = { home: "Home", library: "Library", exports: "Exports", insights: "Insights" };

function Main() {
  const section = useAppStore((s) => s.section);
  const view = useAppStore((s) => s.view);
  const update = useUpdateStore((s) => s.update);
  const key = section === "home" ? `home-${view}` : section;
  return (
    <main className="main">
      <div className="top-strip">
        <DragRegion className="top-drag" />
        {update && <button className="update-pill">Update to {update.version}</button>}
      </div>
      <AnimatePresence mode="wait">
        <motion.div
          key={key}
          className="screen"
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: 0.15 }}
        >
          <Placeholder title={TITLES[section]} />
        </motion.div>
      </AnimatePresence>
    </main>
  );
}

function Toast() {
  const toast = useAppStore((s) => s.toast);
  return (
    <AnimatePresence>
      {toast && (
        <motion.div
          className="toast"
          role="status"
          initial={{ opacity: 0, y: 12 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: 12 }}
        >
          {toast}
        </motion.div>
      )}
    </AnimatePresence>
  );
}

export default function App() {
  const onboarded = useAppStore((s) => s.onboarded);
  useEffect(() => {
    const toast = useAppStore.getState().showToast;
    void useAppStore.getState().init().catch((e) => toast(errorText(e)));
    void useAiStore.getState().load().catch(() => {
      // the AI commands land with their own screens
    });
    useUpdateStore.getState().init();
  }, []);
  return (
    <MotionConfig reducedMotion="user">
      {onboarded === null ? (
        <DragRegion className="empty-drag" />
      ) : (
        <div className="frame">
          <Sidebar />
          <Main />
        </div>
      )}
      <Toast />
    </MotionConfig>
  );
}
