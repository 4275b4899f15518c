// A local Ollama server.
#include "core/ai/llm_provider.hpp"

#include <fmt/format.h>

#include "core/ai/chat_completions.hpp"
#include "core/util/text.hpp"

namespace kb {

using json::Json;

namespace {

class OllamaProvider final : public ProviderBase {
 public:
  using ProviderBase::ProviderBase;
  std::expected<void, ProviderError> check() const override;
  std::expected<LlmAnswer, ProviderError> generate(const ClipPrompt& prompt) const override;
};

// Removes the suffix repeatedly, 7 characters at a time, so "llama3:latest:latest" becomes
// "llama3". The result is a view into the caller's text and is valid only as long as that text.
std::string_view without_latest(std::string_view s) {
  while (s.ends_with(":latest")) s.remove_suffix(7);
  return s;
}

// Equal, or equal once every trailing ":latest" is gone from both.
bool ollama_model_matches(std::string_view installed, std::string_view wanted) {
  // An installed "llama3:latest" satisfies a wanted "llama3", but "llama3:8b" does not, because
  // other tags are kept.
  return installed == wanted || without_latest(installed) == without_latest(wanted);
}

}  // namespace

// Lists the installed models and looks for the wanted one, which separates a server that cannot be
// reached from a model that has not been pulled. An answer without a usable list also ends as
// ModelNotFound.
std::expected<void, ProviderError> OllamaProvider::check() const {
  auto answer = send_json_request(new_request(http_client(endpoints_), "GET", base_url_ + "/api/tags"));
  // Whatever failed, the likely cause is a server that is not running there.
  if (!answer) return std::unexpected(ProviderError::Network("Ollama is not running at " + text::visible(base_url_)));
  if (const Json* models = member(*answer, {"models"}); models && models->is_array())
    for (const auto& m : *models)
      if (auto name = text_member(m, {"name"}); name && ollama_model_matches(*name, model_)) return {};
  return std::unexpected(ProviderError::ModelNotFound(fmt::format("run `ollama pull {}` first", model_)));
}

std::expected<LlmAnswer, ProviderError> OllamaProvider::generate(const ClipPrompt& prompt) const {
  Json body = Json::object();
  body["model"] = model_;
  // Ollama streams its answer in pieces unless told otherwise; the code below expects one JSON
  // object.
  body["stream"] = false;
  body["format"] = prompt.answer_schema;
  body["messages"] = system_and_user_messages(prompt.system_text, prompt.user_text);
  // num_ctx sets the context window, which the prompt and the generated tokens share, while
  // num_predict caps the generated tokens alone.
  body["options"] = Json{{"num_ctx", 32768}, {"num_predict", prompt.output_token_limit}};
  auto request = new_request(http_client(endpoints_), "POST", base_url_ + "/api/chat");
  auto answer = send_json_request(with_json_body(std::move(request), body));
  if (!answer) {
    // Only network failures get the "not running" message. Other errors come from a server that
    // did respond, so they are passed on unchanged.
    if (answer.error().kind == ProviderError::Kind::Network)
      return std::unexpected(ProviderError::Network("Ollama is not running at " + text::visible(base_url_)));
    return std::unexpected(answer.error());
  }
  const Json& a = *answer;
  // Tested before parsing, because output that stopped at the limit is usually broken JSON. A
  // missing done_reason compares unequal and passes.
  if (text_member(a, {"done_reason"}) == "length") return std::unexpected(ProviderError::Truncated());
  auto content = text_member(a, {"message", "content"});
  if (!content) return std::unexpected(ProviderError::Unexpected("no message content"));
  auto parsed = parse_json_text(*content);
  if (!parsed) return std::unexpected(parsed.error());

  LlmAnswer out;
  out.json = std::move(*parsed);
  out.input_tokens = token_count(a, {"prompt_eval_count"});
  out.output_tokens = token_count(a, {"eval_count"});
  // Reports the configured name, not one taken from the answer.
  out.model = model_;
  return out;
}

std::unique_ptr<LlmProvider> make_ollama_provider(ProviderSetup setup) {
  return std::make_unique<OllamaProvider>(std::move(setup));
}

}  // namespace kb
