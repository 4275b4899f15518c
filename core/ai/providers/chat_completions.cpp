// The providers that speak the chat-completions protocol, such as DeepSeek's API and any server
// the user points the application at.
#include "core/ai/llm_provider.hpp"

#include <algorithm>

#include "core/util/unicode.hpp"

namespace kb {

using json::Json;

namespace {

// Uses the plain JSON mode, which carries no schema; the schema therefore travels in the system
// text. A key is always sent, and `check` requires the model to be listed.
class DeepSeekProvider final : public ProviderBase<Provider::deepseek> {
 public:
  using ProviderBase::ProviderBase;
  std::expected<void, ProviderError> check() const override;
  std::expected<LlmAnswer, ProviderError> generate(const ClipPrompt& prompt) const override;
};

// Talks to the server at `base_url_`, where a key is optional. The schema goes in
// `response_format`, which `generate` drops if the server objects.
class OpenAiCompatibleProvider final : public ProviderBase<Provider::openai_compatible> {
 public:
  using ProviderBase::ProviderBase;
  std::expected<void, ProviderError> check() const override;
  std::expected<LlmAnswer, ProviderError> generate(const ClipPrompt& prompt) const override;
};

// Sorted keys keep the prompt text the same for the same value; a value that cannot be written
// becomes an empty object.
std::string compact_sorted(const Json& v) { return json::dump_compact(v, json::KeyOrder::sorted).value_or("{}"); }

// The model sees this next to the answer schema, so its member names and types must agree with the
// schema or the two instructions contradict each other.
Json example_answer() {
  Json clip = Json::object();
  clip["start"] = 12.4;
  clip["end"] = 47.9;
  clip["title"] = "Why most people fail at saving money";
  clip["hook"] = "Why do most people fail at saving money?";
  clip["score"] = 82;
  clip["reason"] = "Opens with a question and pays it off with a clear answer.";
  return Json{{"clips", Json::array({clip})}};
}

Json messages(const std::string& system, const std::string& user) {
  return Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}});
}

// Null when `choices` is missing, not an array or empty. Otherwise the pointer reaches into
// `answer`, which must outlive it.
const Json* first_choice(const Json& answer) {
  const Json* choices = member(answer, {"choices"});
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

// Without a key no Authorization header is sent at all, where `with_bearer` would send one with an
// empty token.
ProviderRequest bearer_if_set(ProviderRequest r, const std::string& key) {
  return key.empty() ? r : with_bearer(std::move(r), key);
}

// The system text DeepSeek is given: the prompt's, then the schema and an example answer.
std::string deepseek_system_text(const ClipPrompt& prompt) {
  return prompt.system_text + "\n\nReply with a single json object that matches this JSON Schema:\n" +
         compact_sorted(prompt.answer_schema) + "\n\nEXAMPLE JSON OUTPUT:\n" + compact_sorted(example_answer());
}

// Only a completion that ended with "stop" counts. One cut off by length, or without choices, is
// left to `parse_chat_completion`, which names the actual failure. Missing content and content of
// white space alone both count as empty.
bool is_empty_completion(const Json& answer) {
  const Json* choice = first_choice(answer);
  if (!choice || text_member(*choice, {"finish_reason"}) != "stop") return false;
  auto content = text_member(*choice, {"message", "content"});
  return !content || unicode::trim_white_space(*content).empty();
}

std::expected<LlmAnswer, ProviderError> parse_chat_completion(const Json& answer, const std::string& model) {
  const Json* choice = first_choice(answer);
  // A null value stands in for a missing choice: each lookup in it finds nothing, so the function
  // ends at "no message content" without separate null checks.
  static const Json none;
  const Json& c = choice ? *choice : none;
  // The finish reason is judged before the content. A text cut at `{"clips":[{"start":1},{"st`
  // would otherwise be narrowed to its last brace and reported as invalid JSON instead of
  // Truncated.
  auto finish = text_member(c, {"finish_reason"});
  if (finish == "content_filter") return std::unexpected(ProviderError::Refused());
  if (finish == "length") return std::unexpected(ProviderError::Truncated());
  // Counts only when it is a string, so the `"refusal": null` of an ordinary answer passes.
  if (text_member(c, {"message", "refusal"})) return std::unexpected(ProviderError::Refused());
  auto content = text_member(c, {"message", "content"});
  if (!content) return std::unexpected(ProviderError::Unexpected("no message content"));
  auto parsed = parse_json_text(*content);
  if (!parsed) return std::unexpected(parsed.error());

  LlmAnswer out;
  out.json = std::move(*parsed);
  // Usage sits beside the choices, not inside them; a server that leaves it out yields counts of
  // 0.
  out.input_tokens = token_count(answer, {"usage", "prompt_tokens"});
  out.output_tokens = token_count(answer, {"usage", "completion_tokens"});
  out.model = text_member(answer, {"model"}).value_or(model);
  return out;
}

}  // namespace

