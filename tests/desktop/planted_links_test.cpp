// Links planted inside the data folder at the names the commands create: the command fails with
// a clear error where a folder is a link, replaces a link at a file name by its own file, and
// nothing outside the data folder changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/transcript/transcript.hpp"
#include "desktop/models/whisper_models.hpp"
#include "desktop/pipeline/analysis.hpp"
#include "support/fake_http.hpp"
#include "support/media_fixtures.hpp"
#include "support/speech_model.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::TempDir;

std::string project_id_of(const fs::path& video) {
  auto canonical = fs::canonical(video);
  struct stat info {};
  ::stat(canonical.c_str(), &info);
  return kb::project_id_for(canonical, static_cast<std::uint64_t>(info.st_size),
                            static_cast<std::uint64_t>(info.st_mtim.tv_sec));
}

TEST(PlantedLinks, CommandsNeverWriteThroughThem) {
  TempDir media;
  const fs::path video = media / "talk.mp4";
  kb::test::make_video(video, {.width = 160, .height = 120, .seconds = 2, .audio = true});
  const std::string model = kb::test::speech_model(kb::test::kMinSpeechModelBytes);
  kb::test::FakeServer hub;
  hub.server.Get(
      "/owner/whisper.cpp/resolve/main/ggml-base.en.bin",
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(model, "application/octet-stream"); });
  hub.start();
  const std::string id = project_id_of(video);
  const std::string analyze = Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}}.dump();
  auto render = [&](const fs::path& data) {
    return Json{
        {"request",
         {{"job", "e1"},
          {"project_dir", (data / "projects" / id).string()},
          {"input", video.string()},
          {"clips", Json::array({Json{
                        {"id", "c1"}, {"start", 0.2}, {"end", 1.4}, {"title", "T"}, {"hook", ""}, {"score", 80u}}})},
          {"aspect", "vertical"},
          {"style_id", "bold-pop"},
          {"font", nullptr}}}}
        .dump();
  };
  struct Case {
    const char* what;
    std::string link;  // inside the data folder
    bool to_file;      // the link points at the outside file, else at the outside folder
    std::function<std::vector<std::string>(const fs::path& data)> command;
    const char* error;  // null: the command succeeds
    std::string made;   // a file the command made at the link's place
  };
  const Case cases[] = {
      {"the model's temporary file", "models/ggml-base.en.bin.part", true,
       [](const fs::path&) {
         return std::vector<std::string>{"download_model", R"({"id":"base.en"})"};
       },
       nullptr, "models/ggml-base.en.bin"},
      {"the models folder", "models", false,
       [](const fs::path&) {
         return std::vector<std::string>{"download_model", R"({"id":"base.en"})"};
       },
       "models is not a folder of its own (a link or a file is in its place)", ""},
      {"the projects folder", "projects", false,
       [&](const fs::path&) {
         return std::vector<std::string>{"analyze", analyze};
       },
       "is not a folder of its own (a link or a file is in its place)", ""},
      {"the extracted audio's temporary file", "projects/" + id + "/audio.tmp.wav", true,
       [&](const fs::path&) {
         return std::vector<std::string>{"analyze", analyze};
       },
       "the selected transcription model is not downloaded yet", "projects/" + id + "/audio.wav"},
      {"a project's exports folder", "projects/" + id + "/exports", false,
       [&](const fs::path& data) {
         return std::vector<std::string>{"render_clips", render(data)};
       },
       "exports is not a folder of its own (a link or a file is in its place)", ""},
      // The keyframes cache is only an optimisation: the clip renders, the cache is not written.
      {"a project's reframe folder", "projects/" + id + "/reframe", false,
       [&](const fs::path& data) {
         return std::vector<std::string>{"render_clips", render(data)};
       },
       "{\"ok\":[", ""},
  };
  for (const auto& c : cases) {
    TempDir home;
    const fs::path data = kb::test::data_dir_for_home(home.path());
    const fs::path outside = home / "outside";
    fs::create_directories(outside / "folder");
    kb::test::write_file(outside / "victim", "keep me");
    fs::create_directories((data / c.link).parent_path());
    if (std::string(c.command(data)[0]) == "render_clips") {
      kb::Transcript t{"en", {{0.2, 0.6, "Hello", {}}, {0.7, 1.1, "there.", {}}}};
      ASSERT_TRUE(kb::write_transcript_file(data / "projects" / id / "transcript.json", t));
    }
    fs::create_symlink(c.to_file ? outside / "victim" : outside / "folder", data / c.link);

    std::map<std::string, std::optional<std::string>> env{{kb::kModelHubOriginVariable, hub.base()},
                                                          {kb::kModelHubOwnerVariable, "owner"}};
    auto r = kb::test::kb_call(home.path(), c.command(data), env);
    std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    if (c.error) {
      EXPECT_NE(last.find(c.error), std::string::npos) << c.what << ": " << r.out << r.err;
    } else {
      EXPECT_EQ(last, "{\"ok\":null}\n") << c.what << ": " << r.out << r.err;
    }
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / c.made))) << c.what << ": " << r.out << r.err;
    }
    EXPECT_EQ(kb::test::read_file(outside / "victim"), "keep me") << c.what;
    EXPECT_TRUE(fs::is_empty(outside / "folder")) << c.what;
  }
}

}  // namespace
