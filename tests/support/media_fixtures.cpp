#include "support/media_fixtures.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/support.hpp"

namespace kb::test {

namespace fs = std::filesystem;

void make_video(const fs::path& path, const VideoShape& shape) {
  std::vector<std::string> argv{
      "ffmpeg", "-hide_banner", "-v",
      "error",  "-y",           "-f",
      "lavfi",  "-i",           fmt::format("testsrc2=s={}x{}:r=30:d={}", shape.width, shape.height, shape.seconds)};
  if (!shape.sample_aspect.empty()) argv.back() += ",setsar=" + shape.sample_aspect;
  if (shape.audio) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:duration={}", shape.seconds)});
  }
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (shape.audio) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
  // The rotate tag becomes a display matrix only on a stream copy.
  auto plain = shape.rotate90 ? fs::path(path.string() + ".plain.mp4") : path;
  argv.push_back(plain.string());
  auto r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  if (shape.rotate90) {
    auto copy = run({"ffmpeg", "-hide_banner", "-v", "error", "-y", "-i", plain.string(), "-c", "copy",
                     "-metadata:s:v:0", "rotate=90", path.string()});
    ASSERT_EQ(copy.status, 0) << copy.err;
    fs::remove(plain);
  }
}

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

fs::path real_ffmpeg_dir() { return "/usr/bin"; }

}  // namespace kb::test
