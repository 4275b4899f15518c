// The web wrapper and the command table name the same commands with the same arguments: a
// command added on one side only is either unreachable from the page or answers "Command ... not
// found", and an argument named on one side only is either never read or missing. The table itself
// refuses a name twice, and a body reading a key its row does not name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/dispatcher.hpp"

namespace {

using kb::json::Json;

std::string wrapper_text() {
  std::ifstream in(std::string(KB_SOURCE_DIR) + "/web/src/api.ts");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every name `pattern`'s first group captures, in order of appearance.
std::vector<std::string> captured(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

std::vector<std::string> missing_from(const std::vector<std::string>& names, const std::set<std::string>& from) {
  std::vector<std::string> out;
  std::copy_if(names.begin(), names.end(), std::back_inserter(out), [&](const auto& n) { return !from.contains(n); });
  return out;
}

// The top-level keys of the object literal that follows a command's name at `from` (`, { a, b: x }`),
// none before a closing `)`; nothing when the arguments are not written as one literal.
std::optional<std::set<std::string>> sent_keys(const std::string& text, std::size_t from) {
  std::size_t i = from;
  auto skip_space = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  skip_space();
  if (i < text.size() && text[i] == ')') return std::set<std::string>{};
  if (i >= text.size() || text[i] != ',') return std::nullopt;
  ++i;
  skip_space();
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  std::vector<std::string> entries(1);
  int depth = 0;
  for (++i; i < text.size(); ++i) {
    char c = text[i];
    if (depth == 0 && c == '}') break;
    if (depth == 0 && c == ',') {
      entries.emplace_back();
      continue;
    }
    if (c == '{' || c == '(' || c == '[') ++depth;
    if (c == '}' || c == ')' || c == ']') --depth;
    entries.back() += c;
  }
  if (i >= text.size()) return std::nullopt;
  std::set<std::string> keys;
  const std::regex entry(R"(\s*([A-Za-z_$][A-Za-z0-9_$]*)\s*(:[\s\S]*)?)");
  for (const auto& e : entries) {
    if (std::all_of(e.begin(), e.end(), [](unsigned char c) { return std::isspace(c); })) continue;
    std::smatch m;
    if (!std::regex_match(e, m, entry)) return std::nullopt;  // a spread, a computed key
    keys.insert(m[1].str());
  }
  return keys;
}

// "name: the page sends [..], its row names [..]" for each call in `text` matched by `pattern`
// (the name its first group) whose keys differ from its row's; unknown names are left to the
// name tests.
std::vector<std::string> argument_mismatches(const std::string& text, const std::regex& pattern) {
  auto list = [](const auto& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + std::string(n);
    return "[" + out + "]";
  };
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1].str();
    const kb::Command* row = kb::command_table().find(name);
    if (!row) continue;
    const auto sent = sent_keys(text, static_cast<std::size_t>(it->position(0) + it->length(0)));
    const std::set<std::string> named(row->args.begin(), row->args.end());
    if (!sent) {
      out.push_back(name + ": the page's arguments are not one object literal");
    } else if (*sent != named) {
      out.push_back(name + ": the page sends " + list(*sent) + ", its row names " + list(named));
    }
  }
  return out;
}

TEST(CommandTable, EveryCommandHasOneWrapperAndEveryWrapperACommand) {
  const std::string text = wrapper_text();
  ASSERT_FALSE(text.empty()) << "web/src/api.ts could not be read";
  const auto wrapped = captured(text, std::regex(R"(\bcall<[^(]*>\(\s*"([A-Za-z0-9_]+)\")"));
  const auto table = kb::command_table().names();
  const std::set<std::string> wrapped_set(wrapped.begin(), wrapped.end());
  const std::set<std::string> table_set(table.begin(), table.end());

  EXPECT_EQ(missing_from(table, wrapped_set), std::vector<std::string>{}) << "commands with no wrapper in api.ts";
  EXPECT_EQ(missing_from(wrapped, table_set), std::vector<std::string>{}) << "wrappers that name no command";
  EXPECT_EQ(wrapped.size(), wrapped_set.size()) << "a command wrapped twice";
}

TEST(CommandTable, EarlyCallsNameCommands) {
  const std::string text = wrapper_text();
  const auto start = text.find("sendEarly([");
  ASSERT_NE(start, std::string::npos);
  const auto end = text.find("]);", start);
  ASSERT_NE(end, std::string::npos);
  const auto early = captured(text.substr(start, end - start), std::regex(R"(\[\s*"([A-Za-z0-9_]+)\")"));
  ASSERT_FALSE(early.empty());
  const auto table = kb::command_table().names();
  EXPECT_EQ(missing_from(early, std::set<std::string>(table.begin(), table.end())), std::vector<std::string>{});
  EXPECT_EQ(argument_mismatches(text.substr(start, end - start), std::regex(R"(\[\s*"([A-Za-z0-9_]+)\")")),
            std::vector<std::string>{});
}

TEST(CommandTable, EveryWrapperSendsTheArgumentsItsRowNames) {
  const std::string text = wrapper_text();
  ASSERT_FALSE(text.empty()) << "web/src/api.ts could not be read";
  EXPECT_EQ(argument_mismatches(text, std::regex(R"(\bcall<[^(]*>\(\s*"([A-Za-z0-9_]+)\")")),
            std::vector<std::string>{});
}

// The comparison above reads what it should: a literal's keys, shorthand or not, and a call
// whose arguments are no literal.
TEST(CommandTable, WrapperArgumentsAreReadFromTheLiteral) {
  struct Case {
    const char* after_name;
    std::optional<std::set<std::string>> keys;
  };
  const Case cases[] = {
      {")", std::set<std::string>{}},
      {", {})", std::set<std::string>{}},
      {", { id })", std::set<std::string>{"id"}},
      {", { limit: limit ?? null })", std::set<std::string>{"limit"}},
      {",\n    { job, input, title, cloud, f: g(a, { b }), })",
       std::set<std::string>{"cloud", "f", "input", "job", "title"}},
      {", args)", std::nullopt},
      {", { ...args })", std::nullopt},
      {", { id", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sent_keys(c.after_name, 0), c.keys) << c.after_name;
}

TEST(CommandTable, RefusesANameAddedTwice) {
  kb::CommandTable t;
  auto body = [](kb::App&, const kb::Args&) -> kb::CommandResult { return Json(nullptr); };
  t.add("list_exports", kb::Runs::at_once, {"limit"}, body);
  t.add("usage_stats", kb::Runs::at_once, {}, body);
  try {
    t.add("list_exports", kb::Runs::as_task, {}, body);
    ADD_FAILURE() << "a second row of one name was taken";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "command list_exports is added to the command table twice");
  }
  // The first row stands.
  ASSERT_NE(t.find("list_exports"), nullptr);
  EXPECT_EQ(t.find("list_exports")->runs, kb::Runs::at_once);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"list_exports", "usage_stats"}));
}

// A body may read only the keys of its row; reading another is a bug of the row, whether the
// call carries that key or not, and whichever way it is read.
TEST(CommandTable, ABodyReadsOnlyTheKeysItsRowNames) {
  kb::Call call{"probe_media", Json{{"path", "/a.mp4"}, {"extra", 1}}};
  const kb::ArgNames names{"path", "limit"};
  const kb::Args args(call, names);
  EXPECT_EQ(args.text("path"), "/a.mp4");
  EXPECT_EQ(args.optional_uint("limit"), std::nullopt);
  struct Case {
    const char* key;
    std::function<void(const char*)> read;
  };
  const Case cases[] = {
      {"extra", [&](const char* k) { (void)args.text(k); }},
      {"stack", [&](const char* k) { (void)args.optional_text(k); }},
      {"proxy", [&](const char* k) { (void)args.boolean(k); }},
      {"clip", [&](const char* k) { (void)args.record<std::string>(k); }},
  };
  for (const auto& c : cases) {
    try {
      c.read(c.key);
      ADD_FAILURE() << c.key << " was read";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), fmt::format("command probe_media reads the argument {}, which its row does not name", c.key));
    }
  }
}

}  // namespace
