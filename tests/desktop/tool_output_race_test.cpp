// A local process racing each write a tool makes in the data folder: as fast as it can, it renames
// a link to an outside file over every new file of the output's names, swaps every new folder
// there for a link to an outside folder, and keeps links planted at the fixed names. Whatever it
// wins, nothing outside changes, and each job either succeeds or fails with a clear text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "core/ai/cloud_transcription.hpp"
#include "core/download/link_download.hpp"
#include "core/media/encoder.hpp"
#include "core/transcript/transcript.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/foundation/events.hpp"
#include "desktop/models/whisper_models.hpp"
#include "desktop/pipeline/analysis.hpp"
#include "support/media_fixtures.hpp"
#include "support/project_id.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::json::Json;
using kb::test::project_id_of;
using kb::test::TempDir;

constexpr int kTries = 20;

struct Race {
  fs::path folder;                // where the output's names appear
  std::regex names;               // the files it renames a link over
  bool folders = false;           // also swaps each new folder below `folder`
  std::vector<fs::path> planted;  // names it keeps a link at
};

class Racer {
 public:
  Racer(Race race, fs::path victim_file, fs::path victim_folder)
      : race_(std::move(race)), file_(std::move(victim_file)), folder_(std::move(victim_folder)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Racer() {
    stop_ = true;
    thread_.join();
  }
  int swaps() const { return swaps_; }

 private:
  void run() {
    while (!stop_) {
      for (const auto& name : race_.planted) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(name, ec))) fs::create_symlink(file_, name, ec);
      }
      std::error_code ec;
      fs::recursive_directory_iterator it(race_.folder, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        if (name.starts_with(".racer")) {
          it.disable_recursion_pending();
          continue;
        }
        std::error_code status_error;
        auto status = fs::symlink_status(path, status_error);
        if (status_error) continue;
        const fs::path spare = path.parent_path() / (".racer-" + std::to_string(counter_++));
        if (fs::is_regular_file(status) && std::regex_match(name, race_.names)) {
          std::error_code made;
          fs::create_symlink(file_, spare, made);
          if (!made && ::rename(spare.c_str(), path.c_str()) == 0) ++swaps_;
        } else if (fs::is_directory(status) && race_.folders) {
          it.disable_recursion_pending();
          if (::rename(path.c_str(), spare.c_str()) == 0) {
            std::error_code linked;
            fs::create_symlink(folder_, path, linked);
            ++swaps_;
          }
        }
      }
    }
  }

  Race race_;
  fs::path file_, folder_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::uint64_t counter_ = 0;
  std::thread thread_;
};

kb::Answer answer_of(kb::App& app, const std::string& command, Json args) {
  std::promise<kb::Answer> answered;
  auto future = answered.get_future();
  kb::dispatch(app, kb::Call{command, std::move(args)}, [&](kb::Answer a) { answered.set_value(std::move(a)); });
  return future.get();
}

std::string text_of(const kb::Answer& a) { return a.ok ? std::string("ok") : a.text; }

// The names in a folder, for a failure's message.
std::string tree_text(const fs::path& folder) {
  std::string names;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) names += entry.path().string() + " ";
  return names;
}

