/*
 * Turns a WAV file into float samples, or just into the facts of its header. Both entry points
 * open the file, hand the descriptor to a FileReader that closes it on return, and let read_header
 * walk the chunks, with read_fmt decoding the format description on the way. The walk stops at the
 * first sample byte, so the reader's position is then both the data offset that read_wav_layout
 * reports and the place where read_wav_samples goes on reading. The reader only moves forward, so
 * calls must follow the order of the bytes in the file.
 */
#include "core/speech/wav_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kb::speech {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatIeeeFloat = 3;
// Says that the actual format tag is in the sub-format identifier further on.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// The sub-format identifiers of an extensible description: the format tag in the first two
// bytes, then the fixed tail 00 00 00 00 10 00 80 00 00 AA 00 38 9B 71.
constexpr std::array<unsigned char, 14> kSubformatTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                          0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Used both when the file ends during a read and when the header promises more samples than the
// file can hold.
const char* const kShortRead = "Failed to read enough bytes.";

// Low byte first: 80 3E gives 0x3E80, which is 16000.
std::uint16_t le16(const unsigned char* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }
std::uint32_t le32(const unsigned char* b) {
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 128 or more
  // would be shifted into the sign bit.
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

CoreError ill_formed(const char* what) {
  return CoreError::transcription(fmt::format("Ill-formed WAVE file: {}", what));
}

// A sequential reader over a file descriptor through an 8 KiB buffer; it closes the file.
class FileReader {
 public:
  // Takes over the descriptor, so the caller must not close it as well.
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Fills `out` completely, or fails with the OS error or the short-read text.
  CoreResult<void> read_exact(void* out, std::size_t size) {
    auto* dst = static_cast<unsigned char*>(out);
    while (size > 0) {
      // True before the first read as well as when the buffer is used up, so fill never overwrites
      // bytes that are still wanted.
      if (pos_ == end_) {
        if (auto filled = fill(); !filled) return std::unexpected(filled.error());
        // A successful fill with nothing in it is the end of the file, which is a failure here
        // because bytes are still owed.
        if (end_ == 0) return std::unexpected(CoreError::transcription(kShortRead));
      }
      std::size_t n = std::min(size, end_ - pos_);
      std::memcpy(dst, buffer_.data() + pos_, n);
      pos_ += n;
      dst += n;
      size -= n;
      // Counts the bytes handed out, not those fetched from the file, which may be up to 8 KiB
      // ahead.
      consumed_ += n;
    }
    return {};
  }

  CoreResult<std::uint32_t> u32() {
    unsigned char b[4];
    if (auto r = read_exact(b, 4); !r) return std::unexpected(r.error());
    return le32(b);
  }

  // Reads and drops `size` bytes in pieces of at most 1 KiB.
  CoreResult<void> skip(std::uint64_t size) {
    // Really reading the bytes, rather than seeking, makes a chunk that runs past the end of the
    // file fail at once. The 64-bit size leaves room for a pad byte after a chunk of 0xFFFFFFFF
    // bytes, where 32 bits would wrap to 0.
    unsigned char piece[1024];
    while (size > 0) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof piece));
      if (auto r = read_exact(piece, n); !r) return r;
      size -= n;
    }
    return {};
  }

  // The file offset of the next byte to be read. After the header of a plain file it is 12 + 8 +
  // 16 + 8 = 44.
  std::uint64_t consumed() const { return consumed_; }

 private:
  CoreResult<void> fill() {
    for (;;) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(CoreError::transcription(text::os_error(errno)));
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return {};
    }
  }

  int fd_;
  std::array<unsigned char, 8192> buffer_{};
  // The unread bytes of the buffer are those from pos_ up to end_.
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::uint64_t consumed_ = 0;
};

struct Format {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  // The width of the container, which can exceed bits_per_sample: an extensible file may keep 24
  // valid bits in 4 bytes.
  std::uint16_t bytes_per_sample = 0;  // block alignment per channel
};

