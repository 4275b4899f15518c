// The analysis job's steps on their own, each on a project folder of its own.
#include "desktop/pipeline/analysis_steps.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/pipeline/clip_files.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::ClipList;
using kb::test::TempDir;

// The given text fills two fields of the only clip, so lists made from different texts differ once
// written out.
ClipList list_of(const char* id) { return {kb::Clip{id, 1.0, 20.0, id, "", 50, ""}}; }

// Turns each event into text such as "find_clips 0.0", so stage, progress and order can be
// compared in one go.
std::vector<std::string> stages(const kb::RecordingEventSink& sink) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : sink.events())
    out.push_back(fmt::format("{} {}", payload["stage"].get<std::string>(), payload["progress"].dump()));
  return out;
}

// Runs project_clips on each mix of stored, user-made and newly found lists. It checks three
// results separately: the list returned, the content of "clips.json" and the events sent.
TEST(AnalysisSteps, OnlyAFoundFirstListIsWrittenAndTheUsersOwnListWins) {
  struct Case {
    const char* name;
    const char* stored;  // "clips.json" before the step, nullptr: none
    const char* active;  // "clips-active.json", nullptr: none
    const char* found;   // a first list the stored work found, nullptr: none
    const char* opened;  // the list the step answers, nullptr: one found here
    bool written;        // whether "clips.json" is written (and announced)
  };
  const Case cases[] = {
      {"a stored first list", "stored", nullptr, nullptr, "stored", false},
      {"nothing stored", nullptr, nullptr, nullptr, nullptr, true},
      {"a first list found beside the stored transcript", nullptr, nullptr, "found", "found", true},
      {"the user's own list over a stored first list", "stored", "active", nullptr, "active", false},
      {"the user's own list over a list found now", nullptr, "active", "found", "active", true},
  };
  kb::Transcript transcript{"en", {}};
  // Gives the step enough speech to find clips in when no list exists: about 264 words up to
  // second 90, each 0.28 seconds long with a gap of 0.06.
  for (double t = 0.4; t < 90; t += 0.34) transcript.words.push_back({t, t + 0.28, "word", std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps one case's lists from being picked up by the next.
    TempDir dir;
    auto project = kb::files::Folder::open(dir.path());
    ASSERT_TRUE(project) << project.error();
    if (c.stored) {
      ASSERT_TRUE(kb::write_clips_file(*project, "clips.json", list_of(c.stored)));
    }
    if (c.active) {
      ASSERT_TRUE(kb::write_clips_file(*project, "clips-active.json", list_of(c.active)));
    }
    // Stays empty unless the case has a found list, so in the "stored" row the step must get its
    // list from the folder.
    kb::analysis::StoredWork work;
    if (c.found) {
      work.clips = list_of(c.found);
      work.clips_found = true;
    }
    kb::RecordingEventSink sink;
    auto clips = kb::analysis::project_clips(sink, "j1", *project, transcript, std::move(work));
    ASSERT_TRUE(clips) << clips.error();
    auto first = kb::read_clip_file(*project, "clips.json");
    ASSERT_TRUE(first);
    // Without a list known in advance, the returned one is compared with what the step itself
    // wrote.
    if (c.opened) {
      EXPECT_EQ(kb::write_clip_list_pretty(*clips), kb::write_clip_list_pretty(list_of(c.opened)));
    } else {
      EXPECT_EQ(kb::write_clip_list_pretty(*clips), kb::write_clip_list_pretty(*first));
    }
    // A found list is stored even when it isn't the one opened: in the last row "active" is
    // returned while "clips.json" holds "found".
    if (c.found) {
      EXPECT_EQ(kb::write_clip_list_pretty(*first), kb::write_clip_list_pretty(list_of(c.found)));
    }
    // A stored first list must come through unchanged, also when the user's own list is returned.
    if (c.stored) {
      EXPECT_EQ(kb::write_clip_list_pretty(*first), kb::write_clip_list_pretty(list_of(c.stored)));
    }
    // When nothing is written, the step must send no events at all.
    const std::vector<std::string> announced =
        c.written ? std::vector<std::string>{"find_clips 0.0", "find_clips 1.0"} : std::vector<std::string>{};
    EXPECT_EQ(stages(sink), announced);
  }
}

// The three blocks share one folder and depend on their order: the first leaves no thumbnail, the
// second leaves one, and the third treats that one as an earlier run's.
TEST(AnalysisSteps, AThumbnailIsTakenBackOnlyWhenThisJobMadeIt) {
  TempDir dir;
  const fs::path video = dir / "talk.mp4";
  kb::test::make_video(video, {160, 120, 1.0, true, false});
  const kb::FfmpegTools tools{kb::test::real_ffmpeg_dir() / "ffmpeg", kb::test::real_ffmpeg_dir() / "ffprobe"};
  auto media = kb::analysis::probe_source(tools, video);
  ASSERT_TRUE(media) << media.error();
  fs::create_directories(dir / "project");
  auto project = kb::files::Folder::open(dir / "project");
  ASSERT_TRUE(project) << project.error();
  const fs::path thumbnail = dir / "project" / "thumbnail.jpg";

  {  // Made here, then taken back.
    kb::analysis::ThumbnailMaking making(tools, video, *project, *media);
    making.begin();
    // The repeated call must not take the picture from the first call for an earlier run's, or
    // take_back would leave it behind.
    making.begin();
    making.take_back();
    EXPECT_FALSE(fs::exists(thumbnail));
    // An empty path tells the caller that there is no thumbnail to use.
    EXPECT_EQ(making.usable(), fs::path{});
  }
  {  // Made here and kept.
    kb::analysis::ThumbnailMaking making(tools, video, *project, *media);
    making.begin();
    // Only after finish is the picture expected to be there and usable.
    making.finish();
    EXPECT_EQ(making.usable(), thumbnail);
  }
  {  // One an earlier run made stays, whatever happens to this job.
    // The bytes are read before the new job starts, so the comparison below also notices a
    // thumbnail replaced by different content.
    const std::string earlier = kb::test::read_file(thumbnail);
    kb::analysis::ThumbnailMaking making(tools, video, *project, *media);
    making.begin();
    making.take_back();
    EXPECT_EQ(kb::test::read_file(thumbnail), earlier);
    // Taking back leaves the earlier picture usable, unlike in the first block, where the path
    // became empty.
    EXPECT_EQ(making.usable(), thumbnail);
  }
}

}  // namespace
