// Every command that makes a folder inside the data folder, on a data folder that does not exist
// yet (a fresh home): the data folder is made first (mode 0700), then the command's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "desktop/crash/report.hpp"
#include "desktop/models/whisper_models.hpp"
#include "desktop/service/service.hpp"
#include "support/fake_http.hpp"
#include "support/font_fixtures.hpp"
#include "support/media_fixtures.hpp"
#include "support/speech_model.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::TempDir;

TEST(MissingDataFolder, EachFolderMakingCommandMakesItFirst) {
  TempDir media;
  const fs::path font = media / "Cool Font!.ttf";
  kb::test::write_file(font, kb::test::font_named(u"Cool"));
  const fs::path video = media / "talk.mp4";
  kb::test::make_video(video, {.width = 160, .height = 120, .seconds = 1, .audio = true});
  const std::string model = kb::test::speech_model(kb::test::kMinSpeechModelBytes);
  kb::test::FakeServer hub;
  // The owner in this path must match the owner variable set below, or the hub answers 404.
  hub.server.Get(
      "/owner/whisper.cpp/resolve/main/ggml-base.en.bin",
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(model, "application/octet-stream"); });
  hub.start();
  // Nothing listens there: the crash upload and the tools' release site fail at once.
  const std::string closed = "http://127.0.0.1:1";
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> folders;  // made inside the data folder
    const char* answer;                // a part of the answer
  };
  // Two commands are meant to fail: analyze because its fresh home holds no model, import_url
  // because nothing answers at its address. Their folders must be there all the same, so they have
  // to be made before the failure.
  const Case cases[] = {
      {{"add_caption_font", Json{{"path", font.string()}}.dump()}, {"fonts"}, "\"family\":\"Cool\""},
      {{"download_model", R"({"id":"base.en"})"}, {"models"}, "{\"ok\":null}"},
      {{"list_models", "{}"}, {"models"}, "{\"ok\":["},
      {{"analyze", Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}}.dump()},
       {"models", "projects"},
       "the selected transcription model is not downloaded yet"},
      {{"report_error", R"({"message":"page broke"})"}, {kb::crash::kCrashFolder}, "{\"ok\":null}"},
      {{"import_url", Json{{"job", "i1"}, {"url", closed + "/talk.mp4"}}.dump()}, {"downloads", "tools"}, "\"error\""},
  };
  for (const auto& c : cases) {
    // A new home for each case, so no folder can come from an earlier command.
    TempDir home;
    // This just works out the path; making the folder is left to the command.
    const fs::path data = kb::test::data_dir_for_home(home.path());
    std::map<std::string, std::optional<std::string>> env{{kb::kModelHubOriginVariable, hub.base()},
                                                          {kb::kModelHubOwnerVariable, "owner"},
                                                          {kb::kServiceUrlVariable, closed},
                                                          {"KETTLEBRIM_RELEASE_SITE_ORIGIN", closed}};
    auto r = kb::test::kb_call(home.path(), c.command, env);
    // Events may come ahead of the answer, so the last line alone is taken. The search starts at
    // size - 2 to step over the closing line break. With a single line rfind gives npos, and npos
    // + 1 is 0, the start of the text.
    std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_NE(last.find(c.answer), std::string::npos) << c.command[0] << ": " << r.out << r.err;
    // import_url accepts an error of whatever kind, so this rules out the one a missing parent
    // folder would give.
    EXPECT_EQ(last.find("No such file or directory"), std::string::npos) << c.command[0] << ": " << last;
    struct stat info {};
    // Neither lstat nor symlink_status below follows a link, so a link in place of a folder fails
    // these checks.
    ASSERT_EQ(::lstat(data.c_str(), &info), 0) << c.command[0];
    EXPECT_EQ(info.st_mode & 0777, 0700u) << c.command[0];
    for (const auto& folder : c.folders) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(data / folder))) << c.command[0] << ": " << folder;
    }
  }
}

}  // namespace
