// Tiny videos made on the fly with FFmpeg's lavfi sources, and fake tool scripts.
#pragma once

#include <filesystem>
#include <string>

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

// An executable /bin/sh script with `body` after the shebang line.
void write_script(const std::filesystem::path& path, const std::string& body);

// The real FFmpeg's folder ("/usr/bin" here).
std::filesystem::path real_ffmpeg_dir();

}  // namespace kb::test
