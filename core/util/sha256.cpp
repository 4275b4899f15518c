/*
 * Wraps an OpenSSL digest context that lives as long as its object: update feeds it and can be
 * chained, finish reads the result, and the free function sha256 runs the whole sequence on a
 * temporary. A failed OpenSSL call throws.
 */
#include "core/util/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace kb {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Also frees the context when the constructor throws, since state_ is already built by then; a
  // null context is accepted.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Failing here means OpenSSL could not allocate: a bug-level fault, not a user error.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;

Sha256& Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 update failed");
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size())
    throw std::runtime_error("SHA-256 final failed");
  return out;
}

Sha256Digest sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

std::string hex_prefix(const Sha256Digest& digest, std::size_t count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  count = std::min(count, digest.size());
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // A byte 0xa7 gives `a`, then `7`.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace kb
