// API keys live in the user's keychain (the desktop Secret Service), never in a file: one item
// per provider with service = the bundle id and account = the provider id.
//
// Keychain calls block (an unlock prompt may appear): never call them on the GTK main loop.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ai/provider.hpp"

namespace kb {

struct KeychainError {
  enum class Kind {
    unavailable,  // the keychain cannot be used at all (no Secret Service on the bus)
    locked,       // the collection stayed locked
    failed,       // any other failure of the operation
  };
  Kind kind = Kind::failed;
  std::string text;  // the keychain layer's own description
};

// Secrets by account, all under the program's service name.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored bytes, or none when there is no item.
  virtual std::expected<std::optional<std::string>, KeychainError> get(std::string_view account) = 0;
  // Creates or replaces the item.
  virtual std::expected<void, KeychainError> set(std::string_view account, std::string_view secret) = 0;
  // A missing item counts as removed.
  virtual std::expected<void, KeychainError> remove(std::string_view account) = 0;
};

// The Secret Service (libsecret), default collection. Connects on first use.
std::shared_ptr<SecretStore> make_secret_service_store();

// In-memory store for tests; `fail_with` makes every call fail with that error.
class MemorySecretStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, KeychainError> get(std::string_view account) override;
  std::expected<void, KeychainError> set(std::string_view account, std::string_view secret) override;
  std::expected<void, KeychainError> remove(std::string_view account) override;

  void fail_with(std::optional<KeychainError> error);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  std::optional<KeychainError> failure_;
};

// The key of a provider, trimmed of white space; empty when none is stored.
// Errors: "keychain unavailable: {}", "could not read the API key from the keychain: {}".
std::expected<std::string, std::string> load_api_key(SecretStore& store, Provider provider);

// Errors: "The API key is empty.", "keychain unavailable: {}",
// "could not save the API key to the keychain: {}".
std::expected<void, std::string> store_api_key(SecretStore& store, Provider provider, std::string_view key);

// Errors: "keychain unavailable: {}", "could not remove the API key: {}".
std::expected<void, std::string> remove_api_key(SecretStore& store, Provider provider);

}  // namespace kb