TEST(ToolOutputRace, NothingOutsideIsWrittenAndEachJobEndsClearly) {
  TempDir media;
  const fs::path video = media / "talk.mp4";
  kb::test::make_video(video, {.width = 160, .height = 120, .seconds = 2, .audio = true});
  const fs::path ffmpeg_dir = kb::test::real_ffmpeg_dir();
  const std::string id = project_id_of(video);
  const fs::path ytdlp = media / "yt-dlp";
  kb::test::write_script(ytdlp,
                         "printf video >> Generic-talk.mp4.part\n"
                         "mv Generic-talk.mp4.part Generic-talk.mp4\n"
                         "echo \"[file] $(pwd)/Generic-talk.mp4\"\n");

  struct Case {
    const char* what;
    std::function<Race(const fs::path& project, const fs::path& data)> race;
    std::function<std::string(kb::App&, const fs::path& project, const fs::path& data)> run;  // "ok" or the text
    std::vector<std::string> refusals;  // the clear texts a lost race may end with
  };
  const std::vector<std::string> replaced{" was replaced while it was written"};
  const Case cases[] = {
      {"a render's partial file",
       [](const fs::path& project, const fs::path&) {
         return Race{project / "exports", std::regex(R"(\.c1\.mp4\..*)")};
       },
       [&](kb::App& app, const fs::path& project, const fs::path&) {
         Json clip{{"id", "c1"}, {"start", 0.2}, {"end", 1.2}, {"title", "T"}, {"hook", ""}, {"score", 80u}};
         return text_of(answer_of(app, "render_clips",
                                  Json{{"request",
                                        {{"job", "e1"},
                                         {"project_dir", project.string()},
                                         {"input", video.string()},
                                         {"clips", Json::array({clip})},
                                         {"aspect", "vertical"},
                                         {"style_id", "bold-pop"},
                                         {"font", nullptr}}}}));
       },
       replaced},
      {"the preview's partial file",
       [](const fs::path& project, const fs::path&) {
         return Race{project, std::regex(R"(preview\.partial\.mp4|\.preview\.mp4\..*)")};
       },
       [&](kb::App& app, const fs::path& project, const fs::path&) {
         fs::remove(project / "preview.mp4");
         return text_of(answer_of(app, "preview_source",
                                  Json{{"projectDir", project.string()}, {"input", video.string()}, {"proxy", true}}));
       },
       replaced},
      {"the extracted sound",
       [](const fs::path& project, const fs::path&) {
         return Race{project, std::regex(R"(audio\.tmp\.wav|\.audio\.wav\..*)")};
       },
       [&](kb::App& app, const fs::path& project, const fs::path&) {
         fs::remove(project / "transcript.json");
         fs::remove(project / "audio.wav");
         std::string text =
             text_of(answer_of(app, "analyze", Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}}));
         // No model here: the extraction succeeded when the analysis stops for the model.
         return text == "the selected transcription model is not downloaded yet" ? std::string("ok") : text;
       },
       replaced},
      {"the thumbnail's temporary file",
       [](const fs::path& project, const fs::path&) {
         return Race{project, std::regex(R"(\.thumbnail\.jpg\..*)")};
       },
       [&](kb::App& app, const fs::path& project, const fs::path&) {
         fs::remove(project / "thumbnail.jpg");
         std::string text =
             text_of(answer_of(app, "analyze", Json{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}}));
         // Never an answer without its thumbnail.
         if (text == "ok" && !fs::is_regular_file(fs::symlink_status(project / "thumbnail.jpg")))
           return std::string("ok without thumbnail.jpg");
         return text;
       },
       {}},
      {"the cloud audio chunks",
       [](const fs::path& project, const fs::path&) {
         return Race{project / "cloud-audio",
                     std::regex(R"(chunk\d+\.ogg)"),
                     true,
                     {project / "cloud-audio" / "chunk000.ogg", project / "cloud-audio" / "chunk001.ogg"}};
       },
       [&](kb::App&, const fs::path& project, const fs::path&) {
         auto chunks =
             kb::split_audio_chunks({ffmpeg_dir / "ffmpeg", ffmpeg_dir / "ffprobe"}, video, project / "cloud-audio");
         return chunks ? std::string("ok") : chunks.error().display();
       },
       {" is not a file of our own"}},
      {"a link download",
       [](const fs::path&, const fs::path& data) {
         return Race{data / "downloads" / "h1", std::regex(R"(Generic-talk\.mp4\.part)"), true};
       },
       [&](kb::App&, const fs::path&, const fs::path& data) {
         auto downloaded = kb::download_link({ytdlp}, "https://example.com/talk.mp4", data / "downloads" / "h1", {});
         return downloaded ? std::string("ok") : downloaded.error().display();
       },
       {" is not a file of our own", "the download finished but no video file was produced"}},
  };
  for (const auto& c : cases) {
    TempDir home;
    const fs::path data = home / "data";
    const fs::path project = data / "projects" / id;
    kb::App app;
    kb::RecordingEventSink sink;
    app.data_dir_override = data;
    app.events = &sink;
    app.state.tool_paths.set_if_empty({ffmpeg_dir / "ffmpeg", ffmpeg_dir / "ffprobe"});
    app.state.available_encoders.set_if_empty({kb::Encoder::x264});
    const fs::path victim = home / "victim";
    const fs::path outside = home / "outside";
    kb::test::write_file(victim, "keep me");
    fs::create_directories(outside);
    fs::create_directories(project / "exports");
    fs::create_directories(project / "cloud-audio");
    fs::create_directories(data / "downloads" / "h1");
    kb::Transcript t{"en", {{0.2, 0.6, "Hello", {}}, {0.7, 1.1, "there.", {}}}};
    ASSERT_TRUE(kb::write_transcript_file(project / "transcript.json", t));
    // The project's library row, which the preview checks the source against.
    ASSERT_EQ(text_of(answer_of(app, "analyze", Json{{"job", "j0"}, {"input", video.string()}, {"model", "base.en"}})),
              "ok");

    int swaps = 0;
    for (int k = 0; k < kTries; ++k) {
      std::string result;
      {
        Racer racer(c.race(project, data), victim, outside);
        result = c.run(app, project, data);
        swaps += racer.swaps();
      }
      const bool clear = result == "ok" || std::any_of(c.refusals.begin(), c.refusals.end(), [&](const auto& r) {
                           return result.find(r) != std::string::npos;
                         });
      EXPECT_TRUE(clear) << c.what << ", try " << k << ": " << result;
      // Compared as a truth: the victim may now hold a whole video.
      ASSERT_TRUE(kb::test::read_file(victim) == "keep me") << c.what << " wrote outside, try " << k;
      ASSERT_TRUE(fs::is_empty(outside)) << c.what << ", try " << k;
    }
    // The race was run, not merely started.
    EXPECT_GT(swaps, 0) << c.what;
    app.runtime.shutdown();
  }
}

