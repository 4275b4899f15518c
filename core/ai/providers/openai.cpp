// The responses API of OpenAI.
#include "core/ai/llm_provider.hpp"

namespace kb {

using json::Json;

namespace {

class OpenAiProvider final : public ProviderBase {
 public:
  using ProviderBase::ProviderBase;
  std::expected<void, ProviderError> check() const override;
  std::expected<LlmAnswer, ProviderError> generate(const ClipPrompt& prompt) const override;
};

}  // namespace

// Fetches the configured model's own entry, so neither a prompt nor a generation is needed. The
// content of a successful answer is ignored.
std::expected<void, ProviderError> OpenAiProvider::check() const {
  auto url = endpoint() + "/models/" + net::encode_path_segment(model_);
  auto answer = send_json_request(with_bearer(new_request(http_client(endpoints_), "GET", url), api_key_));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::expected<LlmAnswer, ProviderError> OpenAiProvider::generate(const ClipPrompt& prompt) const {
  Json body = Json::object();
  body["model"] = model_;
  body["instructions"] = prompt.system_text;
  body["input"] = prompt.user_text;
  body["max_output_tokens"] = prompt.output_token_limit;
  // Asks the service not to keep the response for later retrieval; each call here sends its full
  // instructions and input and refers to no earlier one.
  body["store"] = false;
  // The schema travels with the request in strict mode, so the output text is expected to be one
  // JSON document of that shape.
  body["text"] = Json{
      {"format",
       Json{
           {"type", "json_schema"}, {"name", prompt.schema_name}, {"schema", prompt.answer_schema}, {"strict", true}}}};
  auto request = with_bearer(new_request(http_client(endpoints_), "POST", endpoint() + "/responses"), api_key_);
  auto answer = send_json_request(with_json_body(std::move(request), body));
  if (!answer) return std::unexpected(answer.error());
  const Json& a = *answer;

  // An incomplete answer may still contain partial text, so the status is settled before the
  // output is read. A content filter counts as a refusal; any other reason, or none at all, counts
  // as truncation.
  if (text_member(a, {"status"}) == "incomplete") {
    if (text_member(a, {"incomplete_details", "reason"}) == "content_filter")
      return std::unexpected(ProviderError::Refused());
    return std::unexpected(ProviderError::Truncated());
  }

  std::string text;
  if (const Json* output = member(a, {"output"}); output && output->is_array()) {
    for (const auto& item : *output) {
      // The output list can mix messages with other items, such as reasoning. Those are skipped so
      // that only message text reaches the parser.
      if (text_member(item, {"type"}) != "message") continue;
      const Json* content = member(item, {"content"});
      if (!content || !content->is_array()) continue;
      for (const auto& part : *content) {
        if (!part.is_object()) continue;
        auto type = text_member(part, {"type"});
        // One refusal part ends the call at once, even when text was already gathered from earlier
        // parts.
        if (type == "refusal") return std::unexpected(ProviderError::Refused());
        if (type == "output_text")
          if (auto piece = text_member(part, {"text"})) text += *piece;
      }
    }
  }
  // Covers a missing output list, a list without messages and messages with only empty text, all
  // under one error instead of a JSON parse failure.
  if (text.empty()) return std::unexpected(ProviderError::Unexpected("no output text"));
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());

  LlmAnswer out;
  out.json = std::move(*parsed);
  out.input_tokens = token_count(a, {"usage", "input_tokens"});
  out.output_tokens = token_count(a, {"usage", "output_tokens"});
  out.model = text_member(a, {"model"}).value_or(model_);
  return out;
}

std::unique_ptr<LlmProvider> make_openai_provider(ProviderSetup setup) {
  return std::make_unique<OpenAiProvider>(std::move(setup));
}

}  // namespace kb
