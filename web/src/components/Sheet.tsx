import { AnimatePresence, useIsPresent } from "motion/react";
import * as m from "motion/react-m";
import { useLayoutEffect, useRef, type ReactNode } from "react";
import { LiveRegions } from "./LiveRegions";
import { freshElement } from "./useFreshName";

interface SheetProps {
  open: boolean;
  onClose(): void;
  label: string;
  // The id of what the panel says besides its label (the update's version and notes).
  describedBy?: string;
  width: number;
  // While set, Escape and a click on the dimmed window do nothing (an install is running).
  blocksClose?: boolean;
  children: ReactNode;
}

const TABBABLE = "a[href], button, input, select, textarea, summary, video[controls], [tabindex]";

// The controls Tab stops at, in order (a roving group counts with its one stop).
function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (e) =>
      e.tabIndex >= 0 &&
      !(e as HTMLButtonElement).disabled &&
      !e.closest("[hidden]") &&
      (e.checkVisibility?.() ?? true),
  );
}

// A panel over the dimmed window. Focus moves to its first control when it opens, stays inside
// while it is open (Tab and Shift+Tab wrap) and goes back to where it was when it closes: at
// once, as it starts to fade out. Where that control is gone or on a screen fading out (the
// sheet's answer changed the screen) the heading of the screen shown takes the focus instead.
export function Sheet({ open, ...rest }: SheetProps) {
  return <AnimatePresence>{open && <SheetPanel {...rest} />}</AnimatePresence>;
}

function SheetPanel({ onClose, label, describedBy, width, blocksClose = false, children }: Omit<SheetProps, "open">) {
  const panel = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  const blocked = useRef(blocksClose);
  close.current = onClose;
  blocked.current = blocksClose;
  const present = useIsPresent();
  const giveBack = useRef<() => void>(() => {});

  // Layout effects: focus goes back in the same commit that closes the panel, not some frames
  // later when passive effects run (the page would sit on <body> meanwhile).
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const el = panel.current;
    let given = false;
    giveBack.current = () => {
      if (given) return;
      given = true;
      const now = document.activeElement;
      // Focus moved on elsewhere while the panel closed: it stays there.
      if (now !== null && now !== document.body && !el?.contains(now)) return;
      // The opener renamed meanwhile (the captions button, by the style chosen) is a new element.
      const before = opener && freshElement(opener);
      if (before instanceof HTMLElement && before.isConnected && !before.closest("[data-leaving]"))
        return before.focus();
      const heading = document.querySelector<HTMLElement>("[data-screen]:not([data-leaving]) h1");
      if (heading) {
        heading.tabIndex = -1;
        heading.focus();
      }
    };
    const first = el ? tabbables(el)[0] : undefined;
    (first ?? el)?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !blocked.current) {
        e.stopPropagation();
        close.current();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      giveBack.current();
    };
  }, []);
  useLayoutEffect(() => {
    if (!present) giveBack.current();
  }, [present]);

  return (
    <m.div
      className="sheet-dim"
      data-testid="sheet-dim"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
      exit={{ opacity: 0 }}
      transition={{ duration: 0.15 }}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget && !blocked.current) close.current();
      }}
    >
      <m.div
        ref={panel}
        className="sheet"
        role="dialog"
        aria-modal={present ? "true" : undefined}
        aria-label={label}
        aria-describedby={describedBy}
        tabIndex={-1}
        style={{ width }}
        onKeyDown={(e) => {
          if (e.key !== "Tab" || !panel.current) return;
          const all = tabbables(panel.current);
          if (all.length === 0) return e.preventDefault();
          const at = all.indexOf(document.activeElement as HTMLElement);
          // From either end, or from the panel itself, the next stop is at the other end.
          if (e.shiftKey && at <= 0) {
            e.preventDefault();
            all[all.length - 1].focus();
          } else if (!e.shiftKey && (at === all.length - 1 || at < 0)) {
            e.preventDefault();
            all[0].focus();
          }
        }}
        initial={{ opacity: 0, y: 12 }}
        animate={{ opacity: 1, y: 0 }}
        exit={{ opacity: 0, y: 12 }}
        transition={{ duration: 0.15 }}
      >
        {children}
        {/* What is said while the sheet is open: the page's own regions are hidden behind it. */}
        {present && <LiveRegions />}
      </m.div>
    </m.div>
  );
}
