/*
 * Builds WAV files as strings, writes them to a temporary folder and checks the samples or the
 * error that read_wav_samples returns. The builders nest: a format body goes into a chunk, chunks
 * are joined, and the RIFF header goes around them, so a case can spoil one layer and leave the
 * others correct. A well-formed file in another format must give the kind Invalid, while a
 * malformed or cut-off one must give Transcription. One test takes its input from the ffmpeg
 * program, which therefore has to be installed.
 */
#include "core/speech/wav_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

using kb::CoreError;
using kb::speech::read_wav_samples;
using kb::test::TempDir;

// Shifts put the low byte first whatever the host's byte order: 0x1234 becomes 34 12. The braces
// build the string from a list of characters, so zero bytes are kept.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>(v >> 24)};
}
// The length counts the body alone, and no pad byte is added. After a body of odd size the caller
// has to append one before the next chunk.
std::string chunk(const std::string& id, const std::string& body) { return id + le32(body.size()) + body; }

// The defaults describe 16 kHz mono 16-bit PCM, so a case names only the fields it changes. The
// last two members are signed and wider than their fields in the file, which leaves 0 usable as a
// real value beside -1.
struct Fmt {
  std::uint16_t tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  std::int64_t byte_rate = -1;  // -1: consistent
  std::int32_t align = -1;      // -1: consistent
};

// Gives the 16 bytes of a basic format body. Two channels of 16 bits derive an align of 4 and, at
// 48000 Hz, a byte rate of 192000. The division drops the remainder, so 12 bits would derive an
// align of 1. A forced align also feeds the derived byte rate, so the two agree unless byte_rate
// is forced too.
std::string fmt_body(const Fmt& f) {
  std::uint16_t align =
      f.align >= 0 ? static_cast<std::uint16_t>(f.align) : static_cast<std::uint16_t>(f.channels * f.bits / 8);
  std::uint32_t byte_rate = f.byte_rate >= 0 ? static_cast<std::uint32_t>(f.byte_rate) : align * f.rate;
  return le16(f.tag) + le16(f.channels) + le32(f.rate) + le32(byte_rate) + le16(align) + le16(f.bits);
}

// The RIFF length leaves out its own 8 bytes of tag and length: a lone 24-byte "fmt " chunk gives
// 4 + 24 = 28.
std::string wav(const std::string& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks; }

// The cast keeps the bit pattern, so -1 is written as FF FF and -32768 as 00 80.
std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (auto s : samples) out += le16(static_cast<std::uint16_t>(s));
  return out;
}

// Overwrites the same file at each call, so one folder serves a whole loop of cases.
kb::CoreResult<std::vector<float>> read_bytes(const TempDir& dir, const std::string& bytes) {
  auto path = dir / "audio.wav";
  kb::test::write_file(path, bytes);
  return read_wav_samples(path);
}

TEST(WavReader, ConvertsSamplesAndSkipsUnknownChunks) {
  TempDir dir;
  // A LIST chunk between "fmt " and "data" as FFmpeg writes it, and an odd-sized one with its pad byte.
  auto bytes = wav(chunk("fmt ", fmt_body({})) + chunk("LIST", std::string(26, 'x')) + chunk("junk", "abc") +
                   std::string(1, '\0') + chunk("data", pcm({0, 1, -1, 16384, -32768, 32767})));
  auto samples = read_bytes(dir, bytes);
  ASSERT_TRUE(samples) << samples.error().display();
  // Samples are divided by 32768, so -32768 becomes exactly -1 while 32767 stays just below 1.
  // These quotients are exact in a float, which is why plain equality works.
  std::vector<float> expected = {0.0f, 1.0f / 32768, -1.0f / 32768, 0.5f, -1.0f, 32767.0f / 32768};
  EXPECT_EQ(*samples, expected);
}

TEST(WavReader, ReadsWhatFfmpegWrites) {
  TempDir dir;
  auto path = dir / "tone.wav";
  auto r = kb::test::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.5",
                          "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", path.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto samples = read_wav_samples(path);
  ASSERT_TRUE(samples) << samples.error().display();
  // Half a second at 16,000 samples per second.
  EXPECT_EQ(samples->size(), 8000u);
}

// A data chunk of length 0 is a valid file: the result is an empty list, not an error.
TEST(WavReader, EmptyDataGivesNoSamples) {
  TempDir dir;
  auto samples = read_bytes(dir, wav(chunk("fmt ", fmt_body({})) + chunk("data", "")));
  ASSERT_TRUE(samples) << samples.error().display();
  EXPECT_TRUE(samples->empty());
}

