// Update signatures: the maker's public key, the signature file that comes with each archive, and
// the check of an archive's BLAKE2b-512 digest against them (Ed25519, OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kb::updater {

using KeyId = std::array<std::uint8_t, 8>;
using Digest = std::array<std::uint8_t, 64>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

struct SignatureFile {
  KeyId id{};
  std::array<std::uint8_t, 64> signature{};         // over the file's BLAKE2b-512 digest
  std::string trusted_comment;                      // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};  // over `signature` followed by the comment
};

// Strict base64 (padding required, no white space).
std::expected<std::string, std::string> base64_decode(std::string_view text);

// The public-key file's text ("untrusted comment: …" then base64 of "Ed", key id, key).
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The same file given as base64 of its whole text, the form the configuration holds.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text);

// The signature file's text. Only the prehashed algorithm ("ED") is accepted.
std::expected<SignatureFile, std::string> parse_signature(std::string_view file_text);

// Checks what can be checked before the file arrives: the key id and the global signature over
// the trusted comment.
std::expected<void, std::string> verify_comment(const PublicKey& key, const SignatureFile& sig);
// Checks the file's digest against the signature.
std::expected<void, std::string> verify_digest(const PublicKey& key, const SignatureFile& sig, const Digest& digest);

// The trusted comment's tab-separated "key:value" fields.
std::map<std::string, std::string, std::less<>> comment_fields(std::string_view comment);

// BLAKE2b-512 over bytes given in pieces.
class Blake2b {
 public:
  Blake2b();
  ~Blake2b();
  Blake2b(const Blake2b&) = delete;
  Blake2b& operator=(const Blake2b&) = delete;
  void update(std::string_view bytes);
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kb::updater
