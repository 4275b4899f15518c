// Links planted inside the data folder at the names the commands create: the command fails with
// a clear error where a folder is a link, replaces a link at a file name by its own file, and
// nothing outside the data folder changes. The same holds for the names a tool writes itself:
// the preview's partial file and the proxy, the thumbnail's temporary file, a render's partial
// file and its subtitles, the extracted audio, the cloud audio chunks and a link download.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/ai/cloud_transcription.hpp"
#include "core/download/link_download.hpp"
#include "core/media/encoder.hpp"
#include "core/transcript/transcript.hpp"
#include "core/util/files.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/foundation/events.hpp"
#include "desktop/keychain/keychain.hpp"
#include "desktop/models/whisper_models.hpp"
#include "desktop/pipeline/analysis.hpp"
#include "desktop/tools/tool_installer.hpp"
#include "support/fake_http.hpp"
#include "support/font_fixtures.hpp"
#include "support/media_fixtures.hpp"
#include "support/project_id.hpp"
#include "support/speech_model.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::project_id_of;
using kb::test::TempDir;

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
      // FFmpeg writes the preview's partial file itself, then it is renamed into place.
      {"the preview's partial file", "projects/" + id + "/preview.partial.mp4", true,
       [&](const fs::path& data) {
         return std::vector<std::string>{
             "preview_source",
             Json{{"projectDir", (data / "projects" / id).string()}, {"input", video.string()}, {"proxy", true}}
                 .dump()};
       },
       "preview.mp4\"}", "projects/" + id + "/preview.mp4"},
      // A link at the finished name is no finished proxy: it is made and replaces the link.
      {"the preview proxy", "projects/" + id + "/preview.mp4", true,
       [&](const fs::path& data) {
         return std::vector<std::string>{
             "preview_source",
             Json{{"projectDir", (data / "projects" / id).string()}, {"input", video.string()}, {"proxy", true}}
                 .dump()};
       },
       "preview.mp4\"}", "projects/" + id + "/preview.mp4"},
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

