/*
 * Turns what a secret store answers into a trimmed key or one error text. Loading and storing trim
 * alike, so a key reads the same whoever wrote the item. The in-memory store keeps its items and
 * its injected failure under one mutex, and checks the failure before it touches an item.
 */
#include <fmt/format.h>

#include "core/util/json.hpp"
#include "core/util/text.hpp"
#include "core/util/unicode.hpp"
#include "desktop/keychain/keychain.hpp"

namespace kb {

namespace {

// A locked keychain is worded like a failed operation, prefix included: "could not remove the API
// key: the keyring is locked".
std::string failure_text(const KeychainError& e, std::string_view operation_prefix) {
  if (e.kind == KeychainError::Kind::unavailable) return fmt::format("keychain unavailable: {}", e.text);
  return fmt::format("{}{}", operation_prefix, e.text);
}

}  // namespace

std::expected<std::optional<std::string>, KeychainError> MemorySecretStore::get(std::string_view account) {
  std::lock_guard guard(mutex_);
  if (failure_) return std::unexpected(*failure_);
  auto it = items_.find(account);
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, KeychainError> MemorySecretStore::set(std::string_view account, std::string_view secret) {
  std::lock_guard guard(mutex_);
  if (failure_) return std::unexpected(*failure_);
  items_.insert_or_assign(std::string(account), std::string(secret));
  return {};
}

std::expected<void, KeychainError> MemorySecretStore::remove(std::string_view account) {
  std::lock_guard guard(mutex_);
  if (failure_) return std::unexpected(*failure_);
  if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
  return {};
}

// Passing nullopt ends the failure; the items stored before it are still there.
void MemorySecretStore::fail_with(std::optional<KeychainError> error) {
  std::lock_guard guard(mutex_);
  failure_ = std::move(error);
}

std::expected<std::string, std::string> load_api_key(SecretStore& store, Provider provider) {
  auto item = store.get(provider_id(provider));
  if (!item) return std::unexpected(failure_text(item.error(), "could not read the API key from the keychain: "));
  // No item is a success with an empty key, so callers test for empty rather than for an error.
  if (!*item) return std::string();
  // The store hands back raw bytes, and the trim needs valid UTF-8.
  if (!text::valid_utf8(**item))
    return std::unexpected(
        std::string("could not read the API key from the keychain: the stored key is not valid UTF-8"));
  return std::string(unicode::trim_white_space(**item));
}

std::expected<void, std::string> store_api_key(SecretStore& store, Provider provider, std::string_view key) {
  // Invalid UTF-8 from the page is decoded lossily first so the trim never reads a broken sequence.
  std::string decoded = text::lossy_utf8(key);
  // This is a view into `decoded`, which must live until the store has taken the key.
  std::string_view trimmed = unicode::trim_white_space(decoded);
  // A key of only white space stops here; stored, it would load as if there were none.
  if (trimmed.empty()) return std::unexpected(std::string("The API key is empty."));
  auto done = store.set(provider_id(provider), trimmed);
  if (!done) return std::unexpected(failure_text(done.error(), "could not save the API key to the keychain: "));
  return {};
}

std::expected<void, std::string> remove_api_key(SecretStore& store, Provider provider) {
  auto done = store.remove(provider_id(provider));
  if (!done) return std::unexpected(failure_text(done.error(), "could not remove the API key: "));
  return {};
}

}  // namespace kb
