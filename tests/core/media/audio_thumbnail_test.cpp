/*
 * Checks which names count as video files, where a thumbnail is taken, how FFmpeg is called for
 * thumbnails and sound, and what is left on disk afterwards. Some tests put a small shell script
 * in FFmpeg's place, which records its arguments or writes chosen bytes, so that exact command
 * lines and failures can be produced at will. Others run the real tool on generated videos and
 * inspect the resulting WAV or JPEG. A rule tested throughout is that a failed run leaves the
 * earlier output file untouched and no temporary file behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/media/audio.hpp"
#include "core/media/thumbnail.hpp"
#include "core/media/video_file.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::test::TempDir;

const fs::path kFfmpeg = kb::test::real_ffmpeg_dir() / "ffmpeg";

TEST(VideoFile, AcceptedNames) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // Case does not matter and trailing slashes are ignored, but only the last extension of the last
  // path part counts: "clip.mp4.part" and "dir.mp4/clip" are refused. A bare ".mp4" is a hidden
  // file's name without an extension.
  const Case cases[] = {
      {"clip.MP4", true},
      {"a.tar.webm", true},
      {"talk.M4v", true},
      {"/x/y/show.mkv", true},
      {"videos/clip.mov/", true},
      {"clip.mov//", true},
      {"clip.avi", false},
      {"clip", false},
      {".mp4", false},
      {"clip.", false},
      {"a/..", false},
      {"a/.", false},
      {"/", false},
      {"", false},
      {"mp4", false},
      {"clip.mp4.part", false},
      {"clip.\xff", false},
      {"dir.mp4/clip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::is_video_file(c.path), c.accepted) << c.path;
}

TEST(Thumbnail, SeekTime) {
  struct Case {
    double duration;
    const char* text;
  };
  // The seek time is a tenth of the duration, at most 30 seconds: 25 gives 2.50, while 600 would
  // give 60 and is held at 30.00. Negative, NaN and infinite durations fall back to the start.
  const Case cases[] = {
      {600, "30.00"},
      {25, "2.50"},
      {12.3, "1.23"},
      {0, "0.00"},
      {-5, "0.00"},
      {std::numeric_limits<double>::quiet_NaN(), "0.00"},
      {std::numeric_limits<double>::infinity(), "0.00"},
      {300, "30.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(kb::thumbnail_seek_text(c.duration), c.text) << c.duration;
}

// A WAV header of 16 kHz mono 16-bit PCM promising `promised` bytes of samples, then `held` of them.
std::string wav_bytes(std::uint32_t promised, std::uint32_t held) {
  // WAV numbers are little-endian, so the lowest byte goes first.
  auto u32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size counts everything after its own 8 bytes: 4 for "WAVE", 24 for the format chunk
  // and 8 for the data header make 36, plus the samples. The byte rate is 16000 samples of 2
  // bytes, 32000.
  return "RIFF" + u32(36 + promised) + "WAVE" + "fmt " + u32(16) + u16(1) + u16(1) + u32(16000) + u32(32000) + u16(2) +
         u16(16) + "data" + u32(promised) + std::string(held, '\0');
}

TEST(Thumbnail, ExactCommandLine) {
  TempDir dir;
  auto fake = dir / "ffmpeg";
  kb::test::write_file(dir / "stand-in.wav", wav_bytes(3200, 3200));
  // Records its arguments and writes a stand-in image or sound to the last one.
  kb::test::write_script(fake, "printf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                                   "'\nfor a; do last=$a; done\ncase \"$*\" in *pcm_s16le*) cat '" +
                                   (dir / "stand-in.wav").string() +
                                   "' > \"$last\" ;; *) printf jpeg > \"$last\" ;; esac\n");
  // Relative names are resolved against the process's working folder. It is restored before the
  // first ASSERT, since a failing ASSERT returns at once and would leave later tests in the wrong
  // folder.
  auto old = fs::current_path();
  fs::current_path(dir.path());
  // A leading dash could be taken for an option and "concat:" for an FFmpeg protocol. The expected
  // arguments show both inputs passed as full paths, which rules out either reading.
  auto r = kb::make_thumbnail(fake, "-in.mp4", "thumb.jpg", 25);
  auto a = kb::extract_audio(fake, "concat:in.mp4", "audio.wav");
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(a) << a.error().display();
  // The tool writes the descriptor it inherits, never a name in the folder; the muxer is named.
  const std::string extraction =
      "-hide_banner\n-y\n-v\nerror\n-i\n" + (dir / "concat:in.mp4").string() +
      "\n-vn\n-af\naresample=async=1:first_pts=0\n-ac\n1\n-ar\n16000\n-c:a\npcm_s16le\n-f\nwav\n/proc/self/fd/";
  // The script overwrites its record on every run, so this holds only the sound extraction, the
  // later of the two calls. The thumbnail is made again below to capture its own arguments.
  auto args = kb::test::read_file(dir / "args");
  // Only the beginning is compared, because the descriptor number at the end may vary.
  EXPECT_TRUE(args.starts_with(extraction)) << args;
  EXPECT_EQ(kb::test::read_file(dir / "audio.wav"), wav_bytes(3200, 3200));
  r = kb::make_thumbnail(fake, dir / "-in.mp4", dir / "thumb.jpg", 25);
  ASSERT_TRUE(r);
  const std::string prefix = "-hide_banner\n-y\n-v\nerror\n-ss\n2.50\n-i\n" + (dir / "-in.mp4").string() +
                             "\n-frames:v\n1\n-vf\nscale=480:-2\n-q:v\n4\n-f\nmjpeg\n/proc/self/fd/";
  args = kb::test::read_file(dir / "args");
  EXPECT_TRUE(args.starts_with(prefix)) << args;
  EXPECT_EQ(kb::test::read_file(dir / "thumb.jpg"), "jpeg");
  // Nothing but the finished files is left: no temporary of the thumbnail or the sound.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"args", "audio.wav", "ffmpeg", "stand-in.wav", "thumb.jpg"}));

  // An empty image is a failure and leaves the earlier thumbnail alone.
  kb::test::write_script(fake, "for a; do last=$a; done; : > \"$last\"\n");
  // The script exits with 0 after emptying its output, so the failure must come from looking at
  // the file and not from the exit code.
  r = kb::make_thumbnail(fake, dir / "in.mp4", dir / "thumb.jpg", 25);
  ASSERT_FALSE(r);
  EXPECT_EQ(kb::test::read_file(dir / "thumb.jpg"), "jpeg");
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_FALSE(e.path().native().ends_with(".tmp.jpg"));

  kb::test::write_script(fake, "echo 'first' >&2; echo 'Output file is empty' >&2; exit 1\n");
  r = kb::make_thumbnail(fake, dir / "in.mp4", dir / "thumb.jpg", 25);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ffmpeg failed (exit code 1): first\nOutput file is empty");
}

// What FFmpeg leaves is checked before it becomes "audio.wav": a file whose header promises more
// than it holds (FFmpeg 5.1 exits 0 when a full disk stops its trailer), one shorter than the
// source's sound, and a run that reports a full disk fail, and the earlier file stays.
TEST(Audio, ExtractionIsCheckedBeforeItIsPublished) {
  TempDir dir;
  auto fake = dir / "ffmpeg";
  const fs::path out = dir / "audio.wav";
  struct Case {
    const char* what;
    std::string written;
    std::string err;  // FFmpeg's standard error; it exits 0 in every case
    double expected;  // the source's sound, seconds
    std::string error;
    bool no_space;
  };
  // At 32000 bytes a second, 32000 bytes are 1 second. Against 1.2 expected seconds that is
  // accepted, against 1.6 it is too short, and an expected length of 0 turns this comparison off.
  // In the full disk case both header and length are right, so only the error text can make it
  // fail.
  const Case cases[] = {
      {"whole", wav_bytes(32000, 32000), "", 1.2, "", false},
      {"no length known", wav_bytes(3200, 3200), "", 0, "", false},
      {"header promises more", wav_bytes(96000, 12000), "", 3,
       "The sound extracted from this video is incomplete (12000 of 96000 bytes).", false},
      {"ends early", wav_bytes(32000, 32000), "", 1.6,
       "The sound extracted from this video ends early (1.0 of 1.6 seconds).", false},
      {"full disk, exit 0", wav_bytes(32000, 32000), "[out#0/wav] Error writing trailer: No space left on device", 1.0,
       "ffmpeg failed (exit code 0): ", true},
  };
  for (const auto& c : cases) {
    // Written anew for each case, since a successful case replaces it and the failing ones must
    // find it unchanged.
    kb::test::write_file(out, "earlier");
    kb::test::write_file(dir / "written", c.written);
    kb::test::write_file(dir / "err", c.err);
    kb::test::write_script(fake, "for a; do last=$a; done; cat '" + (dir / "written").string() +
                                     "' > \"$last\"; cat '" + (dir / "err").string() + "' >&2\n");
    auto r = kb::extract_audio(fake, dir / "in.mp4", out, c.expected);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().display();
      EXPECT_EQ(kb::test::read_file(out), c.written) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.what << ": " << r.error().display();
      EXPECT_EQ(r.error().disk_full(), c.no_space) << c.what;
      EXPECT_EQ(kb::test::read_file(out), "earlier") << c.what;
    }
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().native().ends_with(".tmp.wav")) << c.what << ": " << e.path();
  }
}

// memcpy reads at any offset without alignment trouble, but nothing checks the range: the caller
// must make sure that four bytes exist from there on.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
std::uint16_t le16(const std::string& s, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, s.data() + at, 2);
  return v;
}

TEST(Audio, SixteenKilohertzMonoWav) {
  TempDir dir;
  kb::test::make_video(dir / "in.mp4", {320, 240, 1.0, true, false});
  auto out = dir / "audio.wav";
  kb::test::write_file(out, "old content");
  ASSERT_TRUE(kb::extract_audio(kFfmpeg, dir / "in.mp4", out));
  auto wav = kb::test::read_file(out);
  // 44 bytes is the size of a plain PCM header, so a larger file has something after it.
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  // The "fmt " chunk comes first; FFmpeg puts a LIST chunk before "data".
  ASSERT_EQ(wav.substr(12, 4), "fmt ");
  EXPECT_EQ(le16(wav, 20), 1);  // PCM
  EXPECT_EQ(le16(wav, 22), 1);  // one channel
  EXPECT_EQ(le32(wav, 24), 16000u);
  EXPECT_EQ(le16(wav, 34), 16);
  auto data = wav.find("data");
  ASSERT_NE(data, std::string::npos);
  // The chunk's size follows its four-letter name, hence the offset of 4. The margin of 2000 bytes
  // is about 0.06 seconds.
  EXPECT_NEAR(static_cast<double>(le32(wav, data + 4)), 32000.0, 2000.0);  // about 1 s of samples

  // This source has no sound, so extraction has to report FFmpeg's failure instead of producing an
  // empty file.
  kb::test::make_video(dir / "silent.mp4", {320, 240, 0.3, false, false});
  auto r = kb::extract_audio(kFfmpeg, dir / "silent.mp4", dir / "none.wav");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, kb::CoreError::Kind::ToolFailed);
  EXPECT_TRUE(r.error().display().starts_with("ffmpeg failed (exit code ")) << r.error().display();
}

// The speech model times words by where they fall in the WAV: it starts at the video's time 0,
// with silence before a late sound and in its holes.
TEST(Audio, TheWavKeepsTheVideosTimeLine) {
  struct Case {
    // A hole whose two ends are equal means that the sound has no gap; beeps holds the expected
    // start times in seconds.
    const char* name;
    double sound_from, hole_from, hole_to;
    std::vector<double> beeps;
  };
  const Case cases[] = {
      {"sound from 3 s of a 6 s video", 3, 0, 0, {3.5, 4.5, 5.5}},
      {"no sound packets from 2 to 4 s", 0, 2, 4, {0.5, 1.5, 4.5, 5.5}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kb::test::Marks marks{0, 6, c.sound_from, 6};
    if (c.hole_to > c.hole_from) marks.holes.emplace_back(c.hole_from, c.hole_to);
    kb::test::make_marked_video(dir / "in.mp4", marks);
    ASSERT_TRUE(kb::extract_audio(kFfmpeg, dir / "in.mp4", dir / "audio.wav"));
    const std::string wav = kb::test::read_file(dir / "audio.wav");
    const auto data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    // The samples begin 8 bytes after the chunk name starts, past the name and the size, and take
    // 2 bytes each.
    const std::size_t samples = (wav.size() - data - 8) / 2;
    EXPECT_NEAR(static_cast<double>(samples), 6 * 16000, 1024 / 3);  // within one AAC frame
    std::vector<double> beeps;
    std::size_t loud_at = 0;
    for (std::size_t i = 0; i < samples; ++i) {
      std::int16_t v = 0;
      std::memcpy(&v, wav.data() + data + 8 + 2 * i, 2);
      // Quiet samples are skipped, including those where a tone's wave passes through zero.
      if (std::abs(v) < 2000) continue;
      // A loud sample starts a new beep only after more than 3200 samples, 0.2 seconds, without
      // another loud one, so the zero crossings inside a tone do not split it. A beep starting at
      // sample 56000 is noted as 3.5 seconds.
      if (beeps.empty() || i - loud_at > 3200) beeps.push_back(static_cast<double>(i) / 16000);
      loud_at = i;
    }
    ASSERT_EQ(beeps.size(), c.beeps.size()) << ::testing::PrintToString(beeps);
    for (std::size_t k = 0; k < beeps.size(); ++k) EXPECT_NEAR(beeps[k], c.beeps[k], 0.02) << k;
  }
}

TEST(Thumbnail, RealJpeg) {
  TempDir dir;
  kb::test::make_video(dir / "in.mp4", {640, 360, 0.5, false, false});
  auto out = dir / "thumbnail.jpg";
  for (int i = 0; i < 2; ++i) {  // the second run overwrites without asking
    auto r = kb::make_thumbnail(kFfmpeg, dir / "in.mp4", out, 0.5);
    ASSERT_TRUE(r) << r.error().display();
  }
  auto jpeg = kb::test::read_file(out);
  ASSERT_GE(jpeg.size(), 3u);
  // A JPEG begins with the marker FF D8, and FF opens the marker after it.
  EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
  auto size = kb::test::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                             "-of", "csv=p=0", out.string()});
  // The width is scaled from 640 to 480, and 360 * 480 / 640 gives a height of 270; the -2 in the
  // scale filter keeps the proportions and an even height.
  EXPECT_EQ(size.out, "480,270\n");
}

}  // namespace
