/*
 * Checks how ffprobe's JSON report becomes a MediaInfo, and how probing succeeds or fails on
 * files. The report tests hand text straight to media_info_from_report and start no process; the
 * file tests go through probe_video, which runs ffprobe, real or scripted. Both return either the
 * facts or a CoreError, whose kind and display text the tests compare. The test of damaged files
 * also runs sound extraction, the thumbnail and the preview proxy on them, because they must word
 * that failure alike.
 */
#include "core/media/probe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/media/audio.hpp"
#include "core/media/preview_proxy.hpp"
#include "core/media/thumbnail.hpp"
#include "support/media_fixtures.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::CoreError;
using kb::MediaInfo;
using kb::test::TempDir;

// Set before main runs, so real_ffmpeg_dir must work without any test having prepared it.
const fs::path kFfprobe = kb::test::real_ffmpeg_dir() / "ffprobe";

// stream_extra goes inside the video stream after its last key, so it must be empty or begin with
// a comma, while format replaces the whole format object. The container's 63.512 seconds and the
// stream's 10.0 differ so that a case can tell which one was used.
std::string report(const std::string& stream_extra, const std::string& format = R"({"duration":"63.512000"})") {
  return R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,)"
         R"("avg_frame_rate":"30/1","r_frame_rate":"30/1","duration":"10.0")" +
         stream_extra + "}],\"format\":" + format + "}";
}

TEST(Probe, ReportRules) {
  struct Case {
    std::string report;
    double duration;
    std::uint32_t width, height;
    double fps;
    std::string codec;
    bool has_audio;
  };
  // Without a usable rate fps is 30, and without a size both sides are 0. The average rate is
  // tried before r_frame_rate, and a rate must be a fraction above zero: "25", "-5/1" and "0/0"
  // are all passed over. Side data saying 180 wins over a rotate tag saying 90, so the size stays
  // 1920x1080. The tag counts only as a string holding a number: a bare 90 and "ninety" turn
  // nothing.
  const Case cases[] = {
      // Video after audio: still found, and the sound counts.
      {R"({"streams":[{"codec_type":"audio"},{"codec_type":"video","codec_name":"vp9","width":640,"height":360,)"
       R"("avg_frame_rate":"25/1"}],"format":{"duration":"2.5"}})",
       2.5, 640, 360, 25, "vp9", true},
      {report(""), 63.512, 1920, 1080, 30, "h264", false},
      // Container without duration: the stream's; neither: 0.
      {report("", "{}"), 10.0, 1920, 1080, 30, "h264", false},
      {R"({"streams":[{"codec_type":"video"}],"format":null})", 0, 0, 0, 30, "", false},
      {R"({"streams":[{"codec_type":"video"}]})", 0, 0, 0, 30, "", false},
      // An unparsable container duration does not fall back to the stream's.
      {report("", R"({"duration":"N/A"})"), 0, 1920, 1080, 30, "h264", false},
      {report("", R"({"duration":" 1.5"})"), 0, 1920, 1080, 30, "h264", false},
      // Frame rates.
      {R"({"streams":[{"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"25/1"}]})", 0, 0, 0, 25, "", false},
      {R"({"streams":[{"codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"0/0"}]})", 0, 0, 0, 30, "", false},
      {R"({"streams":[{"codec_type":"video","avg_frame_rate":"30000/1001"}]})", 0, 0, 0, 30000.0 / 1001.0, "", false},
      {R"({"streams":[{"codec_type":"video","avg_frame_rate":"25","r_frame_rate":"-5/1"}]})", 0, 0, 0, 30, "", false},
      // Rotation: side data first, then the rotate tag; a quarter turn swaps the size.
      {report(R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":-90}])"), 63.512, 1080, 1920, 30,
       "h264", false},
      {report(R"(,"tags":{"rotate":"90"})"), 63.512, 1080, 1920, 30, "h264", false},
      {report(R"(,"tags":{"rotate":"+270"})"), 63.512, 1080, 1920, 30, "h264", false},
      {report(R"(,"side_data_list":[{"rotation":180}])"), 63.512, 1920, 1080, 30, "h264", false},
      {report(R"(,"side_data_list":[{"rotation":180}],"tags":{"rotate":"90"})"), 63.512, 1920, 1080, 30, "h264", false},
      {report(R"(,"side_data_list":[5,{"rotation":-90.5},{"rotation":450}])"), 63.512, 1080, 1920, 30, "h264", false},
      {report(R"(,"tags":{"rotate":"ninety"})"), 63.512, 1920, 1080, 30, "h264", false},
      {report(R"(,"tags":{"rotate":90})"), 63.512, 1920, 1080, 30, "h264", false},
      // Unknown keys of any value are skipped.
      {report(R"(,"index":0,"disposition":{"default":1},"codec_tag":[1,2])"), 63.512, 1920, 1080, 30, "h264", false},
  };
  for (const auto& c : cases) {
    auto info = kb::media_info_from_report(c.report);
    // An unreadable report ends the test here, since the checks below look inside the result.
    ASSERT_TRUE(info) << c.report << ": " << info.error().display();
    EXPECT_EQ(info->duration, c.duration) << c.report;
    EXPECT_EQ(info->width, c.width) << c.report;
    EXPECT_EQ(info->height, c.height) << c.report;
    // Exact equality works for 30000/1001 because the expected value is the same division of
    // doubles.
    EXPECT_EQ(info->fps, c.fps) << c.report;
    EXPECT_EQ(info->video_codec, c.codec) << c.report;
    EXPECT_EQ(info->has_audio, c.has_audio) << c.report;
  }
}

