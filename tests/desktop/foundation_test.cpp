/*
 * Exercises the desktop command layer from two sides. In process, JSON arguments go through
 * kb::dispatch and the answer text is compared character by character; through kb_call, the exit
 * status and printed output are checked as well. Saved settings are read back from their files, so
 * the exact stored bytes are part of what is fixed here. The job registry and the log filter are
 * tested directly, without a command. Tests that touch the disk make their own temporary folder
 * and so do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include "core/util/log.hpp"
#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/foundation/jobs.hpp"
#include "desktop/foundation/settings.hpp"
#include "support/support.hpp"

namespace {

using kb::json::Json;

// The callback writes to locals of this function, so dispatch has to answer before it returns.
// Counting the calls catches a command that stays silent as well as one that answers twice, which
// the returned text alone would not show.
kb::Answer call(kb::App& app, std::string command, const char* args) {
  kb::Call c;
  c.command = std::move(command);
  c.args = Json::parse(args);
  kb::Answer out;
  int answers = 0;
  kb::dispatch(app, std::move(c), [&](kb::Answer a) {
    out = std::move(a);
    ++answers;
  });
  EXPECT_EQ(answers, 1);
  return out;
}

TEST(Dispatcher, DecoderFailureTexts) {
  kb::test::TempDir dir;
  kb::App app;
  app.data_dir_override = dir.path();
  struct Case {
    const char* command;
    const char* args;
    const char* error;
  };
  // Values are not converted between types: the number 1 is refused as a boolean. Command names
  // must match exactly, including case and spaces, so the last row has two spaces before "not
  // found": one belongs to the echoed name.
  const Case cases[] = {
      {"cancel_job", "{}", "invalid args `job` for command `cancel_job`: command cancel_job missing required key job"},
      {"cancel_job", R"({"job":null})",
       "invalid args `job` for command `cancel_job`: invalid type: null, expected a string"},
      {"cancel_job", R"({"job":5})",
       "invalid args `job` for command `cancel_job`: invalid type: integer `5`, expected a string"},
      {"save_app_state", "{}",
       "invalid args `state` for command `save_app_state`: command save_app_state missing required key state"},
      {"save_app_state", R"({"state":{"onboarded":1}})",
       "invalid args `state` for command `save_app_state`: invalid type: integer `1`, expected a boolean"},
      {"save_import_settings", R"({"settings":{"signin_browser":"Chrome"}})",
       "invalid args `settings` for command `save_import_settings`: unknown variant `Chrome`, expected one of "
       "`chrome`, "
       "`safari`, `firefox`, `edge`, `brave`, `opera`, `vivaldi`, `chromium`, `whale`"},
      {"App_state", "{}", "Command App_state not found"},
      {"app_state ", "{}", "Command app_state  not found"},
  };
  for (const auto& c : cases) {
    auto a = call(app, c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.text, c.error);
  }
  // The third field marks the call as a bytes payload. The arguments are an empty object just as
  // in the first case above, yet the text must name the payload instead of a missing key.
  kb::Call bytes{"cancel_job", Json::object(), true};
  kb::Answer a;
  kb::dispatch(app, bytes, [&](kb::Answer x) { a = x; });
  EXPECT_EQ(a.text,
            "invalid args `job` for command `cancel_job`: command cancel_job expected a value for key job but the IPC "
            "call used a bytes payload");
}

// The last guard of every answer: a failure never reaches the page empty or as bytes it cannot
// show.
TEST(Dispatcher, FailureTextsAreNeverEmptyOrUnreadable) {
  // Text made up only of whitespace counts as empty and is replaced by a sentence naming the
  // command. The byte 0xFF is never valid in UTF-8, so it becomes U+FFFD, written here as its
  // three bytes, while the text around it stays.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Something went wrong and no reason was given (in import_url)."},
      {" \n\t", "Something went wrong and no reason was given (in import_url)."},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"Not found.", "Not found."},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(kb::shown_failure_text("import_url", text), shown) << text;
}

TEST(Dispatcher, EchoedInputIsCut) {
  kb::test::TempDir dir;
  kb::App app;
  app.data_dir_override = dir.path();
  // Ten mebibytes of one letter: an echo that was not cut would carry all of it back to the
  // caller.
  const std::string huge(10 << 20, 'x');
  auto unknown = call(app, huge, "{}");
  EXPECT_EQ(unknown.text, "Command " + std::string(200, 'x') + "\u2026 not found");

  // Cut on a code-point boundary: 199 letters and a two-byte letter make the 200.
  const std::string wide = std::string(199, 'a') + "\u00e9" + huge;
  auto typed = call(app, "save_app_state", Json{{"state", {{"onboarded", wide}}}}.dump().c_str());
  EXPECT_EQ(typed.text, "invalid args `state` for command `save_app_state`: invalid type: string \"" +
                            std::string(199, 'a') + "\u00e9\u2026\", expected a boolean");
  auto variant = call(app, "save_import_settings", Json{{"settings", {{"signin_browser", huge}}}}.dump().c_str());
  // Only a bound is checked here, because the message also lists the accepted names after the cut
  // value.
  EXPECT_LT(variant.text.size(), 600u);
}

TEST(Dispatcher, SettingsRoundTripAndExtraKeysIgnored) {
  kb::test::TempDir dir;
  kb::App app;
  // The "data" folder is not created here. The first read must therefore give defaults from a
  // missing folder, and the first save must create it.
  app.data_dir_override = dir.path() / "data";
  EXPECT_EQ(call(app, "app_state", "{}").text, R"({"onboarded":false})");
  EXPECT_EQ(call(app, "save_app_state", R"({"state":{"onboarded":true},"extra":1})").text, "null");
  EXPECT_EQ(kb::test::read_file(dir.path() / "data/app-state.json"), "{\n  \"onboarded\": true\n}");
  EXPECT_EQ(call(app, "import_settings", "{}").text, R"({"signin_browser":null,"cloud_transcription":false})");
  // A browser may arrive as a plain name or as an object with that name as its single key and null
  // as its value. Both mean the same, and the file gets the plain form. The omitted
  // cloud_transcription is stored as false.
  EXPECT_EQ(call(app, "save_import_settings", R"({"settings":{"signin_browser":{"brave":null}}})").text, "null");
  EXPECT_EQ(kb::test::read_file(dir.path() / "data/import-settings.json"),
            "{\n  \"signin_browser\": \"brave\",\n  \"cloud_transcription\": false\n}");
  // Cancelling a job that is not registered succeeds, so a cancel that comes after the job's end
  // is no error.
  EXPECT_EQ(call(app, "cancel_job", R"({"job":"nobody"})").text, "null");
}

TEST(Settings, UnreadableFilesReadAsDefaultsAndStayUntouched) {
  kb::test::TempDir dir;
  struct Case {
    const char* text;
    bool onboarded;
  };
  // A repeated known key spoils the whole file even when both values agree. Whitespace after the
  // object is accepted but other text is not, and an array is read by position, so "[true]" sets
  // onboarded.
  const Case app_cases[] = {
      {R"({"onboarded":true,"other":[1,2]})", true},
      {R"({"onboarded":true,"onboarded":true})", false},
      {"{\"onboarded\":true}\n  ", true},
      {"{\"onboarded\":true}\nx", false},
      {R"({"onboarded":1})", false},
      {"[true]", true},
      {"\xff", false},
  };
  for (const auto& c : app_cases) {
    kb::test::write_file(dir / "app-state.json", c.text);
    EXPECT_EQ(kb::load_app_state(dir.path()).onboarded, c.onboarded) << c.text;
    // Loading must not rewrite the file, not even when its content was rejected and defaults were
    // returned.
    EXPECT_EQ(kb::test::read_file(dir / "app-state.json"), c.text);
  }
  struct ImportCase {
    const char* text;
    std::optional<kb::SigninBrowser> browser;
    bool cloud;
  };
  // One bad value discards the good ones too: with the unknown name "Chrome", cloud_transcription
  // comes back false although the file says true. The object form needs exactly one key, and its
  // value must be null.
  const ImportCase import_cases[] = {
      {R"({"cloud_transcription":true})", std::nullopt, true},
      {R"({"signin_browser":"firefox"})", kb::SigninBrowser::firefox, false},
      {R"({"signin_browser":"Chrome","cloud_transcription":true})", std::nullopt, false},
      {R"({"signin_browser":{"brave":null}})", kb::SigninBrowser::brave, false},
      {R"({"signin_browser":{"brave":1}})", std::nullopt, false},
      {R"({"signin_browser":{"brave":null,"edge":null}})", std::nullopt, false},
      {R"({"cloud_transcription":"true"})", std::nullopt, false},
  };
  for (const auto& c : import_cases) {
    kb::test::write_file(dir / "import-settings.json", c.text);
    auto s = kb::load_import_settings(dir.path());
    EXPECT_EQ(s.signin_browser, c.browser) << c.text;
    EXPECT_EQ(s.cloud_transcription, c.cloud) << c.text;
  }
}

TEST(JobsRegistry, CancelReachesOnlyTheCurrentRegistration) {
  kb::JobRegistry jobs;
  jobs.cancel("missing");
  auto first = jobs.add("j");
  // Adding the same name again replaces the entry, so the cancel below stops the second token and
  // the first can no longer be reached by name.
  auto second = jobs.add("j");
  jobs.cancel("j");
  EXPECT_FALSE(first.stop_requested());
  EXPECT_TRUE(second.stop_requested());
  jobs.remove("j");
  auto third = jobs.add("k");
  jobs.remove("k");
  jobs.cancel("k");
  EXPECT_FALSE(third.stop_requested());
  // One remove was enough for "j" although it was added twice, since the name held a single entry.
  EXPECT_TRUE(jobs.size() == 0);
}

TEST(LogFilter, DefaultEmptyAndAllOrNothing) {
  using L = kb::log::Level;
  // A null pointer stands for an unset variable and gives the defaults: info for the program
  // itself, warn for the other target.
  auto def = kb::log::filter_from_env(nullptr);
  EXPECT_EQ(def.level_for("kettlebrim"), L::info);
  EXPECT_EQ(def.level_for("whisper"), L::warn);

  // Set but empty differs from unset: it turns logging off for both targets.
  auto off = kb::log::filter_from_env("");
  EXPECT_EQ(off.level_for("kettlebrim"), L::off);
  EXPECT_EQ(off.level_for("whisper"), L::off);

  // The unknown level "loud" invalidates the whole text, so the valid "debug" before it is dropped
  // too and the defaults return.
  auto bad = kb::log::filter_from_env("debug,whisper=loud");
  EXPECT_EQ(bad.level_for("kettlebrim"), L::info);
  EXPECT_EQ(bad.level_for("whisper"), L::warn);

  // A bare level applies to targets without their own entry, and the empty item between the commas
  // is skipped. An entry also covers nested names: library::sql sets library::sql::x, but not its
  // parent library, which falls back to warn.
  auto custom = kb::log::filter_from_env("warn,,whisper=debug,library::sql=trace");
  EXPECT_EQ(custom.level_for("kettlebrim"), L::warn);
  EXPECT_EQ(custom.level_for("whisper"), L::debug);
  EXPECT_EQ(custom.level_for("library::sql::x"), L::trace);
  EXPECT_EQ(custom.level_for("library"), L::warn);
}

TEST(KbCall, DoneMeansOfTheFoundation) {
  kb::test::TempDir home;
  auto r = kb::test::kb_call(home.path(), {"app_state"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\":{\"onboarded\":false}}\n");

  r = kb::test::kb_call(home.path(), {"save_app_state", R"({"state":{"onboarded":true}})"});
  EXPECT_EQ(r.out, "{\"ok\":null}\n");
  EXPECT_EQ(kb::test::read_file(kb::test::data_dir_for_home(home.path()) / "app-state.json"),
            "{\n  \"onboarded\": true\n}");
  EXPECT_EQ(kb::test::kb_call(home.path(), {"app_state"}).out, "{\"ok\":{\"onboarded\":true}}\n");
  // The mask leaves only the permission bits for owner, group and others, so the folder must be
  // exactly 0700.
  EXPECT_EQ(
      std::filesystem::status(kb::test::data_dir_for_home(home.path())).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_all);

  r = kb::test::kb_call(home.path(), {"save_app_state", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"invalid args `state` for command `save_app_state`: command save_app_state missing required "
            "key state\"}\n");

  // The answer to the command after --then is printed first, and the exit status is still 1
  // because the first command failed.
  r = kb::test::kb_call(home.path(), {"nope", "{}", "--then", "10", "cancel_job", R"({"job":"x"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\"then\":\"cancel_job\",\"ok\":null}\n{\"error\":\"Command nope not found\"}\n");
}

TEST(KbCall, DeeplyNestedArgumentsAndFilesAreReadingErrorsNotCrashes) {
  kb::test::TempDir home;
  // As deep as one command-line argument may be; the page's messages go through the same reader.
  const std::size_t levels = 60000;
  // 120,000 brackets in all, which stays below the 131,072 bytes Linux allows for a single
  // argument.
  std::string deep = std::string(levels, '[') + std::string(levels, ']');
  auto r = kb::test::kb_call(home.path(), {"app_state", R"({"x":)" + deep + "}"});
  // Arguments that cannot be parsed end with status 2, unlike a command that ran and answered with
  // an error, which ends with 1.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("arguments of app_state are not JSON: nesting deeper than 512 levels at line 1 column"),
            std::string::npos)
      << r.err;
  // A stored file whose known value is that deep reads as unreadable: its defaults.
  const auto state_file = kb::test::data_dir_for_home(home.path()) / "app-state.json";
  kb::test::write_file(state_file, R"({"onboarded":)" + deep + "}");
  r = kb::test::kb_call(home.path(), {"app_state"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":{\"onboarded\":false}}\n");
  // An unknown key is skipped with its value, however deep, and never reaches the writer.
  kb::test::write_file(state_file, R"({"onboarded":true,"x":)" + deep + "}");
  r = kb::test::kb_call(home.path(), {"app_state"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":{\"onboarded\":true}}\n");
}

TEST(KbCall, XdgDataHomeChoosesTheFolderWhenAbsolute) {
  kb::test::TempDir home;
  auto xdg = home.path() / "xdg";
  kb::test::kb_call(home.path(), {"save_app_state", R"({"state":{"onboarded":true}})"},
                    {{"XDG_DATA_HOME", xdg.string()}});
  EXPECT_TRUE(std::filesystem::exists(xdg / "com.quillfenworks.kettlebrim/app-state.json"));
  // A relative value is ignored, as the XDG base directory rules ask, and the save lands in the
  // default folder under the home.
  kb::test::kb_call(home.path(), {"save_app_state", R"({"state":{"onboarded":true}})"},
                    {{"XDG_DATA_HOME", "relative"}});
  EXPECT_TRUE(std::filesystem::exists(kb::test::data_dir_for_home(home.path()) / "app-state.json"));
}

}  // namespace
