/*
 * Finds a font's family by walking from the file header through the table directory to the `name`
 * table and decoding a record there. The walk sees the font only through a Source, so one parser
 * serves both bytes in memory and an open descriptor, from which it fetches just the pieces it
 * needs. A range outside the font ends the walk without a name. Opening by path ends in
 * FontFile::adopt, which takes ownership of the descriptor and checks file type and size before
 * any content is read.
 */
#include "core/captions/font_name.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "core/util/text.hpp"
#include "core/util/unicode.hpp"

namespace kb {

namespace {

// Reads `length` bytes at `offset`, or fails; every caller checks the range against `size` first.
struct Source {
  std::uint64_t size;
  std::function<std::optional<std::string>(std::uint64_t offset, std::size_t length)> read;

  std::optional<std::string> bytes(std::uint64_t offset, std::uint64_t length) const {
    // The offset is tested first so that the subtraction cannot wrap, and no sum is formed that
    // could overflow. With size 100, offset 90 and length 20, 20 exceeds the remaining 10 and the
    // read is refused.
    if (offset > size || length > size - offset) return std::nullopt;
    return read(offset, static_cast<std::size_t>(length));
  }
};

// Big-endian, as sfnt fonts store their numbers: bytes 01 02 give 258. The casts stop bytes above
// 0x7F from being sign-extended. The caller must know that at + 1 lies inside the view.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}

std::uint32_t u32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(u16(b, at)) << 16) | u16(b, at + 2);
}

// The length is given explicitly because the text starts with a zero byte; without it the view
// would end there and be empty.
constexpr std::string_view kTrueTypeVersion{"\x00\x01\x00\x00", 4};

bool is_sfnt_version(std::string_view tag) { return tag == kTrueTypeVersion || tag == "OTTO" || tag == "true"; }

// The ranges pick one to four bytes. U+00E9, for example, becomes C3 A9. Surrogates are not
// checked here; decode_utf16be combines or rejects them first.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// UTF-16 big-endian to UTF-8; none for an unpaired surrogate or an odd byte count.
std::optional<std::string> decode_utf16be(std::string_view b) {
  if (b.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t unit = u16(b, i);
    // A low surrogate met here has no high one before it, since a proper pair is consumed whole
    // below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 4 > b.size()) return std::nullopt;
      char32_t low = u16(b, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  return out;
}

// The name with this ID: the first Unicode record that decodes decides; blank means none.
std::optional<std::string> name_with_id(std::string_view table, std::uint16_t id) {
  if (table.size() < 6) return std::nullopt;
  std::size_t count = u16(table, 2);
  std::size_t storage = u16(table, 4);
  // A record list that runs off the table means the table is damaged: no names at all.
  if (6 + 12 * count > table.size()) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = 6 + 12 * i;
    // These platform and encoding pairs hold UTF-16 text; records in other encodings are passed
    // over. The record's language is not looked at, so table order decides between translations.
    std::uint16_t platform = u16(table, at), encoding = u16(table, at + 2), name_id = u16(table, at + 6);
    bool unicode = platform == 0 || (platform == 3 && (encoding == 0 || encoding == 1));
    if (name_id != id || !unicode) continue;
    // String offsets count from the storage area, not from the table: storage 30 and offset 10
    // mean byte 40 of the table.
    std::size_t length = u16(table, at + 8), offset = storage + u16(table, at + 10);
    // One record pointing outside the table is merely skipped, so a later one can still supply the
    // name.
    if (offset > table.size() || length > table.size() - offset) continue;
    auto decoded = decode_utf16be(table.substr(offset, length));
    if (!decoded) continue;
    // A blank name ends the search for this ID even if later records have text. For ID 16 the
    // caller then tries ID 1.
    if (unicode::trim_white_space(*decoded).empty()) return std::nullopt;
    return decoded;
  }
  return std::nullopt;
}

std::optional<std::string> family_from(const Source& source) {
  auto header = source.bytes(0, 12);
  if (!header) return std::nullopt;
  std::uint64_t font_start = 0;
  // A collection starts with its own header, holding the font count at byte 8 and the first font's
  // offset at byte 12. The header is then read again at that offset, so the code below sees an
  // ordinary font.
  if (header->substr(0, 4) == "ttcf") {
    if (u32(*header, 8) == 0) return std::nullopt;
    auto first = source.bytes(12, 4);
    if (!first) return std::nullopt;
    font_start = u32(*first, 0);
    header = source.bytes(font_start, 12);
    if (!header) return std::nullopt;
  }
  if (!is_sfnt_version(header->substr(0, 4))) return std::nullopt;
  std::uint64_t tables = u16(*header, 4);
  // The table count is a 16-bit number, so even a damaged header asks for less than 1 MiB here.
  auto directory = source.bytes(font_start + 12, 16 * tables);
  if (!directory) return std::nullopt;
  for (std::size_t i = 0; i < tables; ++i) {
    std::size_t at = 16 * i;
    if (directory->substr(at, 4) != "name") continue;
    // Table offsets count from the start of the file, also inside a collection.
    auto table = source.bytes(u32(*directory, at + 8), u32(*directory, at + 12));
    if (!table) return std::nullopt;
    // Families with many weights often put the weight into ID 1, such as "Foo Light", and the
    // plain "Foo" into ID 16, so 16 is tried first.
    if (auto typographic = name_with_id(*table, 16)) return typographic;
    return name_with_id(*table, 1);
  }
  return std::nullopt;
}

}  // namespace

