// File helpers: whole-file reads and the atomic write every JSON file goes through.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kb::files {

namespace fs = std::filesystem;

// The whole file as bytes, or the operating system's error text.
std::expected<std::string, std::string> read_all(const fs::path& path);

// Writes `bytes` to the sibling "<name>.tmp" (for "x.json": "x.json.tmp") and renames it over
// `path`. Saves of one target path are serialised so two writers never interleave their
// temporary files. Error: the operating system's error text.
std::expected<void, std::string> write_atomic(const fs::path& path, std::string_view bytes);

// Same, but through a caller-chosen temporary sibling name.
std::expected<void, std::string> write_atomic_via(const fs::path& path, const fs::path& temporary,
                                                  std::string_view bytes);

// Creates the folder and its missing parents (mode 0777 before the umask); existing is fine.
std::expected<void, std::string> create_dirs(const fs::path& path);

}  // namespace kb::files
