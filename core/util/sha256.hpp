// SHA-256 digests (OpenSSL underneath).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kb {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Digest of data given piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  // Ends the digest; the object may not be updated afterwards.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal, high nibble first, of the first `count` bytes (all when larger).
std::string hex_prefix(const Sha256Digest& digest, std::size_t count = 32);

}  // namespace kb