// Swaps one folder for a link to an outside folder once, `delay` after it is made: the folder
// itself is renamed away (the job's files go with it) and the link takes its name.
class FolderSwapper {
 public:
  FolderSwapper(fs::path folder, fs::path outside, std::chrono::microseconds delay)
      : folder_(std::move(folder)), outside_(std::move(outside)), delay_(delay) {
    thread_ = std::thread([this] { run(); });
  }
  ~FolderSwapper() {
    stop_ = true;
    thread_.join();
    // The next try starts from the real folder again.
    std::error_code ec;
    if (swapped_) {
      fs::remove(folder_, ec);
      fs::rename(spare(), folder_, ec);
    }
  }
  bool swapped() const { return swapped_; }

 private:
  fs::path spare() const { return folder_.parent_path() / ".racer-spare"; }
  void run() {
    std::error_code ec;
    while (!stop_ && !fs::is_directory(fs::symlink_status(folder_, ec))) std::this_thread::yield();
    const auto until = std::chrono::steady_clock::now() + delay_;
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (stop_ || ::rename(folder_.c_str(), spare().c_str()) != 0) return;
    fs::create_symlink(outside_, folder_, ec);
    swapped_ = true;
  }

  fs::path folder_, outside_;
  std::chrono::microseconds delay_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> swapped_{false};
  std::thread thread_;
};

