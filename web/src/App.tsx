import { AnimatePresence, domAnimation, LazyMotion, MotionConfig, useIsPresent } from "motion/react";
import * as m from "motion/react-m";
import { useEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import { errorText } from "./api";
import { CaptionsSheet } from "./components/CaptionsSheet";
import { CloudConfirmSheet } from "./components/CloudConfirmSheet";
import { DragRegion } from "./components/DragRegion";
import { FindWithAiSheet } from "./components/FindWithAiSheet";
import { LiveRegions } from "./components/LiveRegions";
import { SettingsSheet } from "./components/SettingsSheet";
import { Toast } from "./components/Toast";
import { UpdateSheet } from "./components/UpdateSheet";
import { Onboarding } from "./screens/Onboarding";
import { StartupFailure } from "./screens/StartupFailure";
import { announce } from "./announce";
import { arrivalText, SECTIONS, sectionRow } from "./sections";
import { systemTitleBar } from "./shell";
import { useAiStore } from "./stores/aiStore";
import { useAppStore } from "./stores/appStore";
import { useUpdateStore } from "./stores/updateStore";
import { S } from "./strings";

function Sidebar() {
  const section = useAppStore((s) => s.section);
  const view = useAppStore((s) => s.view);
  const exporting = useAppStore((s) => s.exporting);
  const setSection = useAppStore((s) => s.setSection);
  const openSettings = useAiStore((s) => s.setSettingsOpen);
  const busy = view === "analyzing" ? S.analyzing : exporting ? S.exporting : null;
  return (
    <aside className="sidebar">
      <DragRegion className="sidebar-drag" />
      <img className="wordmark" src="/logo-wordmark.svg" alt={S.appName} />
      <nav aria-label={S.sections}>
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
        <span>{S.settings}</span>
      </button>
    </aside>
  );
}

function TopStrip() {
  const update = useUpdateStore((s) => s.update);
  const setOpen = useUpdateStore((s) => s.setOpen);
  // Under the system's title bar the strip holds only the pill, and only while there is one.
  if (!update && systemTitleBar()) return null;
  return (
    <div className="top-strip">
      <DragRegion className="top-drag" />
      {update && (
        <button className="update-pill" onClick={() => setOpen(true)}>
          {S.updateTo(update.version)}
        </button>
      )}
    </div>
  );
}

// Where focus goes when a screen comes in, so a keyboard or screen-reader user goes on from
// there and not from the top of the page: the control `returnTo` names (the card's "Trim and
// preview" when the editor closes), else the screen's heading, else its first control. An open
// sheet keeps the focus it holds. Returns what took the focus.
function focusScreen(cell: HTMLElement, returnTo: string | null): HTMLElement | null {
  if (document.querySelector('[aria-modal="true"]')) return null;
  const back = returnTo
    ? [...cell.querySelectorAll<HTMLElement>("[data-clip]")].find((c) => c.dataset.clip === returnTo)
    : undefined;
  const heading = cell.querySelector<HTMLElement>("h1");
  if (heading) heading.tabIndex = -1;
  const target =
    back?.querySelector<HTMLElement>(".clip-trim") ??
    heading ??
    cell.querySelector<HTMLElement>("button:not(:disabled), input, select, textarea, [tabindex='0']");
  target?.focus();
  return target ?? null;
}

// A screen fading out takes no clicks: they belong to the one fading in.
function ScreenCell({ screen, returnTo, children }: { screen: string; returnTo: string | null; children: ReactNode }) {
  const present = useIsPresent();
  const cell = useRef<HTMLDivElement>(null);
  const target = useRef(returnTo);
  target.current = returnTo;
  // Where the user now is, said as the screen comes in, before anything the screen itself says
  // (a layout effect: the analysing screen's first stage follows it). A control the focus is
  // given back to (a card's "Trim and preview") is read by the screen reader itself, and the
  // arrival would cut it off; under an open sheet the screen changes unseen and says nothing.
  useLayoutEffect(() => {
    if (present && target.current === null && !document.querySelector('[aria-modal="true"]'))
      announce(arrivalText(screen));
  }, [present, screen]);
  // On coming in, and on coming back while still fading out (the same cell then stays).
  useEffect(() => {
    const el = cell.current;
    if (!present || !el) return;
    let placed = focusScreen(el, target.current);
    // A screen that draws its heading only after a read, or draws it anew, gets the focus put
    // there again, until the user moves it.
    const lost = () =>
      (document.activeElement === null || document.activeElement === document.body) &&
      (placed === null || !placed.isConnected);
    let placing = false;
    const watch = new MutationObserver(() => {
      if (!lost()) return;
      placing = true;
      placed = focusScreen(el, null);
      placing = false;
    });
    const moved = (e: FocusEvent) => {
      if (!placing && e.target !== placed) watch.disconnect();
    };
    watch.observe(el, { childList: true, subtree: true });
    document.addEventListener("focusin", moved);
    return () => {
      watch.disconnect();
      document.removeEventListener("focusin", moved);
    };
  }, [present]);
  return (
    <m.div
      ref={cell}
      className="screen"
      data-screen={screen}
      data-leaving={present ? undefined : ""}
      style={present ? undefined : { pointerEvents: "none" }}
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      // A cross-fade as the coming screen fading in over the leaving one, which stays opaque until
      // it is gone: two full-size layers fading together cost the compositor the frames a section
      // switch waits for.
      exit={{ opacity: 1, transition: { duration: 0.15 } }}
      transition={{ duration: 0.15 }}
    >
      {children}
    </m.div>
  );
}

function Main() {
  const section = useAppStore((s) => s.section);
  const view = useAppStore((s) => s.view);
  const editing = useAppStore((s) => s.editing);
  const key = section === "home" ? `home-${view}` : section;
  const Screen = sectionRow(section).screen;
  // The clip the editor was open on, to give focus back to its card when the editor closes.
  const edited = useRef<string | null>(null);
  const shown = useRef(key);
  useEffect(() => {
    if (editing !== null) edited.current = editing;
    shown.current = key;
  }, [editing, key]);
  const returnTo = key === "home-results" && shown.current === "home-editor" ? edited.current : null;
  return (
    <main className="main">
      <TopStrip />
      {/* The leaving and the coming screen share one cell: the coming one fades in over it. */}
      <div className="screens">
        <AnimatePresence initial={false}>
          <ScreenCell key={key} screen={key} returnTo={returnTo}>
            <Screen view={view} />
          </ScreenCell>
        </AnimatePresence>
      </div>
    </main>
  );
}

function Window() {
  const onboarded = useAppStore((s) => s.onboarded);
  const startupError = useAppStore((s) => s.startupError);
  if (startupError !== null) return <StartupFailure error={startupError} />;
  if (onboarded === null) return <DragRegion className="empty-drag" />;
  return (
    <>
      {onboarded ? (
        <div className="frame">
          <Sidebar />
          <Main />
        </div>
      ) : (
        <Onboarding />
      )}
      <CloudConfirmSheet />
      <CaptionsSheet />
      <SettingsSheet />
      <FindWithAiSheet />
      <UpdateSheet />
      <Toast />
    </>
  );
}

export default function App() {
  useEffect(() => {
    const toast = useAppStore.getState().showToast;
    void useAppStore
      .getState()
      .init()
      .catch((e) => toast(errorText(e)));
    void useAiStore
      .getState()
      .load()
      .catch((e) => toast(errorText(e)));
    useUpdateStore.getState().init();
  }, []);
  // The live regions stand beside whatever the window shows, from the first render on.
  return (
    <>
      <LazyMotion features={domAnimation} strict>
        <MotionConfig reducedMotion="user">
          <Window />
        </MotionConfig>
      </LazyMotion>
      <LiveRegions />
    </>
  );
}