namespace {

kb::Answer answer_of(kb::App& app, const std::string& command, Json args) {
  std::promise<kb::Answer> answered;
  auto future = answered.get_future();
  kb::dispatch(app, kb::Call{command, std::move(args)}, [&](kb::Answer a) { answered.set_value(std::move(a)); });
  return future.get();
}

// The next running numbers of the unique temporary names in this process.
std::uint64_t next_unique_number() {
  std::string name = kb::files::unique_sibling("x", "").filename().string();
  std::uint64_t n = 0;
  std::from_chars(name.data() + name.rfind('-') + 1, name.data() + name.size(), n);
  return n + 1;
}

// The files the tools (FFmpeg, yt-dlp) write themselves. Run in this process, so links can be
// planted at the unique temporary names too (this process's id and the next running numbers).
TEST(PlantedLinks, ToolOutputsAreNeverWrittenThrough) {
  TempDir media;
  const fs::path video = media / "talk.mp4";
  kb::test::make_video(video, {.width = 160, .height = 120, .seconds = 2, .audio = true});
  const fs::path ffmpeg_dir = kb::test::real_ffmpeg_dir();
  const std::string id = project_id_of(video);
  const std::string project = "projects/" + id;
  const std::string pid = std::to_string(::getpid());
  auto numbered = [&](const std::string& prefix, const std::string& suffix, std::uint64_t from, std::uint64_t count) {
    std::vector<std::string> names;
    for (std::uint64_t n = from; n < from + count; ++n)
      names.push_back(prefix + pid + "-" + std::to_string(n) + suffix);
    return names;
  };
  const Json render{
      {"request",
       {{"job", "e1"},
        {"project_dir", ""},
        {"input", video.string()},
        {"clips",
         Json::array({Json{{"id", "c1"}, {"start", 0.2}, {"end", 1.4}, {"title", "T"}, {"hook", ""}, {"score", 80u}}})},
        {"aspect", "vertical"},
        {"style_id", "bold-pop"},
        {"font", nullptr}}}};
  auto render_clips = [&](kb::App& app, const fs::path& data) {
    Json args = render;
    args["request"]["project_dir"] = (data / "projects" / id).string();
    auto a = answer_of(app, "render_clips", args);
    return a.ok ? std::string("ok") : a.text;
  };
  struct Case {
    const char* what;
    std::vector<std::string> links;                                  // inside the data folder, each to the outside file
    std::function<std::string(kb::App&, const fs::path& data)> run;  // "ok", or the error
    std::string made;  // a file of our own there afterwards (none: the run checks its own)
  };
  const Case cases[] = {
      {"the thumbnail's temporary file", numbered(project + "/.thumbnail.jpg.", ".tmp.jpg", next_unique_number(), 300),
       [&](kb::App& app, const fs::path&) {
         auto a = answer_of(app, "analyze", Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}});
         return a.ok ? std::string("ok") : a.text;
       },
       project + "/thumbnail.jpg"},
      {"a render's partial file", numbered(project + "/exports/.c1.mp4.", ".partial.mp4", next_unique_number(), 300),
       render_clips, project + "/exports/c1.mp4"},
      {"a render's subtitle file", {project + "/exports/c1.ass"}, render_clips, project + "/exports/c1.ass"},
      // The chunks go into a new folder of the run, so a link at the fixed name is never reached.
      {"a cloud audio chunk",
       {project + "/cloud-audio/chunk000.ogg"},
       [&](kb::App&, const fs::path& data) {
         auto chunks = kb::split_audio_chunks({ffmpeg_dir / "ffmpeg", ffmpeg_dir / "ffprobe"}, video,
                                              data / project / "cloud-audio");
         if (!chunks) return chunks.error().display();
         const bool made = chunks->size() == 1 && fs::is_regular_file(fs::symlink_status(chunks->front().path));
         return made ? std::string("ok") : std::string("no chunk of our own");
       },
       ""},
      // A yt-dlp that resumes its partial file as the real one does: appending to what is there.
      {"a link download's partial file",
       {"downloads/h1/Generic-talk.mp4.part"},
       [&](kb::App&, const fs::path& data) {
         const fs::path ytdlp = media / "yt-dlp";
         kb::test::write_script(ytdlp,
                                "printf video >> Generic-talk.mp4.part\n"
                                "mv Generic-talk.mp4.part Generic-talk.mp4\n"
                                "echo \"[file] $(pwd)/Generic-talk.mp4\"\n");
         auto downloaded = kb::download_link({ytdlp}, "https://example.com/talk.mp4", data / "downloads" / "h1", {});
         return downloaded ? std::string("ok") : downloaded.error().display();
       },
       "downloads/h1/Generic-talk.mp4"},
  };
  for (const auto& c : cases) {
    TempDir home;
    const fs::path data = home / "data";
    kb::App app;
    kb::RecordingEventSink sink;
    app.data_dir_override = data;
    app.events = &sink;
    app.state.tool_paths.set_if_empty({ffmpeg_dir / "ffmpeg", ffmpeg_dir / "ffprobe"});
    app.state.available_encoders.set_if_empty({kb::Encoder::x264});
    kb::test::write_file(home / "victim", "keep me");
    kb::Transcript t{"en", {{0.2, 0.6, "Hello", {}}, {0.7, 1.1, "there.", {}}}};
    fs::create_directories(data / project);
    ASSERT_TRUE(kb::write_transcript_file(data / project / "transcript.json", t));
    for (const auto& link : c.links) {
      fs::create_directories((data / link).parent_path());
      fs::create_symlink(home / "victim", data / link);
    }

    EXPECT_EQ(c.run(app, data), "ok") << c.what;
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / c.made))) << c.what;
    }
    EXPECT_EQ(kb::test::read_file(home / "victim"), "keep me") << c.what;
  }
}

// Every name and its bytes below `folder` (links as "-> target"), to tell that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) out[name] = "-> " + fs::read_symlink(entry.path()).string();
    else if (entry.is_regular_file()) out[name] = kb::test::read_file(entry.path());
    else out[name] = "(folder)";
  }
  return out;
}

