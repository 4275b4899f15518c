import { AnimatePresence } from "motion/react";
import * as m from "motion/react-m";
import { useAppStore } from "../stores/appStore";

// Seen at the bottom of the window; screen readers hear its text from the live regions.
export function Toast() {
  const toast = useAppStore((s) => s.toast);
  return (
    <AnimatePresence>
      {toast && (
        <m.div
          key="toast"
          className="toast"
          initial={{ opacity: 0, y: 12 }}
          animate={{ opacity: 1, y: 0 }}
          exit={{ opacity: 0, y: 12 }}
        >
          {toast}
        </m.div>
      )}
    </AnimatePresence>
  );
}
