/*
 * Feeds SQL to the sqlite3 tool on standard input; -bail stops at the first failing statement, and
 * a non-zero status is reported with the SQL.
 */
#include "support/sqlite_cli.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kb::test {

std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  auto r = run({"sqlite3", "-batch", "-bail", db.string()}, {}, sql);
  if (r.status != 0) ADD_FAILURE() << "sqlite3 failed: " << r.err << "\nfor: " << sql;
  return r.out;
}

long long user_version(const std::filesystem::path& db) { return std::stoll(sqlite(db, "PRAGMA user_version;")); }

}  // namespace kb::test