// A link to a folder of the user's (holding names our stale-temporary sweep would take for its
// own) planted at each place of a project, before an analysis, an export and a preview: nothing
// outside changes, and each answer is ok or says clearly what is wrong.
TEST(PlantedLinks, AProjectsPlacesNeverLeadOutside) {
  TempDir media;
  const fs::path video = media / "talk.mp4";
  kb::test::make_video(video, {.width = 160, .height = 120, .seconds = 2, .audio = true});
  const fs::path ffmpeg_dir = kb::test::real_ffmpeg_dir();
  const std::string id = project_id_of(video);
  const std::string project = "projects/" + id;
  constexpr const char* kNotOwn = "is not a folder of its own (a link or a file is in its place)";
  struct Case {
    std::string link;  // inside the data folder
    bool to_folder;    // to the user's folder, else to a file in it
    bool transcript;   // the project holds a transcript
    bool cloud;        // the analysis transcribes in the cloud
    // For analyze, render_clips and preview_source: a part of the error, or null for ok.
    const char* analyze;
    const char* render;
    const char* preview;
  };
  const Case cases[] = {
      {project, true, false, false, kNotOwn, "not a Kettlebrim project", "not a Kettlebrim project"},
      {project + "/exports", true, true, false, nullptr, "exports is not a folder of its own", nullptr},
      {project + "/reframe", true, true, false, nullptr, nullptr, nullptr},
      {project + "/cloud-audio", true, false, true, "cloud-audio is not a folder of its own",
       "project has no transcript", nullptr},
      {project + "/transcript.json", false, false, false, "the selected transcription model is not downloaded yet",
       "project has no transcript", nullptr},
      {project + "/clips.json", false, true, false, nullptr, nullptr, nullptr},
      {project + "/clips-active.json", false, true, false, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir home;
    const fs::path data = home / "data";
    const fs::path mine = home / "mine";
    for (const char* name : {"draft.tmp", "budget 2026.xlsx.tmp", "preview.partial.mp4", "audio.tmp.wav",
                             ".report.partial.mp4", "keep.txt"})
      kb::test::write_file(mine / name, std::string("mine: ") + name);
    const auto before = snapshot(mine);

    kb::App app;
    kb::RecordingEventSink sink;
    app.data_dir_override = data;
    app.events = &sink;
    app.state.tool_paths.set_if_empty({ffmpeg_dir / "ffmpeg", ffmpeg_dir / "ffprobe"});
    app.state.available_encoders.set_if_empty({kb::Encoder::x264});
    auto keys = std::make_shared<kb::MemorySecretStore>();
    ASSERT_TRUE(kb::store_api_key(*keys, kb::Provider::openai, "sk-x"));
    app.secrets = keys;
    fs::create_directories(data / "projects");
    if (c.link != project) fs::create_directories(data / project);
    if (c.transcript) {
      kb::Transcript t{"en", {{0.2, 0.6, "Hello", {}}, {0.7, 1.1, "there.", {}}}};
      ASSERT_TRUE(kb::write_transcript_file(data / project / "transcript.json", t));
    }
    fs::create_symlink(c.to_folder ? mine : mine / "keep.txt", data / c.link);

    Json analyze{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}};
    if (c.cloud) analyze["cloud"] = true;
    const Json render{
        {"request",
         {{"job", "e1"},
          {"project_dir", (data / project).string()},
          {"input", video.string()},
          {"clips", Json::array({Json{
                        {"id", "c1"}, {"start", 0.2}, {"end", 1.4}, {"title", "T"}, {"hook", ""}, {"score", 80u}}})},
          {"aspect", "vertical"},
          {"style_id", "bold-pop"},
          {"font", nullptr}}}};
    const Json preview{{"projectDir", (data / project).string()}, {"input", video.string()}, {"proxy", true}};
    const std::pair<const char*, std::pair<Json, const char*>> runs[] = {{"analyze", {analyze, c.analyze}},
                                                                         {"render_clips", {render, c.render}},
                                                                         {"preview_source", {preview, c.preview}}};
    for (const auto& [command, run] : runs) {
      auto a = answer_of(app, command, run.first);
      if (run.second) {
        EXPECT_FALSE(a.ok) << command;
        EXPECT_NE(a.text.find(run.second), std::string::npos) << command << ": " << a.text;
      } else {
        EXPECT_TRUE(a.ok) << command << ": " << a.text;
      }
    }
    EXPECT_EQ(snapshot(mine), before);
    EXPECT_TRUE(fs::is_symlink(data / c.link) || fs::is_regular_file(fs::symlink_status(data / c.link)));
  }
}

}  // namespace

