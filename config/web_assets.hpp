// The web interface's files compiled into the program: each Brotli-compressed and keyed by its
// path, with the SHA-256 hashes of the script modules for the content-security policy. The
// table itself is generated at build time from the interface's build output.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace kb::shell {

struct WebAsset {
  std::string_view path;  // "/index.html", "/assets/…"
  std::string_view mime;
  std::span<const unsigned char> brotli;
  std::size_t size = 0;  // decompressed length
};

struct WebAssetTable {
  std::vector<WebAsset> files;
  std::vector<std::string_view> script_hashes;  // "sha256-…" source expressions

  const WebAsset* find(std::string_view path) const {
    for (const auto& f : files) {
      if (f.path == path) return &f;
    }
    return nullptr;
  }
};

// The generated table.
WebAssetTable embedded_web_assets();

}  // namespace kb::shell