std::expected<void, ProviderError> DeepSeekProvider::check() const {
  auto answer =
      send_json_request(with_bearer(new_request(http_client(endpoints_), "GET", endpoint() + "/models"), api_key_));
  if (!answer) return std::unexpected(answer.error());
  // The id must match exactly. An answer without a `data` array ends in ModelNotFound too, while a
  // rejected key has already returned its own error above.
  if (const Json* data = member(*answer, {"data"}); data && data->is_array())
    for (const auto& entry : *data)
      if (text_member(entry, {"id"}) == model_) return {};
  return std::unexpected(ProviderError::ModelNotFound(model_));
}

std::expected<LlmAnswer, ProviderError> DeepSeekProvider::generate(const ClipPrompt& prompt) const {
  Json body = Json::object();
  body["model"] = model_;
  // 32000 is a floor, not a cap: the default limit of 16000 is raised to it, and a limit of 40000
  // stays.
  body["max_tokens"] = std::max<std::uint32_t>(prompt.output_token_limit, 32000);
  body["messages"] = messages(deepseek_system_text(prompt), prompt.user_text);
  body["response_format"] = Json{{"type", "json_object"}};
  // Each call builds a new client and request, because `with_json_body` consumes the request;
  // `body` is held by reference and reused.
  auto send = [&] {
    auto request =
        with_bearer(new_request(http_client(endpoints_), "POST", endpoint() + "/chat/completions"), api_key_);
    return send_json_request(with_json_body(std::move(request), body));
  };
  auto answer = send();
  if (!answer) return std::unexpected(answer.error());
  // An empty "stop" answer happens now and then; asking once more usually gives the content.
  if (is_empty_completion(*answer)) {
    answer = send();
    if (!answer) return std::unexpected(answer.error());
    // A second empty answer is an error, so at most two requests are made.
    if (is_empty_completion(*answer))
      return std::unexpected(ProviderError::Unexpected("DeepSeek returned an empty response"));
  }
  return parse_chat_completion(*answer, model_);
}

// Passes once the model list comes back as a 2xx JSON answer. Its contents are not examined, so an
// unknown model name shows up only in `generate`.
std::expected<void, ProviderError> OpenAiCompatibleProvider::check() const {
  if (base_url_.empty()) return std::unexpected(ProviderError::Network("no server URL set"));
  auto answer =
      send_json_request(bearer_if_set(new_request(http_client(endpoints_), "GET", base_url_ + "/models"), api_key_));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<LlmAnswer, ProviderError> OpenAiCompatibleProvider::generate(const ClipPrompt& prompt) const {
  Json body = Json::object();
  body["model"] = model_;
  body["max_tokens"] = prompt.output_token_limit;
  body["messages"] = messages(prompt.system_text, prompt.user_text);
  body["response_format"] =
      Json{{"type", "json_schema"},
           {"json_schema", Json{{"name", prompt.schema_name}, {"schema", prompt.answer_schema}, {"strict", true}}}};
  auto send = [&] {
    auto request =
        bearer_if_set(new_request(http_client(endpoints_), "POST", base_url_ + "/chat/completions"), api_key_);
    return send_json_request(with_json_body(std::move(request), body));
  };
  auto answer = send();
  // Servers that do not know structured output refuse the member: ask once more without it.
  if (!answer && answer.error().kind == ProviderError::Kind::Http &&
      (answer.error().status == 400 || answer.error().status == 422)) {
    // `send` holds `body` by reference, so the erased member is gone from the second request. Only
    // errors left as Http get here: a 400 whose body says "insufficient_quota" was mapped to Quota
    // and is returned without another request.
    body.erase("response_format");
    answer = send();
  }
  if (!answer) return std::unexpected(answer.error());
  return parse_chat_completion(*answer, model_);
}

// The provider classes are local to this file, so they are created through these two functions;
// the caller owns the result.
std::unique_ptr<LlmProvider> make_deepseek_provider(ProviderSetup setup) {
  return std::make_unique<DeepSeekProvider>(std::move(setup));
}

std::unique_ptr<LlmProvider> make_openai_compatible_provider(ProviderSetup setup) {
  return std::make_unique<OpenAiCompatibleProvider>(std::move(setup));
}

}  // namespace kb
