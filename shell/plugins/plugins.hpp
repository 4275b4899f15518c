// The plug-ins the page may call, one file each. Each adds its operations to the shell; the
// table in registry.cpp names them.
#pragma once

#include "shell/shell.hpp"

namespace kb::shell {

void add_process_plugin(Shell& shell);       // process.*: restart
void add_updater_plugin(Shell& shell);       // updater.*: check, download, install
void add_opener_plugin(Shell& shell);        // opener.*: links and the file manager
void add_dialog_plugin(Shell& shell);        // dialog.*: the open-file dialog
void add_notification_plugin(Shell& shell);  // notification.*: desktop notifications
void add_announcer_plugin(Shell& shell);     // announcer.*: what the screen reader says

}  // namespace kb::shell