bool is_font_file(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name == "." || name == "..") return false;
  auto dot = name.rfind('.');
  // The distance of 4 is the dot plus three letters: "a.ttf" passes, while ".ttf" has its dot at 0
  // and "a.woff" has a distance of 5.
  if (dot == std::string::npos || dot == 0 || name.size() - dot != 4) return false;
  std::string ext;
  for (char c : name.substr(dot + 1)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == "ttf" || ext == "otf";
}

std::optional<std::string> font_family(std::string_view bytes) {
  // The lambda borrows `bytes` for this call only. Source::bytes has already checked the range, so
  // substr cannot throw.
  Source source{bytes.size(), [&](std::uint64_t offset, std::size_t length) -> std::optional<std::string> {
                  return std::string(bytes.substr(offset, length));
                }};
  return family_from(source);
}

std::expected<FontFile, FontFile::Failure> FontFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK lets a FIFO without a writer open at once, so that adopt can refuse it; O_CLOEXEC
  // keeps the descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Failure{Refusal::os_error, text::os_error(errno)});
  return adopt(fd);
}

std::expected<FontFile, FontFile::Failure> FontFile::adopt(int fd) {
  // Wrapping the descriptor first lets the destructor close it on each early return below. The
  // size stays 0 until fstat has supplied it.
  FontFile file(fd, 0);
  struct stat st {};
  // Examines the open descriptor, not the path, so the checks hold for the very file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(Failure{Refusal::os_error, text::os_error(errno)});
  if (S_ISDIR(st.st_mode)) return std::unexpected(Failure{Refusal::directory, text::os_error(EISDIR)});
  if (!S_ISREG(st.st_mode)) return std::unexpected(Failure{Refusal::not_regular, {}});
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  if (file.size_ > kMaxFontBytes) return std::unexpected(Failure{Refusal::too_large, {}});
  return file;
}

// The source gives up its descriptor, otherwise both objects would close it.
FontFile::FontFile(FontFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }

FontFile::~FontFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Exactly `length` bytes at `offset`; a file that shrank meanwhile is a failure (EIO).
std::expected<std::string, int> pread_exact(int fd, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, hence the loop. It leaves the descriptor's position
    // alone, so reads do not depend on each other's order.
    ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> FontFile::read_all() const {
  // Uses the size taken at opening; bytes added to the file since then are not read.
  auto bytes = pread_exact(fd_, 0, static_cast<std::size_t>(size_));
  if (!bytes) return std::unexpected(text::os_error(bytes.error()));
  return std::move(*bytes);
}

std::optional<std::string> FontFile::family() const {
  Source source{size_, [this](std::uint64_t offset, std::size_t length) -> std::optional<std::string> {
                  auto bytes = pread_exact(fd_, offset, length);
                  // A read error looks the same to the caller as a font without a name.
                  if (!bytes) return std::nullopt;
                  return std::move(*bytes);
                }};
  return family_from(source);
}

std::optional<std::string> read_font_family(const std::filesystem::path& path) {
  auto file = FontFile::open(path);
  if (!file) return std::nullopt;
  return file->family();
}

}  // namespace kb