namespace {

// The places of the data folder that are not a project's, each with a link to the user's own
// files planted before a command that reads, writes, lists, uploads or removes there: nothing
// outside changes, nothing of the user's is uploaded, and the answer is ok or a clear text.
TEST(PlantedLinks, NoPlaceOfTheDataFolderIsFollowed) {
  TempDir media;
  const fs::path font = media / "Font.ttf";
  kb::test::write_file(font, kb::test::font_named(u"Planted Sans"));
  kb::test::FakeServer service;
  std::mutex mutex;
  std::vector<std::string> uploaded;
  service.server.Post("/v1/crash", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(mutex);
    uploaded.push_back(req.body);
    res.status = 204;
  });
  // No release is published: the tools step ends at once with what is installed.
  service.server.Get(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  service.start();

  const std::string report = R"({"message":"m","stack":"s"})";
  const std::vector<std::string> report_then_wait{"report_error", report, "--then", "1500", "app_state", "{}"};
  const std::string import = R"({"job":"i1","url":"http://127.0.0.1:9/talk.mp4"})";
  struct Case {
    std::string link;  // inside the data folder
    bool to_file;      // to the user's file, else to the user's folder
    std::vector<std::string> command;
    std::string answer;       // a part of the last line
    std::string made;         // a file of our own at the link's place afterwards
    std::size_t uploads = 0;  // reports the service received
  };
  const Case cases[] = {
      // The report is refused rather than written where the link leads; the upload pass that
      // follows never reads or deletes the user's files. Beside a link at a report's name the
      // new report itself is sent, and only it.
      {"crashes", false, report_then_wait, R"({"ok":null})", ""},
      {"crashes/1700000000000-1.json", true, report_then_wait, R"({"ok":null})", "", 1},
      {"fonts",
       false,
       {"add_caption_font", Json{{"path", font.string()}}.dump()},
       "fonts is not a folder of its own (a link or a file is in its place)",
       ""},
      {"fonts/Font.ttf",
       true,
       {"add_caption_font", Json{{"path", font.string()}}.dump()},
       "Planted Sans",
       "fonts/Font.ttf"},
      {"fonts", false, {"caption_fonts", "{}"}, R"({"ok":[]})", ""},
      {"fonts", false, {"remove_caption_font", R"({"path":"FONTS/taxes.ttf"})"}, "", ""},
      {"models",
       false,
       {"list_models", "{}"},
       "models is not a folder of its own (a link or a file is in its place)",
       ""},
      {"downloads",
       false,
       {"import_url", import},
       "downloads is not a folder of its own (a link or a file is in its place)",
       ""},
      {"tools",
       false,
       {"import_url", import},
       "tools is not a folder of its own (a link or a file is in its place)",
       ""},
      {"downloads/index.json", true, {"import_url", import}, "", ""},
      {"tools/tools.json", true, {"import_url", import}, "", "tools/tools.json"},
      {"app-state.json", true, {"app_state", "{}"}, R"({"ok":{"onboarded":false}})", ""},
      {"app-state.json",
       true,
       {"save_app_state", R"({"state":{"onboarded":true}})"},
       R"({"ok":null})",
       "app-state.json"},
      {"import-settings.json",
       true,
       {"save_import_settings", R"({"settings":{"cloud_transcription":true}})"},
       R"({"ok":null})",
       "import-settings.json"},
      {"ai-settings.json",
       true,
       {"save_ai_settings", R"({"settings":{"provider":null,"models":{},"base_urls":{},"custom_prompt":""}})"},
       R"({"ok":null})",
       "ai-settings.json"},
      {"crash-reporting.json",
       true,
       {"save_crash_settings", R"({"settings":{"enabled":true}})"},
       R"({"ok":null})",
       "crash-reporting.json"},
      // Turning reports off removes the link at "crashes", never what it leads to.
      {"crashes", false, {"save_crash_settings", R"({"settings":{"enabled":false}})"}, R"({"ok":null})", ""},
      {"library.db", true, {"list_projects", "{}"}, "library.db is not a file of our own (a link is in its place)", ""},
      {"library.db-wal",
       true,
       {"list_projects", "{}"},
       "library.db-wal is not a file of our own (a link is in its place)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " " + c.command[0]);
    TempDir home;
    const fs::path data = kb::test::data_dir_for_home(home.path());
    const fs::path mine = home / "mydocs";
    fs::create_directories(mine);
    kb::test::write_file(mine / "taxes.json", R"({"onboarded":true,"my":"tax return 2026"})");
    kb::test::write_file(mine / "readme.txt", "keep");
    kb::test::write_file(mine / "taxes.ttf", kb::test::font_named(u"Taxes"));
    fs::create_directories((data / c.link).parent_path());
    fs::create_symlink(c.to_file ? mine / "taxes.json" : mine, data / c.link);
    const auto before = snapshot(mine);
    std::vector<std::string> command = c.command;
    for (auto& arg : command) {
      if (auto at = arg.find("FONTS"); at != std::string::npos) arg.replace(at, 5, (data / "fonts").string());
    }
    {
      std::lock_guard guard(mutex);
      uploaded.clear();
    }

    auto r = kb::test::kb_call(
        home.path(), command,
        {{"KETTLEBRIM_SERVICE_URL", service.base()}, {kb::kReleaseSiteOriginVariable, service.base()}});
    std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    EXPECT_NE(last.find(c.answer), std::string::npos) << r.out << r.err;
    // A clear text: no raw system text of a followed link.
    EXPECT_EQ(last.find("os error"), std::string::npos) << last;
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(data / c.made))) << r.out << r.err;
    }
    EXPECT_EQ(snapshot(mine), before);
    std::lock_guard guard(mutex);
    EXPECT_EQ(uploaded.size(), c.uploads);
    for (const auto& body : uploaded) EXPECT_EQ(body.find("tax return"), std::string::npos) << body;
  }
}

}  // namespace

