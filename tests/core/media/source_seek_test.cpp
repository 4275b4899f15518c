/*
 * Checks how a clip's start becomes FFmpeg input options, the filter that drops surplus frames,
 * and a check of the first frame. Each table row feeds a media description and a start time to
 * plan_seek, and the plan then feeds the functions that render arguments and filters. Input
 * without a seek index may be decoded from ahead of the start, and that surplus both lengthens -t
 * and is trimmed afterwards.
 */
#include "core/media/source_seek.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

kb::MediaInfo without_index(std::vector<double> key_frames, bool jumps = false) {
  kb::MediaInfo info;
  info.seek_index = false;
  info.key_frames = std::move(key_frames);
  info.timestamp_jumps = jumps;
  return info;
}

// Where decoding starts and what is dropped, as the reading FFmpeg gets it.
TEST(SourceSeek, DecodingStartsBeforeTheKeyFrameAtOrBeforeTheStart) {
  struct Case {
    const char* name;
    kb::MediaInfo info;
    double start;
    std::vector<std::string> args;  // for 4 s from `start`
    std::string drop;
  };
  const std::vector<double> keys{0.021, 1.221, 2.421};
  // Inside a group, the key frame at 1.221 less a 0.5 s margin gives 0.721, so 2.0 - 0.721 = 1.279
  // s are dropped and -t becomes 4 + 1.279 = 5.279.
  const Case cases[] = {
      {"a seek index: the demuxer's own seek", kb::MediaInfo{}, 2.0, {"-ss", "2.000", "-t", "4.000"}, ""},
      {"inside a group",
       without_index(keys),
       2.0,
       {"-ss", "0.721", "-t", "5.279"},
       "trim=start=1.279,setpts=PTS-1.279/TB,"},
      {"on a key frame: that one",
       without_index(keys),
       2.421,
       {"-ss", "1.921", "-t", "4.500"},
       "trim=start=0.500,setpts=PTS-0.500/TB,"},
      {"in the first group: from the file's start",
       without_index(keys),
       1.0,
       {"-t", "5.000"},
       "trim=start=1.000,setpts=PTS-1.000/TB,"},
      {"no key frame known", without_index({}), 3.0, {"-t", "7.000"}, "trim=start=3.000,setpts=PTS-3.000/TB,"},
      {"timestamps that restart: from the file's start",
       without_index(keys, true),
       2.0,
       {"-t", "6.000"},
       "trim=start=2.000,setpts=PTS-2.000/TB,"},
      {"a clip from 0", without_index(keys), 0, {"-t", "4.000"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kb::SeekPlan plan = kb::plan_seek(c.info, c.start);
    EXPECT_EQ(kb::seek_input_args(plan, c.start, 4), c.args);
    EXPECT_EQ(kb::video_drop_filter(plan), c.drop);
    EXPECT_EQ(kb::audio_drop_filter(plan).empty(), c.drop.empty());
    // This holds for the clip from 0 too, which drops nothing yet still gets a check.
    EXPECT_EQ(kb::first_frame_check(plan, 0.06).empty(), c.info.seek_index);
  }
}

}  // namespace