TEST(Probe, PictureAndSoundFacts) {
  struct Case {
    const char* name;
    std::string report;
    std::uint32_t width, height;
    bool square, interlaced;
    std::string transfer;
    std::uint32_t channels;
    // The colour facts the source fixes read, as reported; empty when not.
    std::string space = "", pix_fmt = "", location = "";
  };
  // Two sound streams stand before the picture, so the case shows that the first one's 6 channels
  // are taken. The display width is 720 * 32 / 27 = 853.3, which becomes the even 854, while the
  // height stays 480.
  const std::string surround = R"({"streams":[{"codec_type":"audio","channels":6},{"codec_type":"audio","channels":2},)"
                               R"({"codec_type":"video","width":720,"height":480,"sample_aspect_ratio":"32:27",)"
                               R"("field_order":"tt","color_transfer":"arib-std-b67"}]})";
  // The sample aspect widens the stored picture before it is turned: 1920 * 4 / 3 = 2560, and the
  // quarter turn then makes 1080x2560. Field orders "tt" and "bb" mean interlaced; "progressive",
  // "unknown" or none at all do not. A source without a sound stream has 0 channels.
  const Case cases[] = {
      {"square pixels, progressive, SDR", report(R"(,"sample_aspect_ratio":"1:1","field_order":"progressive")"), 1920,
       1080, true, false, "", 0},
      {"unknown sample aspect counts as square", report(R"(,"sample_aspect_ratio":"0:1")"), 1920, 1080, true, false, "",
       0},
      {"32:27 widens the stored width to an even display width; the first audio stream's channels", surround, 854, 480,
       false, true, "arib-std-b67", 6},
      {"a quarter turn: the widened side is the height",
       report(R"(,"sample_aspect_ratio":"4:3","field_order":"bb","side_data_list":[{"rotation":-90}])"), 1080, 2560,
       false, true, "", 0},
      {"PQ", report(R"(,"color_transfer":"smpte2084","field_order":"unknown")"), 1920, 1080, true, false, "smpte2084",
       0},
      {"the matrix, layout and chroma siting as reported",
       report(R"(,"color_space":"smpte170m","pix_fmt":"yuv420p10le","chroma_location":"topleft")"), 1920, 1080, true,
       false, "", 0, "smpte170m", "yuv420p10le", "topleft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = kb::media_info_from_report(c.report);
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->square_pixels, c.square);
    EXPECT_EQ(info->interlaced, c.interlaced);
    EXPECT_EQ(info->color_transfer, c.transfer);
    EXPECT_EQ(info->audio_channels, c.channels);
    EXPECT_EQ(info->color_space, c.space);
    EXPECT_EQ(info->pix_fmt, c.pix_fmt);
    EXPECT_EQ(info->chroma_location, c.location);
  }
}

