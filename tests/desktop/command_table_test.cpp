// The web wrapper and the command table name the same commands: a command added on one side
// only is either unreachable from the page or answers "Command ... not found".
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/dispatcher.hpp"

namespace {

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
}

}  // namespace
