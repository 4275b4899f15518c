/*
 * Checks how API keys are stored, read and removed for each provider. The commands go through
 * kb::dispatch to the store held by the app, and the results are read back from that same store,
 * since no command here returns a key. An in-memory store covers the ordinary path and can be told
 * to fail; another test runs kb_call with no reachable session bus. The last test talks to a real
 * Secret Service and is skipped when there is none.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "desktop/app.hpp"
#include "desktop/dispatcher.hpp"
#include "desktop/keychain/keychain.hpp"
#include "support/support.hpp"

namespace {

using kb::KeychainError;
using kb::Provider;
using kb::json::Json;

// Waiting on the future lets the answer come from another thread after dispatch has returned,
// while the promise stays alive on this stack. A command that never answers would block here, and
// a second answer would make set_value throw.
kb::Answer call(kb::App& app, std::string command, const char* args) {
  kb::Call c;
  c.command = std::move(command);
  c.args = Json::parse(args);
  std::promise<kb::Answer> answer;
  kb::dispatch(app, std::move(c), [&](kb::Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

TEST(ApiKeys, CommandsStoreTrimmedKeysPerProvider) {
  kb::App app;
  auto store = std::make_shared<kb::MemorySecretStore>();
  app.secrets = store;
  EXPECT_EQ(call(app, "set_api_key", R"({"provider":"openai","key":"  sk-test \n"})").text, "null");
  // The ideographic space and the no-break space are trimmed too, not just ASCII whitespace.
  EXPECT_EQ(call(app, "set_api_key", R"({"provider":"gemini","key":"\u3000g-key\u00a0"})").text, "null");
  EXPECT_EQ(*store->get("openai").value(), "sk-test");
  EXPECT_EQ(kb::load_api_key(*store, Provider::gemini).value(), "g-key");
  // A provider without a stored key loads as an empty string, not as an error.
  EXPECT_EQ(kb::load_api_key(*store, Provider::anthropic).value(), "");

  auto empty = call(app, "set_api_key", R"({"provider":"openai","key":" \t\n"})");
  EXPECT_FALSE(empty.ok);
  EXPECT_EQ(empty.text, "The API key is empty.");
  // The refused blank key must not have overwritten the earlier one.
  EXPECT_EQ(kb::load_api_key(*store, Provider::openai).value(), "sk-test");

  EXPECT_EQ(call(app, "delete_api_key", R"({"provider":"openai"})").text, "null");
  EXPECT_EQ(call(app, "delete_api_key", R"({"provider":"openai"})").text, "null");  // already gone
  EXPECT_EQ(kb::load_api_key(*store, Provider::openai).value(), "");
  EXPECT_EQ(kb::load_api_key(*store, Provider::gemini).value(), "g-key");

  auto bad = call(app, "set_api_key", R"({"provider":"OpenAI","key":"k"})");
  // The reader's own refusal, which lists every id of the provider table.
  EXPECT_EQ(bad.text, "invalid args `provider` for command `set_api_key`: " + kb::provider_from_str("OpenAI").error());
}

TEST(ApiKeys, KeychainFailureTexts) {
  kb::App app;
  auto store = std::make_shared<kb::MemorySecretStore>();
  app.secrets = store;
  struct Case {
    KeychainError::Kind kind;
    const char* set;
    const char* remove;
    const char* load;
  };
  // An unavailable keychain gives the same text for all three operations. The other two kinds are
  // not told apart, but their text names the operation that failed.
  const Case cases[] = {
      {KeychainError::Kind::unavailable, "keychain unavailable: why", "keychain unavailable: why",
       "keychain unavailable: why"},
      {KeychainError::Kind::locked, "could not save the API key to the keychain: why",
       "could not remove the API key: why", "could not read the API key from the keychain: why"},
      {KeychainError::Kind::failed, "could not save the API key to the keychain: why",
       "could not remove the API key: why", "could not read the API key from the keychain: why"},
  };
  for (const auto& c : cases) {
    store->fail_with(KeychainError{c.kind, "why"});
    EXPECT_EQ(call(app, "set_api_key", R"({"provider":"deepseek","key":"k"})").text, c.set);
    EXPECT_EQ(call(app, "delete_api_key", R"({"provider":"deepseek"})").text, c.remove);
    EXPECT_EQ(kb::load_api_key(*store, Provider::deepseek).error(), c.load);
  }
  // Clears the failure set in the loop so that the store works again. The values below are put in
  // directly, past the trimming and checks of the command.
  store->fail_with(std::nullopt);
  // These bytes are not valid UTF-8, so loading must report an error and not hand them on as a
  // key.
  ASSERT_TRUE(store->set("ollama", "\xff\xfe"));
  EXPECT_TRUE(
      kb::load_api_key(*store, Provider::ollama).error().starts_with("could not read the API key from the keychain: "));
  // Loading trims as well, so a stored value of blanks reads as no key.
  ASSERT_TRUE(store->set("ollama", " \n "));
  EXPECT_EQ(kb::load_api_key(*store, Provider::ollama).value(), "");
}

TEST(ApiKeys, WithoutASecretServiceBothCommandsSayUnavailable) {
  kb::test::TempDir home;
  // The bus address names a socket that does not exist, so the connection fails even on a machine
  // with a running keyring.
  std::map<std::string, std::optional<std::string>> env{
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}, {"DISPLAY", std::nullopt}};
  auto set = kb::test::kb_call(home.path(), {"set_api_key", R"({"provider":"openai","key":"sk-test"})"}, env);
  EXPECT_EQ(set.status, 1);
  EXPECT_NE(set.out.find(R"({"error":"keychain unavailable: )"), std::string::npos) << set.out;
  auto del = kb::test::kb_call(home.path(), {"delete_api_key", R"({"provider":"openai"})"}, env);
  EXPECT_EQ(del.status, 1);
  EXPECT_NE(del.out.find(R"({"error":"keychain unavailable: )"), std::string::npos) << del.out;
}

// Needs a Secret Service on the session bus: scripts/test.d/40-keyring provides a private one.
TEST(Keyring, SecretServiceRoundTrip) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "no session bus";
  auto store = kb::make_secret_service_store();
  // Reading a name that was never stored should succeed. Only an unavailable service skips the
  // test; another error, such as a locked keyring, fails it at the assertion below.
  auto probe = store->get("kb-test-probe");
  if (!probe && probe.error().kind == KeychainError::Kind::unavailable)
    GTEST_SKIP() << "no Secret Service: " << probe.error().text;
  ASSERT_TRUE(probe) << probe.error().text;

  ASSERT_TRUE(kb::store_api_key(*store, Provider::anthropic, "  first\n"));
  // A second provider's key shows that replacing the first one leaves its neighbour alone.
  ASSERT_TRUE(kb::store_api_key(*store, Provider::openai_compatible, "other"));
  EXPECT_EQ(kb::load_api_key(*store, Provider::anthropic).value(), "first");
  ASSERT_TRUE(kb::store_api_key(*store, Provider::anthropic, "second"));  // replaces
  EXPECT_EQ(kb::load_api_key(*store, Provider::anthropic).value(), "second");
  EXPECT_EQ(kb::load_api_key(*store, Provider::openai_compatible).value(), "other");
  ASSERT_TRUE(kb::remove_api_key(*store, Provider::anthropic));
  // Removing a key that is already gone also counts as success.
  ASSERT_TRUE(kb::remove_api_key(*store, Provider::anthropic));
  EXPECT_EQ(kb::load_api_key(*store, Provider::anthropic).value(), "");
  ASSERT_TRUE(kb::remove_api_key(*store, Provider::openai_compatible));
  EXPECT_EQ(kb::load_api_key(*store, Provider::gemini).value(), "");
}

}  // namespace
