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
  // The filter graph is still the last argument here, so the aspect filter has to be added before
  // anything else is pushed.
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

void make_marked_video(const fs::path& path, const Marks& m) {
  const auto ffmpeg = [](std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-v", "error", "-y"});
    auto r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  const fs::path picture = path.string() + ".v.mp4", sound = path.string() + ".a.m4a";
  // Here t starts at 0 in the picture file, so adding picture_from gives the final file's time:
  // with 0.3, the frame at t = 0.2 is white. Frames are 0.05 s apart, so the window ends at 0.549
  // to leave out the one at 0.55.
  ffmpeg({"-f", "lavfi", "-i",
          fmt::format("color=c=black:s=320x240:r=20:d={},drawbox=c=white:t=fill:enable='between(mod(t+{},1),0.5,"
                      "0.549)'",
                      m.picture_to - m.picture_from, m.picture_from),
          "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", picture.string()});
  // A product of conditions, one factor per hole: audio inside a hole makes it 0 and is dropped.
  // Holes are in the final file's time, so with sound_from 2 the hole 3 to 4 removes t = 1 to 2.
  std::string kept = "1";
  for (const auto& [from, to] : m.holes) kept += fmt::format("*not(between(t+{},{},{}))", m.sound_from, from, to);
  ffmpeg({"-f", "lavfi", "-i",
          fmt::format("aevalsrc='if(between(mod(t+{0},1),0.5,0.6),0.5*sin(2*PI*1000*t),0)':s=48000:d={1},"
                      "aselect='{2}'",
                      m.sound_from, m.sound_to - m.sound_from, kept),
          "-c:a", "aac", sound.string()});
  // Each -itsoffset applies to the input that follows it, so it must stand before its own -i.
  ffmpeg({"-itsoffset", fmt::format("{}", m.picture_from), "-i", picture.string(), "-itsoffset",
          fmt::format("{}", m.sound_from), "-i", sound.string(), "-map", "0:v", "-map", "1:a", "-c", "copy", "-f",
          "mp4", path.string()});
  fs::remove(picture);
  fs::remove(sound);
}

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  // Replaces the mode write_file left, giving 0750; without the execute bits the script could not
  // be started by its path.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

fs::path real_ffmpeg_dir() { return "/usr/bin"; }

}  // namespace kb::test
