// The keychain on the desktop Secret Service through libsecret.
#include <libsecret/secret.h>

#include "desktop/foundation/product.hpp"
#include "desktop/keychain/keychain.hpp"

namespace kb {

namespace {

// Items are matched by their two attributes alone, so an item made by another tool with the
// same service and account is the same key.
const SecretSchema* api_key_schema() {
  // Static, because callers get a pointer to it. The entry with a null name ends the attribute
  // list.
  static const SecretSchema schema = {"com.quillfenworks.kettlebrim.ApiKey",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Takes over `error` and frees it once its message is copied, so the caller must not touch it
// afterwards. `fallback` serves when there is no error object or it has no message.
KeychainError take_error(GError* error, KeychainError::Kind kind, const char* fallback) {
  KeychainError out{kind, error && error->message ? error->message : fallback};
  if (error) g_error_free(error);
  return out;
}

// Drops the service reference on every return path, early errors included.
struct ServiceRef {
  SecretService* service = nullptr;
  ~ServiceRef() {
    if (service) g_object_unref(service);
  }
};

// The same for a collection, which stays null when there is no default one.
struct CollectionRef {
  SecretCollection* collection = nullptr;
  ~CollectionRef() {
    if (collection) g_object_unref(collection);
  }
};

// Each operation connects, unlocks the default collection and only then acts, in that order. The
// object keeps nothing between calls, so a keyring locked again in the meantime is noticed by the
// next call.
class SecretServiceStore final : public SecretStore {
 public:
  std::expected<std::optional<std::string>, KeychainError> get(std::string_view account) override {
    ServiceRef service;
    if (auto r = connect(service); !r) return std::unexpected(r.error());
    // A locked collection hides its items from lookups: unlock it or say so.
    if (auto r = unlock_default(service); !r) return std::unexpected(r.error());
    // A string_view need not end in a zero byte, but the C call below needs a terminated string.
    std::string acc(account);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(api_key_schema(), nullptr, &error, "service", kBundleId,
                                                            "account", acc.c_str(), nullptr);
    // A null value alone is ambiguous: with an error the lookup failed, without one there is no
    // item.
    if (error) return std::unexpected(take_error(error, KeychainError::Kind::failed, "lookup failed"));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Copied by length, so zero bytes inside a secret survive, and copied before the unref that
    // may free them.
    std::string out(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(out));
  }

  std::expected<void, KeychainError> set(std::string_view account, std::string_view secret) override {
    ServiceRef service;
    if (auto r = connect(service); !r) return std::unexpected(r.error());
    if (auto r = unlock_default(service); !r) return std::unexpected(r.error());
    std::string acc(account);
    std::string label = std::string(kProductName) + " API key (" + acc + ")";
    // The length is passed explicitly because the view may not be terminated; the value holds its
    // own copy of the bytes.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    gboolean ok =
        secret_password_store_binary_sync(api_key_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                          &error, "service", kBundleId, "account", acc.c_str(), nullptr);
    // Our reference is released before the result is checked, so success and failure both free it.
    secret_value_unref(value);
    if (!ok) return std::unexpected(take_error(error, KeychainError::Kind::failed, "the item was not stored"));
    return {};
  }

  std::expected<void, KeychainError> remove(std::string_view account) override {
    ServiceRef service;
    if (auto r = connect(service); !r) return std::unexpected(r.error());
    if (auto r = unlock_default(service); !r) return std::unexpected(r.error());
    std::string acc(account);
    GError* error = nullptr;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(api_key_schema(), nullptr, &error, "service", kBundleId, "account", acc.c_str(),
                               nullptr);
    if (error) return std::unexpected(take_error(error, KeychainError::Kind::failed, "the item was not removed"));
    return {};
  }

 private:
  // Failing to get the service is the one case reported as `unavailable`, which failure_text words
  // without the operation's prefix. The caller's ServiceRef owns the result.
  static std::expected<void, KeychainError> connect(ServiceRef& ref) {
    GError* error = nullptr;
    ref.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!ref.service) return std::unexpected(take_error(error, KeychainError::Kind::unavailable, "no Secret Service"));
    if (error) g_error_free(error);
    return {};
  }

  // Succeeds when the default collection is open or does not exist. Otherwise it asks the service
  // to unlock it, which may prompt the user and blocks until that ends.
  static std::expected<void, KeychainError> unlock_default(ServiceRef& service) {
    GError* error = nullptr;
    CollectionRef c;
    // SECRET_COLLECTION_NONE leaves the items unloaded, since only the lock state is needed here.
    c.collection = secret_collection_for_alias_sync(service.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                    nullptr, &error);
    // Checked before the null test below, or a failed query would pass for a missing collection.
    if (error) return std::unexpected(take_error(error, KeychainError::Kind::failed, "no default collection"));
    // No default collection yet: storing creates one, and lookups simply find nothing.
    if (!c.collection || !secret_collection_get_locked(c.collection)) return {};
    GList* objects = g_list_append(nullptr, c.collection);
    GList* unlocked = nullptr;
    secret_service_unlock_sync(service.service, objects, nullptr, &unlocked, &error);
    // Frees the list nodes only; the reference to the collection still belongs to `c`.
    g_list_free(objects);
    // The call can end without an error and leave the collection locked, so the state itself is
    // read again.
    bool still_locked = secret_collection_get_locked(c.collection);
    // This list holds references of its own, so its elements are released too, ahead of both error
    // returns.
    g_list_free_full(unlocked, g_object_unref);
    if (error) return std::unexpected(take_error(error, KeychainError::Kind::locked, "the keyring is locked"));
    if (still_locked) return std::unexpected(KeychainError{KeychainError::Kind::locked, "the keyring is locked"});
    return {};
  }
};

}  // namespace

// Making the store contacts nothing; a missing Secret Service shows up at the first get, set or
// remove.
std::shared_ptr<SecretStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace kb
