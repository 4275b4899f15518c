// One copy per user: the first launch owns the application id on the session bus; a later launch
// brings the first window forward and ends.
#pragma once

#include <gtk/gtk.h>

#include <chrono>

namespace kb::shell {

// The window class the desktop entry's StartupWMClass names.
inline constexpr const char* kWindowClass = "Kettlebrim";

// The longest a launch waits for the bus, or for a copy that holds the bundle id, to answer
// before it starts on its own.
inline constexpr std::chrono::milliseconds kRegisterTimeout{5'000};

// Registers the application under the bundle id. Returns false when another copy already runs:
// it has been asked to show its window, and this process should end. Automation runs never
// claim the id, so several of them run side by side.
bool claim_instance(bool automation);

// Ties the window to the application, so a later launch brings it forward.
void attach_window(GtkWidget* window);

}  // namespace kb::shell
