// The program's command line, read before the display is opened: "--version" and "--help" are
// answered on standard output without a window, and an unknown option ends the process.
#pragma once

namespace kb::shell {

struct CommandLine {
  bool automation = false;  // WebDriver sessions for the end-to-end tests; not listed in the help
};

// Reads the options. "--version" and "--help" print their answer and exit 0; an unknown option
// prints the error and the usage to standard error and exits 1. `argv` is left as it is (a
// restart runs the same arguments again).
CommandLine read_command_line(int argc, char** argv);

}  // namespace kb::shell