TEST(Probe, WhereThePictureStartsCountsFromTheFilesStart) {
  struct Case {
    std::string stream, format;
    double start;
  };
  // The start is the stream's start time less the container's, and not below 0: 11.4 - 1.4 = 10, 0
  // - (-0.021333) = 0.021333, and 1 - 2 becomes 0. A missing time counts as 0.
  const Case cases[] = {
      {R"(,"start_time":"10.000000")", R"({"start_time":"0.000000"})", 10},
      {R"(,"start_time":"11.400000")", R"({"start_time":"1.400000"})", 10},  // a broadcast capture's clock
      {R"(,"start_time":"0.000000")", R"({"start_time":"-0.021333"})", 0.021333},
      {R"(,"start_time":"1.0")", R"({"start_time":"2.0"})", 0},
      {"", "{}", 0},
  };
  for (const Case& c : cases) {
    auto info = kb::media_info_from_report(report(c.stream, c.format));
    ASSERT_TRUE(info) << c.stream << " " << info.error().display();
    // A difference such as 11.4 - 1.4 is not exact in doubles, hence the tolerance.
    EXPECT_NEAR(info->video_start, c.start, 1e-9) << c.stream << " " << c.format;
  }
}

// Containers whose seek by time may land past the key frame before it, whatever the file's name.
TEST(Probe, ContainersWithoutASeekIndex) {
  // The report's format_name decides, and one without it counts as having an index. The MP4 and
  // Matroska names are whole comma-separated lists, as ffprobe gives them.
  const std::pair<const char*, bool> cases[] = {
      {R"({"format_name":"mpegts"})", false},
      {R"({"format_name":"mpeg"})", false},
      {R"({"format_name":"h264"})", false},
      {R"({"format_name":"hevc"})", false},
      {R"({"format_name":"mov,mp4,m4a,3gp,3g2,mj2"})", true},
      {R"({"format_name":"matroska,webm"})", true},
      {"{}", true},
  };
  for (const auto& [format, indexed] : cases) {
    auto info = kb::media_info_from_report(report("", format));
    ASSERT_TRUE(info) << format;
    EXPECT_EQ(info->seek_index, indexed) << format;
  }
}

TEST(Probe, UnreadableReports) {
  struct Case {
    std::string report;
    CoreError::Kind kind;
    std::string display;
  };
  // A well-formed report without a picture is NoVideoStream; a wrong type or broken JSON is Json,
  // even when there is no stream to find, as the text after the closing brace shows. Null is
  // refused for streams, tags and side_data_list, though ReportRules accepts it for format. A
  // repeated key is an error placed at the end of its second name: in the second line, the closing
  // quote of the second "width" is character 17.
  const Case cases[] = {
      {R"({"streams":[{"codec_type":"audio"}]})", CoreError::Kind::NoVideoStream, "no video stream in input"},
      {R"({"streams":[]})", CoreError::Kind::NoVideoStream, "no video stream in input"},
      {"{}", CoreError::Kind::NoVideoStream, "no video stream in input"},
      {R"({"streams":[{"codec_type":"video","width":"1920"}]})", CoreError::Kind::Json,
       R"(invalid type: string "1920", expected u32)"},
      {R"({"streams":[{"codec_type":"video","width":-1}]})", CoreError::Kind::Json,
       "invalid value: integer `-1`, expected u32"},
      {R"({"streams":[{"codec_type":"video","height":1080.0}]})", CoreError::Kind::Json,
       "invalid type: floating point `1080.0`, expected u32"},
      {R"({"streams":[{"codec_type":"video","duration":12.5}]})", CoreError::Kind::Json,
       "invalid type: floating point `12.5`, expected a string"},
      {R"({"streams":null})", CoreError::Kind::Json, "invalid type: null, expected a sequence"},
      {R"({"streams":[{"codec_type":"video","tags":null}]})", CoreError::Kind::Json,
       "invalid type: null, expected a map"},
      {R"({"streams":[{"codec_type":"video","side_data_list":null}]})", CoreError::Kind::Json,
       "invalid type: null, expected a sequence"},
      {"{\"streams\":[{\"codec_type\":\"video\",\n\"width\":1,\"width\":2}]}", CoreError::Kind::Json,
       "duplicate field `width` at line 2 column 17"},
      {R"({"streams":[]} x)", CoreError::Kind::Json, ""},
      {"", CoreError::Kind::Json, ""},
  };
  for (const auto& c : cases) {
    auto info = kb::media_info_from_report(c.report);
    ASSERT_FALSE(info) << c.report;
    EXPECT_EQ(info.error().kind, c.kind) << c.report << ": " << info.error().display();
    // An empty display in a case means that only the kind is compared.
    if (!c.display.empty()) {
      EXPECT_EQ(info.error().display(), c.display);
    }
  }
}