namespace {

// The fonts folder swapped for a link to the user's folder and back while fonts are added: the
// held folder is written, never the place the link leads to, and each answer is ok or a clear
// text.
TEST(PlantedLinks, FontAddsRacingALinkSwappedForTheFolderNeverWriteThrough) {
  TempDir home;
  const fs::path data = home / "data";
  const fs::path mine = home / "mine";
  fs::create_directories(mine);
  fs::create_directories(data / "fonts");
  TempDir media;
  const fs::path font = media / "Racer.ttf";
  kb::test::write_file(font, kb::test::font_named(u"Racer"));
  kb::App app;
  app.data_dir_override = data;

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!done) {
      fs::rename(data / "fonts", data / "fonts.away", ec);
      fs::create_symlink(mine, data / "fonts", ec);
      std::this_thread::yield();
      // Only the link goes: a folder an add made meanwhile is renamed over, not removed.
      if (fs::is_symlink(data / "fonts", ec)) fs::remove(data / "fonts", ec);
      fs::rename(data / "fonts.away", data / "fonts", ec);
    }
  });
  int added = 0;
  for (int i = 0; i < 300; ++i) {
    auto a = answer_of(app, "add_caption_font", Json{{"path", font.string()}});
    if (a.ok) {
      ++added;
    } else {
      // A link found at the start, or the folder the add held renamed over while it wrote.
      const bool clear =
          a.text.find("is not a folder of its own (a link or a file is in its place)") != std::string::npos ||
          a.text == "couldn't add the font: the fonts folder was moved or removed while the font was added";
      EXPECT_TRUE(clear) << a.text;
    }
  }
  done = true;
  swapper.join();
  EXPECT_GT(added, 0);
  EXPECT_TRUE(fs::is_empty(mine));
}

}  // namespace
