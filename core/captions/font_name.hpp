// The family name of a TrueType/OpenType font, read from its own `name` table, and the one safe
// way to open a font file chosen by the user or found in the fonts folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kb {

// Larger font files are refused by their size before any byte is read.
inline constexpr std::uint64_t kMaxFontBytes = 41943040;

// True when the last component is an ordinary name with something before its last "." and the
// extension after it is "ttf" or "otf" (ASCII case ignored). The file itself is not looked at.
bool is_font_file(const std::filesystem::path& path);

// The typographic family (name ID 16), else the family (ID 1); none when the bytes are not an
// sfnt font (a "ttcf" collection gives its first font) or carry no usable Unicode name.
std::optional<std::string> font_family(std::string_view bytes);

// An open font file: a regular file (links followed) of at most kMaxFontBytes. Opening never
// blocks, so a FIFO or a device named like a font is refused instead of hanging the caller.
class FontFile {
 public:
  enum class Refusal { os_error, not_regular, directory, too_large };
  struct Failure {
    Refusal refusal;
    std::string text;  // the operating system's error text for os_error and directory
  };

  static std::expected<FontFile, Failure> open(const std::filesystem::path& path);
  // The same checks on a descriptor already open for reading, which the font then owns (closed
  // on every failure too).
  static std::expected<FontFile, Failure> adopt(int fd);
  FontFile(FontFile&& other) noexcept;
  FontFile& operator=(FontFile&&) = delete;
  ~FontFile();

  std::uint64_t size() const { return size_; }
  // The whole file; error: the operating system's error text.
  std::expected<std::string, std::string> read_all() const;
  // The family read from the table directory and the `name` table alone.
  std::optional<std::string> family() const;

 private:
  FontFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The family of the font file at `path`, or none when it cannot be opened as a font file or has
// no family.
std::optional<std::string> read_font_family(const std::filesystem::path& path);

}  // namespace kb
