// Library fixtures made with the sqlite3 command-line tool, independent of our own wrapper.
#pragma once

#include <filesystem>
#include <string>

namespace kb::test {

// Runs the SQL text through `sqlite3 FILE`, returning its standard output; a failure fails the
// calling test through ADD_FAILURE and returns what was printed.
std::string sqlite(const std::filesystem::path& db, const std::string& sql);

// The stored user_version of a file.
long long user_version(const std::filesystem::path& db);

}  // namespace kb::test
