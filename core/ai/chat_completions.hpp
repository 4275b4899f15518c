// The driver of the services that speak the chat-completions API: one provider for every row
// whose `make` is `make_chat_completions_provider`, told apart by the row's `chat` fields
// (`ChatDialect`), and the pieces of it another provider may share.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/ai/llm_provider.hpp"
#include "core/util/json.hpp"

namespace kb {

// The system message, then the user's, as the chat APIs take a prompt.
json::Json system_and_user_messages(std::string_view system, std::string_view user);

// The system text of the json_object answer format: the prompt's, then the answer's schema and
// an example answer.
std::string system_text_with_schema(const ClipPrompt& prompt);

// The request body the dialect asks for.
json::Json chat_completion_body(const ChatDialect& dialect, const std::string& model, const ClipPrompt& prompt);

// An answer whose first choice stopped ("stop") with no text, or only white space.
bool is_empty_completion(const json::Json& answer);

// An answer read: a filtered or refused one and one cut off fail; the content is read leniently
// (it may come wrapped in prose or a code fence); `model` stands in for an answer naming none.
std::expected<LlmAnswer, ProviderError> parse_chat_completion(const json::Json& answer, const std::string& model);

class ChatCompletionsProvider : public ProviderBase {
 public:
  // `row` is the provider's row of `kProviderDefaults` (a test may give one of its own).
  ChatCompletionsProvider(const ProviderDefaults& row, ProviderSetup setup);
  std::expected<void, ProviderError> check() const override;
  std::expected<LlmAnswer, ProviderError> generate(const ClipPrompt& prompt) const override;

 protected:
  // The row's fixed endpoint (as the application set it), else the server the user named.
  const std::string& base() const;
  // A request to `base() + path`, with the bearer token when there is a key: a row whose key is
  // required always has one by now (`make_provider` refuses to make it without).
  ProviderRequest request(std::string_view method, std::string_view path) const;

  ProviderDefaults row_;
};

}  // namespace kb
