// The update service's answer for this install: no update (204) or a JSON object naming the
// new version, its archive and the archive's signature.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/updater/version.hpp"

namespace kb::updater {

inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::size_t kMaxSignatureText = 4 * 1024;

struct Manifest {
  std::string version;
  std::string url;
  std::string signature;  // base64 of the whole signature file
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::uint64_t> size;
};

// The manifest in a 200 answer's body; fields are checked for form, not yet against the install.
std::expected<Manifest, std::string> parse_manifest(std::string_view body);

}  // namespace kb::updater
