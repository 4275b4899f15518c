/*
 * Checks which H.264 encoders are detected and which FFmpeg arguments each one gets. Detection
 * lists the encoders and then tries the ones it looks for with a tiny encode, so several tests run
 * it against a shell script posing as ffmpeg, whose answers come from files in a temporary folder.
 * The script reads those files at each run, so a test can change an outcome between two
 * detections, and its log shows which calls were made.
 */
#include "core/media/encoders.hpp"

#include <gtest/gtest.h>

#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::Encoder;
using namespace std::chrono_literals;

// A fake ffmpeg: "-encoders" prints `listing`; a test encode of codec C exits with the code in
// the file "C" of its folder (0 when missing), or hangs when that file says "hang". Every call
// is logged, one line each.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& listing) {
  kb::test::write_file(dir / "listing", listing);
  auto path = dir / "ffmpeg";
  // The folder path stands in single quotes, so it must not hold one. The call is logged before
  // anything else, so one that fails or hangs still counts, and exec puts sleep in the place of
  // the shell, so ending the process leaves no child running.
  kb::test::write_script(path, "d='" + dir.string() + "'\n" + R"(echo "$*" >> "$d/log"
for a in "$@"; do
  if [ "$a" = "-encoders" ]; then cat "$d/listing"; exit 0; fi
done
codec=""; prev=""
for a in "$@"; do
  if [ "$prev" = "-c:v" ]; then codec="$a"; fi
  prev="$a"
done
if [ -f "$d/$codec" ]; then
  r=$(cat "$d/$codec")
  if [ "$r" = "hang" ]; then exec sleep 30; fi
  exit "$r"
fi
exit 0
)");
  return path;
}

