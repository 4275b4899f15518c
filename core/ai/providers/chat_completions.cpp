// The services that speak the chat-completions API: each is its row of `kProviderDefaults`, and
// the row's `chat` fields say how it differs from the others.
#include "core/ai/chat_completions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/unicode.hpp"

namespace kb {

using json::Json;

namespace {

std::string compact_sorted(const Json& v) { return json::dump_compact(v, json::KeyOrder::sorted).value_or("{}"); }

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

const Json* first_choice(const Json& answer) {
  const Json* choices = member(answer, {"choices"});
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

bool refused_as_unknown(const ProviderError& e) {
  return e.kind == ProviderError::Kind::Http && (e.status == 400 || e.status == 422);
}

}  // namespace

Json system_and_user_messages(std::string_view system, std::string_view user) {
  return Json::array({Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}});
}

std::string system_text_with_schema(const ClipPrompt& prompt) {
  return prompt.system_text + "\n\nReply with a single json object that matches this JSON Schema:\n" +
         compact_sorted(prompt.answer_schema) + "\n\nEXAMPLE JSON OUTPUT:\n" + compact_sorted(example_answer());
}

Json chat_completion_body(const ChatDialect& dialect, const std::string& model, const ClipPrompt& prompt) {
  using Format = ChatDialect::AnswerFormat;
  Json body = Json::object();
  body["model"] = model;
  body["max_tokens"] = std::max(prompt.output_token_limit, dialect.token_floor);
  switch (dialect.answer_format) {
    case Format::json_object:
      body["messages"] = system_and_user_messages(system_text_with_schema(prompt), prompt.user_text);
      body["response_format"] = Json{{"type", "json_object"}};
      break;
    case Format::json_schema:
      body["messages"] = system_and_user_messages(prompt.system_text, prompt.user_text);
      body["response_format"] =
          Json{{"type", "json_schema"},
               {"json_schema", Json{{"name", prompt.schema_name}, {"schema", prompt.answer_schema}, {"strict", true}}}};
      break;
  }
  return body;
}

bool is_empty_completion(const Json& answer) {
  const Json* choice = first_choice(answer);
  if (!choice || text_member(*choice, {"finish_reason"}) != "stop") return false;
  auto content = text_member(*choice, {"message", "content"});
  return !content || unicode::trim_white_space(*content).empty();
}

std::expected<LlmAnswer, ProviderError> parse_chat_completion(const Json& answer, const std::string& model) {
  const Json* choice = first_choice(answer);
  static const Json none;
  const Json& c = choice ? *choice : none;
  auto finish = text_member(c, {"finish_reason"});
  if (finish == "content_filter") return std::unexpected(ProviderError::Refused());
  if (finish == "length") return std::unexpected(ProviderError::Truncated());
  if (text_member(c, {"message", "refusal"})) return std::unexpected(ProviderError::Refused());
  auto content = text_member(c, {"message", "content"});
  if (!content) return std::unexpected(ProviderError::Unexpected("no message content"));
  auto parsed = parse_json_text(*content);
  if (!parsed) return std::unexpected(parsed.error());

  LlmAnswer out;
  out.json = std::move(*parsed);
  out.input_tokens = token_count(answer, {"usage", "prompt_tokens"});
  out.output_tokens = token_count(answer, {"usage", "completion_tokens"});
  out.model = text_member(answer, {"model"}).value_or(model);
  return out;
}

ChatCompletionsProvider::ChatCompletionsProvider(const ProviderDefaults& row, ProviderSetup setup)
    : ProviderBase(std::move(setup)), row_(row) {}

const std::string& ChatCompletionsProvider::base() const {
  return row_.fixed_endpoint.empty() ? base_url_ : endpoint();
}

ProviderRequest ChatCompletionsProvider::request(std::string_view method, std::string_view path) const {
  auto r = new_request(http_client(endpoints_), method, base() + std::string(path));
  return api_key_.empty() ? r : with_bearer(std::move(r), api_key_);
}

std::expected<void, ProviderError> ChatCompletionsProvider::check() const {
  if (base().empty()) return std::unexpected(ProviderError::Network("no server URL set"));
  auto answer = send_json_request(request("GET", "/models"));
  if (!answer) return std::unexpected(answer.error());
  if (row_.chat.model_check == ChatDialect::ModelCheck::reachable) return {};
  if (const Json* data = member(*answer, {"data"}); data && data->is_array())
    for (const auto& entry : *data)
      if (text_member(entry, {"id"}) == model_) return {};
  return std::unexpected(ProviderError::ModelNotFound(model_));
}

std::expected<LlmAnswer, ProviderError> ChatCompletionsProvider::generate(const ClipPrompt& prompt) const {
  Json body = chat_completion_body(row_.chat, model_, prompt);
  auto send = [&] { return send_json_request(with_json_body(request("POST", "/chat/completions"), body)); };
  auto answer = send();
  // Servers that do not know structured output refuse the member: ask once more without it.
  if (row_.chat.resend_without_format && !answer && refused_as_unknown(answer.error())) {
    body.erase("response_format");
    answer = send();
  }
  if (!answer) return std::unexpected(answer.error());
  // An empty "stop" answer happens now and then; asking once more usually gives the content.
  if (row_.chat.resend_on_empty_stop && is_empty_completion(*answer)) {
    answer = send();
    if (!answer) return std::unexpected(answer.error());
    if (is_empty_completion(*answer))
      return std::unexpected(ProviderError::Unexpected(fmt::format("{} returned an empty response", row_.name)));
  }
  return parse_chat_completion(*answer, model_);
}

std::unique_ptr<LlmProvider> make_chat_completions_provider(ProviderSetup setup) {
  const auto& row = provider_defaults(setup.provider);
  return std::make_unique<ChatCompletionsProvider>(row, std::move(setup));
}

}  // namespace kb