// Parses a "fmt " chunk of `length` bytes, consuming all of it.
CoreResult<Format> read_fmt(FileReader& in, std::uint32_t length) {
  if (length < 16) return std::unexpected(ill_formed("invalid fmt chunk size"));
  // The part common to all the descriptions: tag at 0, channels at 2, sample rate at 4, byte rate
  // at 8, block alignment at 12, bits at 14.
  unsigned char b[16];
  if (auto r = in.read_exact(b, sizeof b); !r) return std::unexpected(r.error());
  const std::uint16_t tag = le16(b);
  const std::uint32_t byte_rate = le32(b + 8);
  const std::uint16_t align = le16(b + 12);

  Format f;
  f.channels = le16(b + 2);
  f.sample_rate = le32(b + 4);
  f.bits_per_sample = le16(b + 14);
  // Must come before the division by the channel count.
  if (f.channels == 0) return std::unexpected(ill_formed("file contains zero channels"));
  // Stereo 16-bit has an alignment of 4, so 4 / 2 = 2 bytes per sample.
  f.bytes_per_sample = static_cast<std::uint16_t>(align / f.channels);
  if (f.bits_per_sample > 8u * f.bytes_per_sample)
    return std::unexpected(ill_formed("sample bits exceeds size of sample"));
  // Multiplied in 64 bits, since a 16-bit alignment times a 32-bit rate can overflow 32. For 16
  // kHz mono 16-bit the byte rate must be 2 * 16000 = 32000.
  if (static_cast<std::uint64_t>(byte_rate) != static_cast<std::uint64_t>(align) * f.sample_rate)
    return std::unexpected(ill_formed("inconsistent fmt chunk"));
  if (f.bits_per_sample % 8 != 0) return std::unexpected(ill_formed("bits per sample is not a multiple of 8"));
  // Together with the size test above this guarantees at least one byte per sample in an accepted
  // format, and read_wav_samples divides by that number.
  if (f.bits_per_sample == 0) return std::unexpected(ill_formed("bits per sample is 0"));

  // What is left of the chunk after the common part: 0, 2 or 24 bytes for the lengths PCM accepts.
  std::uint32_t rest = length - 16;
  switch (tag) {
    case kFormatPcm: {
      // The plain description (16 bytes), or the extended one with its size field (18); a few
      // writers pad it to the extensible size (40).
      if (length != 16 && length != 18 && length != 40) return std::unexpected(ill_formed("unexpected fmt chunk size"));
      if (length > 16 && f.bits_per_sample != 8 && f.bits_per_sample != 16 && f.bits_per_sample != 24)
        return std::unexpected(ill_formed("bits per sample is not 8 or 16"));
      // Leaves the reader at the next chunk's tag, where read_header expects it.
      if (auto r = in.skip(rest); !r) return std::unexpected(r.error());
      return f;
    }
    case kFormatIeeeFloat: {
      if (length != 16 && length != 18) return std::unexpected(ill_formed("unexpected fmt chunk size"));
      // The two extra bytes give the size of a further extension, which has to be empty because
      // the chunk has no room for one.
      if (length == 18) {
        unsigned char extra[2];
        if (auto r = in.read_exact(extra, sizeof extra); !r) return std::unexpected(r.error());
        if (le16(extra) != 0) return std::unexpected(ill_formed("unexpected WAVEFORMATEX size"));
      }
      if (f.bits_per_sample != 32) return std::unexpected(ill_formed("bits per sample is not 32"));
      return f;
    }
    case kFormatExtensible: {
      if (length < 40) return std::unexpected(ill_formed("unexpected fmt chunk size"));
      // Extension size (2 bytes), valid bits (2), speaker mask (4) and sub-format identifier (16),
      // which bring the 16 bytes already read to 40.
      unsigned char ext[24];
      if (auto r = in.read_exact(ext, sizeof ext); !r) return std::unexpected(r.error());
      // The size field does not count itself: 24 - 2 = 22.
      if (le16(ext) != 22) return std::unexpected(ill_formed("unexpected WAVEFORMATEXTENSIBLE size"));
      const std::uint16_t valid_bits = le16(ext + 2);
      const unsigned char* guid = ext + 8;
      const std::uint16_t sub = le16(guid);
      if (std::memcmp(guid + 2, kSubformatTail.data(), kSubformatTail.size()) != 0 ||
          (sub != kFormatPcm && sub != kFormatIeeeFloat))
        return std::unexpected(CoreError::transcription("The wave format of the file is not supported."));
      // Tests the container width, so it has to precede the narrowing to the valid bits below.
      if (sub == kFormatIeeeFloat && f.bits_per_sample != 32)
        return std::unexpected(ill_formed("bits per sample is not 32"));
      // The valid-bits field narrows the container width; zero means "as the container".
      if (valid_bits > 0 && valid_bits <= f.bits_per_sample) f.bits_per_sample = valid_bits;
      // Cannot wrap, because lengths under 40 were refused on entry to this case.
      if (auto r = in.skip(length - 40); !r) return std::unexpected(r.error());
      return f;
    }
    default:
      return std::unexpected(CoreError::transcription("The wave format of the file is not supported."));
  }
}

}  // namespace

