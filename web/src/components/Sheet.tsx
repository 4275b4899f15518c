import { AnimatePresence } from "motion/react";
import * as m from "motion/react-m";
import { useLayoutEffect, useRef, type ReactNode } from "react";

interface SheetProps {
  open: boolean;
  onClose(): void;
  label: string;
  width: number;
  // While set, Escape and a click on the dimmed window do nothing (an install is running).
  blocksClose?: boolean;
  children: ReactNode;
}

// A panel over the dimmed window. Focus moves into it when it opens and back to where it
// was when it closes.
export function Sheet({ open, ...rest }: SheetProps) {
  return <AnimatePresence>{open && <SheetPanel {...rest} />}</AnimatePresence>;
}

function SheetPanel({ onClose, label, width, blocksClose = false, children }: Omit<SheetProps, "open">) {
  const panel = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  const blocked = useRef(blocksClose);
  close.current = onClose;
  blocked.current = blocksClose;

  // A layout effect: focus goes back in the same commit that removes the panel, not some
  // frames later when passive effects run (the page would sit on <body> meanwhile).
  useLayoutEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    panel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !blocked.current) {
        e.stopPropagation();
        close.current();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      if (before?.isConnected) before.focus();
    };
  }, []);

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
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        style={{ width }}
        initial={{ opacity: 0, y: 12 }}
        animate={{ opacity: 1, y: 0 }}
        exit={{ opacity: 0, y: 12 }}
        transition={{ duration: 0.15 }}
      >
        {children}
      </m.div>
    </m.div>
  );
}