// A folder the job works in, swapped for a link while it works: the job goes on in the folder it
// holds (or says clearly why not), and nothing reaches the folder the link leads to.
TEST(ToolOutputRace, AFolderSwappedForALinkMidJobIsNeverWrittenThrough) {
  constexpr int kSwaps = 6;
  TempDir media;
  const fs::path video = media / "talk.mp4";
  kb::test::make_video(video, {.width = 160, .height = 120, .seconds = 2, .audio = true});
  const fs::path ffmpeg_dir = kb::test::real_ffmpeg_dir();
  const std::string id = project_id_of(video);
  const Json analyze{{"job", "j1"}, {"input", video.string()}, {"model", "base.en"}};
  struct Case {
    const char* what;
    const char* swapped;                                        // the folder, in the project ("" for itself)
    std::function<std::string(kb::App&, const fs::path&)> run;  // "ok" or the text
  };
  const Case cases[] = {
      {"exports during a render", "exports",
       [&](kb::App& app, const fs::path& project) {
         Json clip{{"id", "c1"}, {"start", 0.2}, {"end", 1.2}, {"title", "T"}, {"hook", ""}, {"score", 80u}};
         return text_of(answer_of(app, "render_clips",
                                  Json{{"request",
                                        {{"job", "e1"},
                                         {"project_dir", project.string()},
                                         {"input", video.string()},
                                         {"clips", Json::array({clip, clip})},
                                         {"aspect", "vertical"},
                                         {"style_id", "bold-pop"},
                                         {"font", nullptr}}}}));
       }},
      // With the transcript stored: the clip list and the thumbnail are written.
      {"the project during an analysis", "",
       [&](kb::App& app, const fs::path&) { return text_of(answer_of(app, "analyze", analyze)); }},
      // Without one: the sound is extracted (and the analysis stops for the model).
      {"the project during a sound extraction", "",
       [&](kb::App& app, const fs::path& project) {
         fs::remove(project / "transcript.json");
         std::string text = text_of(answer_of(app, "analyze", analyze));
         return text == "the selected transcription model is not downloaded yet" ? std::string("ok") : text;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const fs::path data = home / "data";
    const fs::path project = data / "projects" / id;
    const fs::path outside = home / "outside";
    fs::create_directories(outside);
    kb::App app;
    kb::RecordingEventSink sink;
    app.data_dir_override = data;
    app.events = &sink;
    app.state.tool_paths.set_if_empty({ffmpeg_dir / "ffmpeg", ffmpeg_dir / "ffprobe"});
    app.state.available_encoders.set_if_empty({kb::Encoder::x264});
    const kb::Transcript t{"en", {{0.2, 0.6, "Hello", {}}, {0.7, 1.1, "there.", {}}}};
    auto fresh = [&] {
      fs::create_directories(project);
      for (const char* name : {"clips.json", "thumbnail.jpg", "audio.wav", "exports"}) fs::remove_all(project / name);
      ASSERT_TRUE(kb::write_transcript_file(project / "transcript.json", t));
    };
    // Timed unraced from the moment the folder is there (a swapper counts its delay from then; an
    // export makes "exports" only partway), so the swaps fall all over the job's time in it: the
    // shorter of two runs (the first also pays for what is looked up once), and the swaps within
    // its first four fifths, so a busy machine's slow timing run leaves none after the job.
    const fs::path folder = *c.swapped ? project / c.swapped : project;
    auto length = std::chrono::microseconds::max();
    for (int run = 0; run < 2; ++run) {
      fresh();
      std::atomic<bool> ended{false};
      std::chrono::steady_clock::time_point appeared{};
      std::thread watch([&] {
        std::error_code ec;
        while (!ended && !fs::is_directory(fs::symlink_status(folder, ec))) std::this_thread::yield();
        appeared = std::chrono::steady_clock::now();
      });
      const std::string result = c.run(app, project);
      ended = true;
      watch.join();
      ASSERT_EQ(result, "ok");
      length = std::min(
          length, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - appeared));
    }
    length = length * 4 / 5;
    // A job that ended before its swap (the machine got faster than it was when timed) is run
    // again with the timing halved, so each point of the job still gets its swap.
    int swaps = 0;
    for (int k = 0, tries = 0; k < kSwaps && tries < 3 * kSwaps; ++tries) {
      fresh();
      std::string result;
      bool swapped = false;
      {
        FolderSwapper swapper(folder, outside, length * k / kSwaps);
        result = c.run(app, project);
        swapped = swapper.swapped();
      }
      // A swap before the job takes the folder is refused as any planted link is.
      const bool clear = result == "ok" || result == "This project no longer exists." ||
                         result.ends_with(" is not a folder of its own (a link or a file is in its place)");
      EXPECT_TRUE(clear) << "try " << k << ": " << result;
      ASSERT_TRUE(fs::is_empty(outside)) << "written outside, try " << k << ": " << tree_text(outside);
      if (swapped) {
        ++swaps;
        ++k;
      } else {
        length /= 2;
      }
    }
    EXPECT_EQ(swaps, kSwaps);
    app.runtime.shutdown();
  }
}

}  // namespace