namespace {

// What read_header found. data_length is only the header's claim and has not been compared with
// file_size.
struct Header {
  Format format;
  std::uint32_t data_length = 0;
  std::uint64_t file_size = 0;
};

// Reads up to the start of the samples.
CoreResult<Header> read_header(FileReader& in, int fd) {
  // The descriptor is borrowed for this one call; the FileReader still owns it and its read
  // position is not affected.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(CoreError::transcription(text::os_error(errno)));
  Header header;
  header.file_size = static_cast<std::uint64_t>(st.st_size);

  char tag[4];
  if (auto r = in.read_exact(tag, 4); !r) return std::unexpected(r.error());
  if (std::memcmp(tag, "RIFF", 4) != 0) return std::unexpected(ill_formed("no RIFF tag found"));
  if (auto r = in.u32(); !r) return std::unexpected(r.error());  // the RIFF size says nothing we use
  if (auto r = in.read_exact(tag, 4); !r) return std::unexpected(r.error());
  if (std::memcmp(tag, "WAVE", 4) != 0) return std::unexpected(ill_formed("no WAVE tag found"));

  std::optional<Format> format;
  // Ends at the first "data" chunk or at a failure. A file without one runs into its end and gets
  // the short-read error.
  for (;;) {
    if (auto r = in.read_exact(tag, 4); !r) return std::unexpected(r.error());
    auto length = in.u32();
    if (!length) return std::unexpected(length.error());
    if (std::memcmp(tag, "fmt ", 4) == 0) {
      auto f = read_fmt(in, *length);
      if (!f) return std::unexpected(f.error());
      // If there are several descriptions before the samples, the last one counts.
      format = *f;
    } else if (std::memcmp(tag, "data", 4) == 0) {
      header.data_length = *length;
      // Stops without consuming any samples; chunks that follow them are never looked at.
      break;
    } else {
      // RIFF pads a chunk of odd length with one byte.
      if (auto r = in.skip(static_cast<std::uint64_t>(*length) + (*length & 1u)); !r) return std::unexpected(r.error());
    }
  }
  // Also the result when the description comes after the samples, since the walk has stopped by
  // then.
  if (!format) return std::unexpected(ill_formed("missing fmt chunk"));
  header.format = *format;
  return header;
}

// The descriptor belongs to the caller until it is given to a FileReader. An open interrupted by a
// signal is tried again.
CoreResult<int> open_wav(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(CoreError::transcription(text::os_error(errno)));
  return fd;
}

}  // namespace

// Accepts any format read_fmt understands and does not compare the promised data length with the
// file size; both are returned, so that the caller can.
CoreResult<WavLayout> read_wav_layout(const std::filesystem::path& path) {
  auto fd = open_wav(path);
  if (!fd) return std::unexpected(fd.error());
  FileReader in(*fd);
  auto header = read_header(in, *fd);
  if (!header) return std::unexpected(header.error());
  WavLayout layout;
  layout.sample_rate = header->format.sample_rate;
  layout.channels = header->format.channels;
  layout.bytes_per_sample = header->format.bytes_per_sample;
  // Right only at this moment, after the header and before any sample is read.
  layout.data_offset = in.consumed();
  layout.data_length = header->data_length;
  layout.file_size = header->file_size;
  return layout;
}

// The order of the checks decides the kind of error: inconsistent lengths fail first as malformed,
// then an unwanted format as invalid, and last a length beyond the end of the file. Memory for the
// samples is taken only after all of them.
CoreResult<std::vector<float>> read_wav_samples(const std::filesystem::path& path) {
  auto fd = open_wav(path);
  if (!fd) return std::unexpected(fd.error());
  FileReader in(*fd);
  auto header = read_header(in, *fd);
  if (!header) return std::unexpected(header.error());
  const std::uint64_t file_size = header->file_size;
  const std::uint32_t data_length = header->data_length;
  const Format* format = &header->format;
  if (data_length % format->bytes_per_sample != 0)
    return std::unexpected(ill_formed("data chunk length is not a multiple of sample size"));
  const std::uint32_t sample_count = data_length / format->bytes_per_sample;
  if (sample_count % format->channels != 0) return std::unexpected(ill_formed("invalid data chunk length"));

  // The container width is tested besides the bits because an extensible file can declare 16 valid
  // bits in a 4-byte container. That also turns away float samples, whose containers are 4 bytes
  // wide.
  if (format->sample_rate != 16000 || format->channels != 1 || format->bits_per_sample != 16 ||
      format->bytes_per_sample != 2) {
    return std::unexpected(
        CoreError::invalid(fmt::format("expected 16 kHz mono 16-bit WAV, got {} Hz, {} ch, {} bit", format->sample_rate,
                                       format->channels, format->bits_per_sample)));
  }

  // A forged data length must not make us allocate more than the file can hold.
  if (data_length > file_size - std::min(file_size, in.consumed()))
    return std::unexpected(CoreError::transcription(kShortRead));

  // The length check above limits this to half the bytes left in the file. An empty data chunk
  // gives an empty vector, not an error.
  std::vector<float> samples(sample_count);
  constexpr std::size_t kBlock = 4096;
  unsigned char bytes[kBlock * 2];
  // Works in pieces of up to 4096 samples (8192 bytes), with a shorter last one: 10000 samples
  // take 4096, 4096 and 1808.
  for (std::size_t done = 0; done < sample_count;) {
    std::size_t n = std::min<std::size_t>(kBlock, sample_count - done);
    if (auto r = in.read_exact(bytes, n * 2); !r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < n; ++i) {
      // Joined as unsigned, then reinterpreted as signed: the bytes 00 80 give 0x8000, which
      // becomes -32768 and then -1.0, while FF 7F gives 32767 and just under 1.
      auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
      samples[done + i] = static_cast<float>(value) / 32768.0f;
    }
    done += n;
  }
  return samples;
}

}  // namespace kb::speech