TEST(Probe, WritesKeysInOrder) {
  // Only these six facts are written: others that MediaInfo holds, such as interlaced or pix_fmt,
  // stay out of the JSON. A default MediaInfo already has 30 frames a second, and whole numbers of
  // type double keep their ".0".
  MediaInfo info{12.5, 1080, 1920, 29.97, "h264", true};
  EXPECT_EQ(kb::json::dump_compact(kb::write_media_info(info)).value(),
            R"({"duration":12.5,"width":1080,"height":1920,"fps":29.97,"video_codec":"h264","has_audio":true})");
  EXPECT_EQ(kb::json::dump_compact(kb::write_media_info(MediaInfo{})).value(),
            R"({"duration":0.0,"width":0,"height":0,"fps":30.0,"video_codec":"","has_audio":false})");
}

TEST(Probe, RealFiles) {
  TempDir dir;
  // The last two values ask for sound and for a rotation.
  kb::test::make_video(dir / "wide.mp4", {1920, 1080, 0.3, true, false});
  kb::test::make_video(dir / "rotated.mp4", {1920, 1080, 0.3, true, true});
  kb::test::make_video(dir / "silent.mp4", {320, 240, 0.5, false, false});
  auto sound = kb::test::run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "0.3",
                              (dir / "sound.m4a").string()});
  ASSERT_EQ(sound.status, 0) << sound.err;

  auto wide = kb::probe_video(kFfprobe, dir / "wide.mp4");
  ASSERT_TRUE(wide) << wide.error().display();
  // A file holds whole frames and whole sound packets, so its length only comes near the 0.3
  // seconds asked for.
  EXPECT_NEAR(wide->duration, 0.3, 0.1);
  EXPECT_EQ(wide->width, 1920u);
  EXPECT_EQ(wide->height, 1080u);
  EXPECT_EQ(wide->fps, 30.0);
  EXPECT_EQ(wide->video_codec, "h264");
  EXPECT_TRUE(wide->has_audio);

  auto rotated = kb::probe_video(kFfprobe, dir / "rotated.mp4");
  ASSERT_TRUE(rotated);
  // The same 1920x1080 picture as in wide.mp4, reported as it is shown.
  EXPECT_EQ(rotated->width, 1080u);
  EXPECT_EQ(rotated->height, 1920u);

  auto silent = kb::probe_video(kFfprobe, dir / "silent.mp4");
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->has_audio);

  auto audio_only = kb::probe_video(kFfprobe, dir / "sound.m4a");
  ASSERT_FALSE(audio_only);
  EXPECT_EQ(audio_only.error().display(), "no video stream in input");

  // Names ffprobe would read as an option or a protocol are handed over as absolute paths.
  fs::copy_file(dir / "silent.mp4", dir / "-x.mp4");
  fs::copy_file(dir / "silent.mp4", dir / "concat:silent.mp4");
  // The names must be given relative to test how they are handed over, so the whole process moves
  // into their folder for two calls. It moves back before the ASSERTs, because a failed one
  // returns at once and would leave later tests running in this folder.
  auto old = fs::current_path();
  fs::current_path(dir.path());
  auto dash = kb::probe_video(kFfprobe, "-x.mp4");
  auto concat = kb::probe_video(kFfprobe, "concat:silent.mp4");
  fs::current_path(old);
  ASSERT_TRUE(dash) << dash.error().display();
  EXPECT_EQ(dash->width, 320u);
  ASSERT_TRUE(concat) << concat.error().display();

  // A folder exists but is no input file, so it gets the same message as a missing one.
  for (const auto& missing : {dir / "nothing.mp4", dir.path()}) {
    auto r = kb::probe_video(kFfprobe, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "input file not found: " + missing.string());
  }
}