// Relies on each line ending in a line break, as echo writes it: without one, npos + 1 wraps to 0
// and the loop starts over.
std::vector<std::string> log_lines(const fs::path& dir) {
  std::vector<std::string> out;
  auto text = kb::test::read_file(dir / "log");
  std::size_t i = 0;
  while (i < text.size()) {
    auto nl = text.find('\n', i);
    out.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

const char* kListing =
    "Encoders:\n V..... = Video\n ------\n V....D h264_videotoolbox    VideoToolbox H.264 Encoder\n"
    " V....D libx264              libx264 H.264 / AVC (codec h264)\n";

TEST(Encoders, DetectionFallsBackInOrder) {
  kb::test::TempDir dir;
  auto ffmpeg = fake_ffmpeg(dir.path(), kListing);
  EXPECT_EQ(kb::detect_encoders(ffmpeg), (std::vector<Encoder>{Encoder::video_toolbox, Encoder::x264}));
  auto calls = log_lines(dir.path());
  // One listing and one test encode for each of the two encoders, though libx264 stands twice in
  // the listing.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "-hide_banner -v error -encoders");
  EXPECT_EQ(calls[1],
            "-hide_banner -v error -f lavfi -i color=c=black:s=320x240:r=30:d=0.2 -pix_fmt yuv420p -c:v "
            "h264_videotoolbox -f null -");
  EXPECT_EQ(calls[2],
            "-hide_banner -v error -f lavfi -i color=c=black:s=320x240:r=30:d=0.2 -pix_fmt yuv420p -c:v libx264 -f "
            "null -");

  // The encoder stays listed, so the failed test encode alone takes it out.
  kb::test::write_file(dir / "h264_videotoolbox", "1");
  EXPECT_EQ(kb::detect_encoders(ffmpeg), (std::vector<Encoder>{Encoder::x264}));
}

TEST(Encoders, ListingWords) {
  struct Case {
    std::string listing;
    std::vector<Encoder> found;
    std::size_t calls;  // the listing plus the test encodes
  };
  // A count of 1 shows that no test encode was started, so the name was passed over rather than
  // tried and refused. Results come in the order of preference, not of the listing: the case with
  // three names lists them in reverse.
  const Case cases[] = {
      {" V..... mpeg4  MPEG-4 part 2\n V..... h264_nvenc NVIDIA\n", {}, 1},
      {" V..... h264_videotoolbox_hw  x\n V..... libx264rgb  x\n", {}, 1},
      // A word anywhere counts, a description included; Unicode white space separates words.
      {" V..... other  wraps libopenh264\n", {Encoder::open_h264}, 2},
      {"a\xE2\x80\x83libx264\xC2\xA0"
       "b\n",
       {Encoder::x264},
       2},
      {"libopenh264 libx264 h264_videotoolbox", {Encoder::video_toolbox, Encoder::x264, Encoder::open_h264}, 4},
      {"", {}, 1},
  };
  for (const auto& c : cases) {
    kb::test::TempDir dir;
    auto ffmpeg = fake_ffmpeg(dir.path(), c.listing);
    EXPECT_EQ(kb::detect_encoders(ffmpeg), c.found) << c.listing;
    EXPECT_EQ(log_lines(dir.path()).size(), c.calls) << c.listing;
  }
}

TEST(Encoders, UnrunnableFfmpegGivesNone) {
  kb::test::TempDir dir;
  EXPECT_TRUE(kb::detect_encoders(dir / "missing").empty());
  kb::test::write_file(dir / "plain", "not a program");
  EXPECT_TRUE(kb::detect_encoders(dir / "plain").empty());
}

TEST(Encoders, HungTestEncodeIsKilled) {
  kb::test::TempDir dir;
  auto ffmpeg = fake_ffmpeg(dir.path(), kListing);
  kb::test::write_file(dir / "h264_videotoolbox", "hang");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kb::detect_encoders(ffmpeg, 3s), (std::vector<Encoder>{Encoder::x264}));
  // The script would sleep for 30 seconds, so ending before 25 shows that the encode was cut
  // short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
}

TEST(Encoders, RealFfmpegHasX264) {
  EXPECT_EQ(kb::detect_encoders(kb::test::real_ffmpeg_dir() / "ffmpeg"), (std::vector<Encoder>{Encoder::x264}));
}

TEST(Encoders, Arguments) {
  using V = std::vector<std::string>;
  struct Case {
    Encoder encoder;
    std::uint32_t rate;
    V args;
  };
  // Rates become whole thousands, rounded down only after the peak is taken as 1.5 times the rate:
  // 1999999 gives 1999k and a peak of 2999k, where 1.5 times 1999 would give 2998k. A buffer,
  // where one is set, is twice the rate. The h264_qsv arguments hold no rate.
  const Case cases[] = {
      {Encoder::x264,
       8000000,
       {"-c:v", "libx264", "-preset", "medium", "-crf", "20", "-maxrate", "12000k", "-bufsize", "16000k", "-profile:v",
        "high"}},
      {Encoder::open_h264, 1999999, {"-c:v", "libopenh264", "-b:v", "1999k", "-maxrate", "2999k"}},
      {Encoder::video_toolbox,
       1500000,
       {"-c:v", "h264_videotoolbox", "-b:v", "1500k", "-maxrate", "2250k", "-bufsize", "3000k", "-profile:v", "high",
        "-allow_sw", "1"}},
      {Encoder::nvenc,
       20000000,
       {"-c:v", "h264_nvenc", "-preset", "p5", "-rc", "vbr", "-cq", "21", "-b:v", "20000k", "-maxrate", "30000k",
        "-bufsize", "40000k", "-profile:v", "high"}},
      {Encoder::qsv,
       20000000,
       {"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", "22", "-profile:v", "high"}},
      {Encoder::amf,
       1500000,
       {"-c:v", "h264_amf", "-quality", "quality", "-rc", "vbr_peak", "-b:v", "1500k", "-maxrate", "2250k",
        "-profile:v", "high"}},
      // No overflow at the top of the range.
      {Encoder::open_h264, 4294967295u, {"-c:v", "libopenh264", "-b:v", "4294967k", "-maxrate", "6442450k"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::encoder_args(c.encoder, c.rate), c.args);
  EXPECT_EQ(kb::json::dump_compact(kb::write_encoder(Encoder::open_h264)).value(), "\"open_h264\"");
  EXPECT_EQ(kb::json::dump_compact(kb::write_encoder(Encoder::video_toolbox)).value(), "\"video_toolbox\"");
}

}  // namespace
