// The program's command line, with no display to open: the answers come before any window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

// Each listed text has to appear somewhere in its stream, and other output around it is allowed.
// An empty list checks nothing.
struct Case {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out_has;  // on standard output
  std::vector<std::string> err_has;  // on standard error
};

TEST(CommandLine, AnsweredWithoutADisplay) {
  const Case cases[] = {
      {{"--version"}, 0, {"Kettlebrim " KB_APP_VERSION "\n"}, {}},
      {{"--help"}, 0, {"Usage:", "--help", "--version"}, {}},
      {{"-h"}, 0, {"--help", "--version"}, {}},
      {{"--no-such-option"}, 1, {}, {"--no-such-option", "Usage:", "--version"}},
      {{"-x"}, 1, {}, {"-x", "Usage:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv{KB_APP_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // With both display variables unset and a bus address that leads nowhere, an answer can't
    // depend on a desktop session. The C locale keeps the messages in the untranslated wording
    // that the cases look for.
    auto r = kb::test::run(argv, {{"DISPLAY", std::nullopt},
                                  {"WAYLAND_DISPLAY", std::nullopt},
                                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                                  {"LANGUAGE", "C"},
                                  {"LC_ALL", "C"}});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto& text : c.out_has) EXPECT_NE(r.out.find(text), std::string::npos) << text << " in:\n" << r.out;
    for (const auto& text : c.err_has) EXPECT_NE(r.err.find(text), std::string::npos) << text << " in:\n" << r.err;
    // The test-only switch stays out of the usage.
    EXPECT_EQ((r.out + r.err).find("--automation"), std::string::npos) << r.out << r.err;
    // A refused option leaves standard output empty, so the usage text has to go to standard
    // error, where a script reading the output won't take it for an answer.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
  auto version = kb::test::run({KB_APP_PATH, "--version"}, {{"DISPLAY", std::nullopt}});
  // Compares the whole output, as the search above would accept extra text around the version.
  EXPECT_EQ(version.out, "Kettlebrim " KB_APP_VERSION "\n");
}

}  // namespace
