// Where a read of a range of a source starts decoding. A source with a seek index lands on the key
// frame before the range by itself; one without is sought before the key frame its packet scan
// found, or read from its start, and the frames before the range are dropped after decoding.
#pragma once

#include <string>
#include <vector>

#include "core/media/probe.hpp"

namespace kb {

// The default is a source with a seek index: the demuxer's own seek to the range's start.
struct SeekPlan {
  // Decoding starts where the demuxer's own seek cannot be trusted: `seek`, `from` and `drop` hold,
  // and the range's first frame is checked to be the one showing at its start.
  bool checked = false;
  bool seek = true;  // false: read from the file's start
  double from = 0;   // the input seek, seconds on the file's time line (milliseconds)
  double drop = 0;   // seconds decoded before the range and dropped after decoding
};

// The plan for a range from `start`: the default for a source with a seek index; else a seek a
// little before the last key frame at or before `start`, or the file's start when none is known
// or its timestamps restart.
SeekPlan plan_seek(const MediaInfo& info, double start);

// The input options before "-i" for `length` seconds from the range's `start`.
std::vector<std::string> seek_input_args(const SeekPlan& seek, double start, double length);

// The filters that drop what was decoded before the range and put its start at 0 (each ends in
// a comma; empty when nothing is dropped).
std::string video_drop_filter(const SeekPlan& seek);
std::string audio_drop_filter(const SeekPlan& seek);

// For a checked plan: a filter (ending in a comma) that passes no frame at all unless the first
// one after the drop comes within `latest` seconds of the range's start, so a range whose first
// key frame was missed makes no clip rather than one that holds a later frame over its start.
std::string first_frame_check(const SeekPlan& seek, double latest);

}  // namespace kb