// A recording cut off before its index was written, or no media at all: every operation on it
// says what is wrong with the file rather than what FFmpeg printed.
TEST(Probe, AFileFfmpegCannotOpenIsDamagedEverywhere) {
  TempDir dir;
  kb::test::make_video(dir / "whole.mp4", {320, 240, 1.0, true, false});
  const std::string bytes = kb::test::read_file(dir / "whole.mp4");
  // An MP4 file keeps its index in "moov" and its media in "mdat". Cutting the last third damages
  // the index only if it comes last; with the index in front, the cut file could still be opened.
  ASSERT_GT(bytes.rfind("moov"), bytes.find("mdat")) << "the fixture's index must come last";
  kb::test::write_file(dir / "cut.mp4", bytes.substr(0, bytes.size() * 2 / 3));
  kb::test::write_file(dir / "junk.mp4", "not a video");
  const std::string damaged = "The video file is damaged or incomplete and can't be read.";
  const fs::path ffmpeg = kb::test::real_ffmpeg_dir() / "ffmpeg";
  // One file begins as a real MP4 and the other is no media at all, yet the same sentence is
  // expected for both from all four operations.
  for (const char* name : {"cut.mp4", "junk.mp4"}) {
    SCOPED_TRACE(name);
    const fs::path file = dir / name;
    auto probed = kb::probe_video(kFfprobe, file);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().display(), damaged);
    auto sound = kb::extract_audio(ffmpeg, file, dir / "audio.wav");
    ASSERT_FALSE(sound);
    EXPECT_EQ(sound.error().display(), damaged);
    auto still = kb::make_thumbnail(ffmpeg, file, dir / "thumbnail.jpg", 1);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().display(), damaged);
    auto proxy = kb::make_preview_proxy(ffmpeg, file, dir / "preview.mp4", kb::Encoder::x264);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error().display(), damaged);
  }
}

TEST(Probe, ThirtyTwoAtOnce) {
  TempDir dir;
  kb::test::make_video(dir / "v.mp4", {});
  // The threads only count their successes, in an atomic because they share it, and the result is
  // checked after the join. They hold references to ok and dir, so they must end before this test
  // does.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      auto r = kb::probe_video(kFfprobe, dir / "v.mp4");
      if (r && r->width == 320 && r->height == 240 && r->has_audio) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
}

TEST(Probe, FakeProbeOutput) {
  TempDir dir;
  // The input must exist, or probe_video would answer that it was not found instead of reporting
  // on the script's output.
  kb::test::write_file(dir / "in.mp4", "x");
  auto fake = dir / "ffprobe";
  // The script writes its arguments one to a line, which lets the test compare the whole command,
  // and then prints a report with codec_type given twice.
  kb::test::write_script(fake, "printf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                                   "'\necho '{\"streams\":[{\"codec_type\":\"video\",\"codec_type\":\"audio\"}]}'\n");
  auto r = kb::probe_video(fake, dir / "in.mp4");
  ASSERT_FALSE(r);
  // The repeated key makes the report unreadable, so the kind is Json rather than NoVideoStream.
  EXPECT_EQ(r.error().kind, CoreError::Kind::Json);
  EXPECT_EQ(
      kb::test::read_file(dir / "args"),
      "-hide_banner\n-v\nerror\n-print_format\njson\n-show_format\n-show_streams\n" + (dir / "in.mp4").string() + "\n");

  // When ffprobe fails in this way, the message carries its exit code and what it wrote to stderr.
  kb::test::write_script(fake, "echo 'Invalid data found' >&2; exit 1\n");
  r = kb::probe_video(fake, dir / "in.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "ffprobe failed (exit code 1): Invalid data found");
}

}  // namespace
