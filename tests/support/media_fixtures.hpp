// Tiny videos made on the fly with FFmpeg's lavfi sources, and fake tool scripts.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kb::test {

struct VideoShape {
  int width = 320;
  int height = 240;
  double seconds = 0.5;
  bool audio = true;
  bool rotate90 = false;      // a rotated copy: display matrix written from the rotate tag
  std::string sample_aspect;  // the pixels' shape, such as "32/27"; empty for square
};

// Writes an H.264 MP4 (AAC sound when asked); fails the test when FFmpeg fails.
void make_video(const std::filesystem::path& path, const VideoShape& shape = {});

// Where a source's picture and sound lie on its time line, in seconds. Both carry a mark every
// second at k + 0.5 of the file's time: a white frame in the black 320x240 picture (20 fps, so a
// frame starts there) and a 0.1 s 1 kHz beep in the silent mono sound.
struct Marks {
  double picture_from, picture_to;
  double sound_from, sound_to;
  std::vector<std::pair<double, double>> holes = {};  // stretches of the sound without packets
};

// Writes an MP4 of H.264 and AAC whose late streams are placed by their timestamps alone (the
// muxer writes an empty edit before them) and whose holes keep their timestamps.
void make_marked_video(const std::filesystem::path& path, const Marks& marks);

// An executable /bin/sh script with `body` after the shebang line.
void write_script(const std::filesystem::path& path, const std::string& body);

// The real FFmpeg's folder ("/usr/bin" here).
std::filesystem::path real_ffmpeg_dir();

}  // namespace kb::test
