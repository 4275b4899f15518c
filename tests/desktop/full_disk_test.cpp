// A data folder on a full disk: a small tmpfs in a private mount namespace, filled to the brim
// before each command. The command answers in words, keeps nothing half-written, and once space
// is freed the same command succeeds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/util/json.hpp"
#include "desktop/pipeline/analysis.hpp"
#include "support/font_fixtures.hpp"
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
  // An empty section ends at once.
  auto end = out.compare(at, 3, "--\n") == 0 ? at : out.find("\n--\n", at);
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
  const fs::path font = media / "Test Sans.ttf";
  kb::test::write_file(font, kb::test::font_named(u"Test Sans"));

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
      {"a new analysis of a stored transcript", "analyze",
       [&](const fs::path&) {
         return Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}};
       },
       true, R"({"error":"There isn't enough free space to prepare this video. Free up some space and try again."})",
       R"({"ok":{)", "clips"},
      {"a font", "add_caption_font",
       [&](const fs::path&) {
         return Json{{"path", font.string()}};
       },
       false, R"({"error":"There isn't enough free space to add this font. Free up some space and try again."})",
       R"({"ok":{)", "ttf"},
      {"the settings", "save_import_settings",
       [&](const fs::path&) {
         return Json{{"settings", {{"signin_browser", nullptr}, {"cloud_transcription", true}}}};
       },
       false, R"({"error":"There isn't enough free space to save your settings. Free up some space and try again."})",
       R"({"ok":null})", "settings"},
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

// The clip fits, its library row does not: the export is not answered ok without its row. The
// free space left is the clip's own (measured by a first export) and two pages more.
TEST(FullDisk, AnExportWhoseRowCannotBeWrittenFailsAndTakesItsClipBack) {
  if (kb::test::run({"unshare", "--mount", "--map-root-user", "true"}).status != 0)
    GTEST_SKIP() << "no private mount namespace can be made here";
  TempDir media, home;
  const fs::path video = media / "talk.mp4";
  kb::test::make_video(video, {.width = 320, .height = 240, .seconds = 3, .audio = true});
  const fs::path share = home / ".local" / "share";
  fs::create_directories(share);
  const fs::path project = kb::test::data_dir_for_home(home.path()) / "projects" / project_id_of(video);
  const Json clip{{"id", "c1"}, {"start", 0.2}, {"end", 2.4}, {"title", "T"}, {"hook", ""}, {"score", 80u}};
  const Json args{{"request",
                   {{"job", "e1"},
                    {"project_dir", project.string()},
                    {"input", video.string()},
                    {"clips", Json::array({clip})},
                    {"aspect", "vertical"},
                    {"style_id", nullptr},
                    {"font", nullptr}}}};
  const std::string call = std::string(KB_CALL_PATH) + " render_clips \"$1\"";
  const std::string clip_file = (project / "exports" / "c1.mp4").string();
  const fs::path stored = media / "transcript.json";
  ASSERT_TRUE(
      kb::write_transcript_file(stored, kb::Transcript{"en", {{0.2, 0.6, "Hello", {}}, {0.7, 1.1, "there.", {}}}}));
  const std::string filler = (share / "filler").string();
  // In the namespace: the data folder on its own tmpfs; the project made and exported once with
  // room to spare; the clip's size measured and the clip removed; the disk filled but for it.
  const std::string body =
      "set -u\nmount -t tmpfs -o size=8m tmpfs '" + share.string() + "' || exit 77\nmkdir -p '" + project.string() +
      "'\ncp '" + stored.string() + "' '" + project.string() + "/transcript.json'\n" + call +
      " >/dev/null 2>&1\nsize=$(stat -c %s '" + clip_file + "')\nrm '" + clip_file + "'\ncat /dev/zero > '" + filler +
      "' 2>/dev/null\ntruncate -s -$(( (size + 4095) / 4096 * 4096 + 8192 )) '" + filler + "'\necho full:; " + call +
      " 2>&1; echo --\necho left:; ls '" + project.string() + "/exports'; echo --\nrm '" + filler + "'\necho freed:; " +
      call + " 2>/dev/null; echo --\necho listed:; " + KB_CALL_PATH + " list_exports '{}' 2>/dev/null; echo --\n";
  auto r = kb::test::run({"unshare", "--mount", "--map-root-user", "sh", "-c", body, "sh", args.dump()},
                         {{"HOME", home.path().string()},
                          {"XDG_DATA_HOME", std::nullopt},
                          {"NO_COLOR", "1"},
                          {"KETTLEBRIM_FFMPEG_DIR", kb::test::real_ffmpeg_dir().string()}});
  if (r.status == 77) GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
  const std::string full = section(r.out, "full");
  EXPECT_EQ(answer_in(full),
            R"({"error":"There isn't enough free space to export this clip. Free up some space and try again."})")
      << r.out << r.err;
  // The clip was rendered; only its row failed.
  EXPECT_NE(full.find("could not record export"), std::string::npos) << full;
  EXPECT_EQ(section(r.out, "left").find("c1.mp4"), std::string::npos) << r.out;
  EXPECT_NE(answer_in(section(r.out, "freed")).find("{\"ok\":["), std::string::npos) << r.out;
  // The first export's row and the last one's: none for the clip taken back.
  auto listed = Json::parse(answer_in(section(r.out, "listed")))["ok"];
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  EXPECT_EQ(listed[0]["exists"], true);
}

}  // namespace
