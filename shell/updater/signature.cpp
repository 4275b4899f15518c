/*
 * Parses public keys and signature files and checks Ed25519 signatures through OpenSSL. One key
 * serves two checks: verify_comment needs just the parsed signature file, verify_digest also the
 * digest that Blake2b gives once it has taken in the whole archive. The parsers test decoded
 * lengths before they copy into fixed arrays, so the checks can rely on the sizes. Bad input comes
 * back as error text, while a failing hash throws. comment_fields checks no signature, so its
 * values mean something only after verify_comment has passed.
 */
#include "shell/updater/signature.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace kb::updater {

namespace {

// Just this prefix is tested; neither signature covers the rest of the line.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits text into lines; a final line break is optional, CR before LF is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", but
  // "a\n\n" gives "a" and an empty line, so an extra blank line upsets the parsers' line counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// `sig` must point to 64 bytes. A failure to set up OpenSSL counts as a signature that doesn't
// verify.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig, const std::uint8_t* message,
                    std::size_t length) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing. EVP_DigestVerify can also
  // return negative values, so only 1 is success.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, sig, 64, message, length) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::unexpected("invalid base64");
  // EVP_DecodeBlock ignores white space around the text, so strictness has to come from this loop.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // "=" only as the last one or two characters.
    bool pad = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text[i + 1] == '=');
    if (!alphabet && !pad) return std::unexpected("invalid base64");
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::unexpected("invalid base64");
  // EVP_DecodeBlock counts padding as zero bytes.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // For "QQ==", `n` is 3 and `padding` 2, which leaves the single byte "A".
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::unexpected("invalid public key");
  auto raw = base64_decode(lines[1]);
  // 42 bytes: the algorithm at 0, the key id at 2 and the key at 10.
  if (!raw || raw->size() != 2 + 8 + 32 || raw->substr(0, 2) != "Ed") return std::unexpected("invalid public key");
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text) {
  auto file = base64_decode(text);
  if (!file) return std::unexpected("invalid public key");
  return parse_public_key(*file);
}

std::expected<SignatureFile, std::string> parse_signature(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("invalid signature file");
  auto raw = base64_decode(lines[1]);
  // 74 bytes, laid out like the public key but with a 64-byte signature at 10.
  if (!raw || raw->size() != 2 + 8 + 64) return std::unexpected("invalid signature file");
  // "Ed" signs the whole file directly; only the prehashed form is accepted.
  if (raw->substr(0, 2) == "Ed") return std::unexpected("legacy signatures are not accepted");
  if (raw->substr(0, 2) != "ED") return std::unexpected("unknown signature algorithm");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::unexpected("invalid signature file");
  SignatureFile sig;
  std::memcpy(sig.id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Kept exactly as written after the prefix, since verify_comment checks these very bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<void, std::string> verify_comment(const PublicKey& key, const SignatureFile& sig) {
  // The id is just a label that picks out a clearer message; the proof is the signature check
  // below.
  if (key.id != sig.id) return std::unexpected("signed with another key");
  // Joining the signature and the comment ties them together: a comment moved over from another
  // signature file fails.
  std::string message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  message += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(), reinterpret_cast<const std::uint8_t*>(message.data()),
                      message.size()))
    return std::unexpected("the trusted comment does not verify");
  return {};
}

std::expected<void, std::string> verify_digest(const PublicKey& key, const SignatureFile& sig, const Digest& digest) {
  if (key.id != sig.id) return std::unexpected("signed with another key");
  // The signed message is the 64-byte digest, not the archive itself.
  if (!ed25519_verify(key.key, sig.signature.data(), digest.data(), digest.size()))
    return std::unexpected("the archive does not match its signature");
  return {};
}

// "a:1\tb:x:y" gives a = "1" and b = "x:y", as only the first colon splits. Items without a colon
// are skipped, and of a repeated key the first value stays.
std::map<std::string, std::string, std::less<>> comment_fields(std::string_view comment) {
  std::map<std::string, std::string, std::less<>> fields;
  while (true) {
    auto tab = comment.find('\t');
    auto item = comment.substr(0, tab);
    auto colon = item.find(':');
    if (colon != std::string_view::npos) fields.emplace(item.substr(0, colon), item.substr(colon + 1));
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return fields;
}

struct Blake2b::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Blake2b::Blake2b() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // If this throws, the already built `state_` still frees the context.
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx, EVP_blake2b512(), nullptr) != 1)
    throw std::runtime_error("BLAKE2b-512 is not available");
}

// Defined here because the unique_ptr can delete State only where the type is complete.
Blake2b::~Blake2b() = default;

void Blake2b::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("BLAKE2b-512 update failed");
}

// Ends the hash: call it once, with no update after it.
Digest Blake2b::finish() {
  Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(state_->ctx, d.data(), &n) != 1 || n != d.size())
    throw std::runtime_error("BLAKE2b-512 failed");
  return d;
}

}  // namespace kb::updater