TEST(WavReader, RejectsOtherFormatsAsInvalid) {
  struct Case {
    Fmt fmt;
    const char* text;
  };
  const Case cases[] = {
      {{.channels = 2, .rate = 48000}, "expected 16 kHz mono 16-bit WAV, got 48000 Hz, 2 ch, 16 bit"},
      {{.rate = 44100}, "expected 16 kHz mono 16-bit WAV, got 44100 Hz, 1 ch, 16 bit"},
      {{.bits = 8}, "expected 16 kHz mono 16-bit WAV, got 16000 Hz, 1 ch, 8 bit"},
      {{.tag = 3, .bits = 32}, "expected 16 kHz mono 16-bit WAV, got 16000 Hz, 1 ch, 32 bit"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    // Four zero samples are 8 bytes, which is a whole number of frames in each case: two for
    // stereo, eight for 8 bit, two for 32 bit. The data length therefore cannot be what fails.
    auto samples = read_bytes(dir, wav(chunk("fmt ", fmt_body(c.fmt)) + chunk("data", pcm({0, 0, 0, 0}))));
    ASSERT_FALSE(samples) << c.text;
    EXPECT_EQ(samples.error().kind, CoreError::Kind::Invalid);
    EXPECT_EQ(samples.error().display(), std::string("invalid argument: ") + c.text);
  }
}

TEST(WavReader, RejectsMalformedFilesWithTheirTexts) {
  const std::string good_fmt = chunk("fmt ", fmt_body({}));
  // The length of 16 must be given, because the bytes contain zeros and the string would otherwise
  // end at the first one.
  const std::string extensible_pcm_guid =
      std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  const std::string unknown_guid(16, '\x07');
  // The size field does not count itself: valid bits, channel mask and GUID take 2 + 4 + 16 = 22
  // bytes, so 22 is correct and 20 is refused.
  auto extensible = [](const std::string& guid, std::uint16_t size) {
    return chunk("fmt ", fmt_body({.tag = 0xFFFE}) + le16(size) + le16(16) + le32(4) + guid);
  };
  struct Case {
    std::string bytes;
    const char* text;
  };
  // A forced align keeps a case on its own rule: zero channels or zero bits would otherwise derive
  // an align of 0. In the data cases, "abc" is 3 bytes where a sample takes 2, and three samples
  // in stereo are 6 bytes where a frame takes 4.
  const Case cases[] = {
      {"RIFX" + le32(4) + "WAVE", "Ill-formed WAVE file: no RIFF tag found"},
      {"RIFF" + le32(4) + "AVI ", "Ill-formed WAVE file: no WAVE tag found"},
      {"RIF", "Failed to read enough bytes."},
      {wav(chunk("fmt ", "0123456789")), "Ill-formed WAVE file: invalid fmt chunk size"},
      {wav(chunk("fmt ", fmt_body({.channels = 0, .align = 2}))), "Ill-formed WAVE file: file contains zero channels"},
      {wav(chunk("fmt ", fmt_body({.align = 1}))), "Ill-formed WAVE file: sample bits exceeds size of sample"},
      {wav(chunk("fmt ", fmt_body({.byte_rate = 12345}))), "Ill-formed WAVE file: inconsistent fmt chunk"},
      {wav(chunk("fmt ", fmt_body({.bits = 12, .align = 2}))),
       "Ill-formed WAVE file: bits per sample is not a multiple of 8"},
      {wav(chunk("fmt ", fmt_body({.bits = 0, .align = 2}))), "Ill-formed WAVE file: bits per sample is 0"},
      {wav(chunk("fmt ", fmt_body({}) + "ab" + "cd")), "Ill-formed WAVE file: unexpected fmt chunk size"},
      {wav(chunk("fmt ", fmt_body({.bits = 32}) + le16(0))), "Ill-formed WAVE file: bits per sample is not 8 or 16"},
      {wav(chunk("fmt ", fmt_body({.tag = 3, .bits = 32}) + le16(4))),
       "Ill-formed WAVE file: unexpected WAVEFORMATEX size"},
      {wav(chunk("fmt ", fmt_body({.tag = 3, .bits = 16}))), "Ill-formed WAVE file: bits per sample is not 32"},
      {wav(extensible(extensible_pcm_guid, 20)), "Ill-formed WAVE file: unexpected WAVEFORMATEXTENSIBLE size"},
      {wav(extensible(unknown_guid, 22)), "The wave format of the file is not supported."},
      {wav(chunk("fmt ", fmt_body({.tag = 2}))), "The wave format of the file is not supported."},
      {wav(chunk("data", pcm({1, 2}))), "Ill-formed WAVE file: missing fmt chunk"},
      {wav(good_fmt + chunk("data", "abc")),
       "Ill-formed WAVE file: data chunk length is not a multiple of sample size"},
      {wav(chunk("fmt ", fmt_body({.channels = 2})) + chunk("data", pcm({1, 2, 3}))),
       "Ill-formed WAVE file: invalid data chunk length"},
      // Header ends before its data chunk; data shorter than announced.
      {wav(good_fmt), "Failed to read enough bytes."},
      {wav(good_fmt + "data" + le32(8) + pcm({1, 2})), "Failed to read enough bytes."},
      // A forged length near 4 GiB must fail without reserving that much memory.
      {wav(good_fmt + "data" + le32(0xFFFFFFFE) + pcm({1, 2})), "Failed to read enough bytes."},
      {wav(good_fmt + "LIST" + le32(0x7FFFFFFF) + "abc"), "Failed to read enough bytes."},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto samples = read_bytes(dir, c.bytes);
    ASSERT_FALSE(samples) << c.text;
    EXPECT_EQ(samples.error().kind, CoreError::Kind::Transcription) << c.text;
    EXPECT_EQ(samples.error().display(), std::string("transcription failed: ") + c.text);
  }
}

// Uses the same chunk layout as the refused extensible cases, but with the right size and the PCM
// GUID together, and -16384 / 32768 gives -0.5.
TEST(WavReader, AcceptsExtensiblePcm) {
  TempDir dir;
  const std::string pcm_guid("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  auto fmt = chunk("fmt ", fmt_body({.tag = 0xFFFE}) + le16(22) + le16(16) + le32(4) + pcm_guid);
  auto samples = read_bytes(dir, wav(fmt + chunk("data", pcm({-16384}))));
  ASSERT_TRUE(samples) << samples.error().display();
  EXPECT_EQ(*samples, std::vector<float>{-0.5f});
}

TEST(WavReader, MissingFileGivesTheSystemText) {
  TempDir dir;
  auto samples = read_wav_samples(dir / "absent.wav");
  ASSERT_FALSE(samples);
  // A file that cannot be opened is reported with the same prefix as a malformed one.
  EXPECT_EQ(samples.error().display(), "transcription failed: No such file or directory (os error 2)");
}

}  // namespace
