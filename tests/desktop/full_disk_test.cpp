// A data folder on a full disk: a small tmpfs in a private mount namespace, filled to the brim
// before each command. The command answers in words, keeps nothing half-written, and once space
// is freed the same command succeeds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/util/json.hpp"
#include "desktop/pipeline/analysis.hpp"
#include "support/media_fixtures.hpp"
#include "support/project_id.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::project_id_of;
using kb::test::TempDir;

// The answer lines between "<mark>:" and the next mark.
std::string section(const std::string& out, const std::string& mark) {
  auto at = out.find(mark + ":\n");
  if (at == std::string::npos) return "(no " + mark + ")";
  at += mark.size() + 2;
  auto end = out.find("\n--\n", at);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The last line of kb-call's output in a section: its answer.
std::string answer_in(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST(FullDisk, CommandsSaySoKeepNothingHalfWrittenAndSucceedOnceThereIsSpace) {
  if (kb::test::run({"unshare", "--mount", "--map-root-user", "true"}).status != 0)
    GTEST_SKIP() << "no private mount namespace can be made here";
  TempDir media;
  const fs::path video = media / "talk.mp4";
  kb::test::make_video(video, {.width = 320, .height = 240, .seconds = 3, .audio = true});
  const std::string id = project_id_of(video);
  const kb::Transcript transcript{"en", {{0.2, 0.6, "Hello", {}}, {0.7, 1.1, "there.", {}}}};
  const fs::path stored = media / "transcript.json";
  ASSERT_TRUE(kb::write_transcript_file(stored, transcript));

  const Json clip{{"id", "c1"}, {"start", 0.2}, {"end", 2.4}, {"title", "T"}, {"hook", ""}, {"score", 80u}};
  struct Case {
    const char* what;
    std::string command;
    std::function<Json(const fs::path& project)> args;
    bool transcript;      // a stored transcript; without one the sound is extracted
    std::string full;     // the answer on a full disk
    std::string freed;    // the answer once space is freed
    std::string outputs;  // what the command writes: none of it may be there after the full disk
  };
  const Case cases[] = {
      {"the sound's extraction", "analyze",
       [&](const fs::path&) {
         return Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}};
       },
       false, R"({"error":"There isn't enough free space to prepare this video. Free up some space and try again."})",
       R"({"error":"the selected transcription model is not downloaded yet"})", "wav"},
      {"an export", "render_clips",
       [&](const fs::path& project) {
         return Json{{"request",
                      {{"job", "e1"},
                       {"project_dir", project.string()},
                       {"input", video.string()},
                       {"clips", Json::array({clip})},
                       {"aspect", "vertical"},
                       {"style_id", "bold-pop"},
                       {"font", nullptr}}}};
       },
       true, R"({"error":"There isn't enough free space to export this clip. Free up some space and try again."})",
       "{\"ok\":[", "mp4"},
      {"a preview", "preview_source",
       [&](const fs::path& project) {
         return Json{{"projectDir", project.string()}, {"input", video.string()}, {"proxy", true}};
       },
       true, R"({"error":"There isn't enough free space to prepare a preview. Free up some space and try again."})",
       "preview.mp4\"}", "mp4"},
      {"saving the clips", "save_clips",
       [&](const fs::path& project) {
         return Json{{"projectDir", project.string()}, {"clips", Json::array({clip})}};
       },
       true, R"({"error":"There isn't enough free space to save your clips. Free up some space and try again."})",
       R"({"ok":null})", "json"},
  };
  const fs::path ffmpeg_dir = kb::test::real_ffmpeg_dir();
  for (const auto& c : cases) {
    TempDir home;
    const fs::path share = home / ".local" / "share";
    fs::create_directories(share);
    const fs::path data = kb::test::data_dir_for_home(home.path());
    const fs::path project = data / "projects" / id;
    const std::string call = std::string(KB_CALL_PATH) + " " + c.command + " \"$1\"";
    // In the namespace: the data folder on its own 4 MiB tmpfs; the project made; the disk
    // filled; the command; what the project holds; space freed; the command again.
    const std::string script =
        "set -u\n"
        "mount -t tmpfs -o size=4m tmpfs '" +
        share.string() +
        "' || exit 77\n"
        "mkdir -p '" +
        project.string() + "/exports'\n" +
        (c.transcript ? "cp '" + stored.string() + "' '" + project.string() + "/transcript.json'\n" : "") +
        "cat /dev/zero > '" + share.string() +
        "/filler' 2>/dev/null\n"
        "echo full:; " +
        call +
        " 2>/dev/null; echo --\n"
        "echo left:; cd '" +
        project.string() +
        "' && find . -type f | sort; echo --\n"
        "rm '" +
        share.string() +
        "/filler'\n"
        "echo freed:; " +
        call + " 2>/dev/null; echo --\n";
    auto r = kb::test::run({"unshare", "--mount", "--map-root-user", "sh", "-c", script, "sh", c.args(project).dump()},
                           {{"HOME", home.path().string()},
                            {"XDG_DATA_HOME", std::nullopt},
                            {"NO_COLOR", "1"},
                            {"KETTLEBRIM_FFMPEG_DIR", ffmpeg_dir.string()}});
    if (r.status == 77) GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
    EXPECT_EQ(answer_in(section(r.out, "full")), c.full) << c.what << "\n" << r.out << r.err;
    const std::string left = section(r.out, "left");
    // Only what the command started with, and no temporary of it.
    for (const char* kept : {".tmp", ".partial", c.outputs.c_str()}) {
      std::string name = left;
      if (std::string(kept) == c.outputs) {
        // The stored transcript is the one JSON file the project starts with.
        auto at = name.find("./transcript.json");
        if (at != std::string::npos) name.erase(at, 17);
      }
      EXPECT_EQ(name.find(kept), std::string::npos) << c.what << ": " << left;
    }
    EXPECT_NE(answer_in(section(r.out, "freed")).find(c.freed), std::string::npos) << c.what << "\n" << r.out << r.err;
  }
}

}  // namespace
