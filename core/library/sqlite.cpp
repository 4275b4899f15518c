/*
 * Runs SQL through the SQLite C API and hands back values or errors as DbResult. A Connection is
 * opened first; its prepare compiles one statement, query also binds the values, and execute also
 * steps once. The caller of query steps the Statement and reads the current row, where the readers
 * by name look up an index and pass it to those by index. Both classes free their raw handle in
 * the destructor, and a Statement also borrows the connection's handle to turn a failed call into
 * a message.
 */
#include "core/library/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace kb::library {

namespace {

// SQLite's message for the connection's last failure. A full disk is not always said as such (a
// shared-memory file that cannot grow reads "disk I/O error"): the system's error tells.
DbError db_error(sqlite3* db) {
  // Has to run straight after the failed call, since a later call on the connection may replace
  // the stored error.
  const int system = sqlite3_system_errno(db);
  // Extended codes carry detail above the low byte, so the mask leaves the primary code: 778 (a
  // failed write) becomes 10, the general I/O error.
  return DbError{sqlite3_errmsg(db),
                 (sqlite3_errcode(db) & 0xff) == SQLITE_FULL || system == ENOSPC || system == EDQUOT};
}

// Folds A to Z only, whatever the locale; other bytes, such as those of multi-byte UTF-8, must
// match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Real:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
    case ColumnType::Null:
      return "Null";
  }
  return "Unknown";
}

}  // namespace

// ---- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) { other.stmt_ = nullptr; }

// Finalises the statement held so far before taking the other's, and leaves the other null so that
// its destructor frees nothing. Without the self check, a self-move would finalise the statement
// it keeps.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// SQLite's count is the highest parameter number, so a text that uses ?1 twice needs one value.
// When a value fails, the ones before it stay bound.
DbResult<void> Statement::bind(std::span<const Value> values) {
  int wanted = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<std::size_t>(wanted) != values.size()) {
    return std::unexpected(
        DbError{fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", values.size(), wanted)});
  }
  for (int i = 0; i < wanted; ++i) {
    const Value& v = values[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    // SQLite numbers parameters from 1, hence i + 1 for values[i].
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt_, i + 1);
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, i + 1, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      // An infinity or NaN would read back as null for good (sums and lists break on it).
      if (!std::isfinite(*d)) return std::unexpected(DbError{"a number that is not finite cannot be stored"});
      rc = sqlite3_bind_double(stmt_, i + 1, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's values may go away before the
      // first step. An empty string is bound as empty text, not as null.
      rc = sqlite3_bind_text64(stmt_, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return std::unexpected(db_error(db_));
  }
  return {};
}

// Moving to the next row ends the life of SQLite's pointers into the current one, which is why
// text_value copies.
DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_error(db_));
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

// Valid only before SQLite converts the column's value, so the readers check the type first and
// then fetch with the accessor of that same type.
ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

// A linear search for each call; when two columns share a name, the first one wins.
DbResult<int> Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column && ascii_iequal(column, name)) return i;
  }
  return std::unexpected(DbError{fmt::format("Invalid column name: {}", name)});
}

DbError Statement::type_error(int index, std::string_view wanted) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return DbError{fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                             type_name(column_type(index)), index, name ? name : "", wanted)};
}

// Shared by the plain and the optional text readers: null gives none when `nullable` is set and a
// type error otherwise. Numbers and blobs are refused, not converted.
DbResult<std::optional<std::string>> Statement::text_value(int index, bool nullable) const {
  ColumnType t = column_type(index);
  if (t == ColumnType::Null && nullable) return std::optional<std::string>{};
  if (t != ColumnType::Text) return std::unexpected(type_error(index, nullable ? "Text or Null" : "Text"));
  // The text is fetched before its byte count, as the fetch may convert the encoding and change
  // the length. Using the count keeps any NUL inside the text.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  std::string value(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!text::valid_utf8(value)) {
    const char* name = sqlite3_column_name(stmt_, index);
    return std::unexpected(DbError{fmt::format("Invalid UTF-8 text at index: {}, name: {}", index, name ? name : "")});
  }
  return std::optional<std::string>(std::move(value));
}

DbResult<std::string> Statement::text_at(int index) const {
  auto value = text_value(index, false);
  if (!value) return std::unexpected(value.error());
  // One dereference opens the result, the other the optional, which holds a value here because
  // null was refused.
  return std::move(**value);
}

DbResult<std::optional<std::string>> Statement::optional_text_at(int index) const { return text_value(index, true); }

// An integer is read as an integer and converted here; beyond 2^53 in size it may be rounded.
DbResult<double> Statement::real_at(int index) const {
  switch (column_type(index)) {
    case ColumnType::Real:
      return sqlite3_column_double(stmt_, index);
    case ColumnType::Integer:
      return static_cast<double>(sqlite3_column_int64(stmt_, index));
    default:
      return std::unexpected(type_error(index, "Real"));
  }
}

// 4294967295 passes, while 4294967296 and -1 are errors and do not wrap.
DbResult<std::uint32_t> Statement::u32_at(int index) const {
  auto value = integer_at(index);
  if (!value) return std::unexpected(value.error());
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(DbError{fmt::format("Integer {} out of range at index {}", *value, index)});
  return static_cast<std::uint32_t>(*value);
}

// This and the other readers by name search the columns again for every call, so an unknown name
// fails before any value is read.
DbResult<std::string> Statement::text(std::string_view name) const {
  auto index = column_index(name);
  if (!index) return std::unexpected(index.error());
  return text_at(*index);
}

DbResult<std::optional<std::string>> Statement::optional_text(std::string_view name) const {
  auto index = column_index(name);
  if (!index) return std::unexpected(index.error());
  return optional_text_at(*index);
}

DbResult<double> Statement::real(std::string_view name) const {
  auto index = column_index(name);
  if (!index) return std::unexpected(index.error());
  return real_at(*index);
}

DbResult<std::int64_t> Statement::integer(std::string_view name) const {
  auto index = column_index(name);
  if (!index) return std::unexpected(index.error());
  return integer_at(*index);
}

DbResult<std::uint32_t> Statement::u32(std::string_view name) const {
  auto index = column_index(name);
  if (!index) return std::unexpected(index.error());
  return u32_at(*index);
}

// Strict: a REAL is refused even when it is whole, such as 3.0.
DbResult<std::int64_t> Statement::integer_at(int index) const {
  if (column_type(index) != ColumnType::Integer) return std::unexpected(type_error(index, "Integer"));
  return sqlite3_column_int64(stmt_, index);
}

// Suits aggregates such as SUM, which gives null when it has no values to add.
DbResult<std::optional<double>> Statement::optional_real_at(int index) const {
  switch (column_type(index)) {
    case ColumnType::Null:
      return std::optional<double>{};
    case ColumnType::Real:
      return std::optional<double>(sqlite3_column_double(stmt_, index));
    case ColumnType::Integer:
      return std::optional<double>(static_cast<double>(sqlite3_column_int64(stmt_, index)));
    default:
      return std::unexpected(type_error(index, "Real, Integer or Null"));
  }
}

DbResult<std::optional<std::int64_t>> Statement::optional_integer_at(int index) const {
  switch (column_type(index)) {
    case ColumnType::Null:
      return std::optional<std::int64_t>{};
    case ColumnType::Integer:
      return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, index));
    default:
      return std::unexpected(type_error(index, "Integer or Null"));
  }
}

// ---- Connection ------------------------------------------------------------------------------

DbResult<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // NOMUTEX means two threads must not use the connection at once. URI lets a name that starts
  // with "file:" carry options, and NOFOLLOW refuses a path that contains a symbolic link.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
              SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The handle is null when SQLite could not allocate it, and then only the code can supply a
    // text. The message is copied before the close, which frees it.
    DbError error = db ? db_error(db) : DbError{sqlite3_errstr(rc)};
    sqlite3_close_v2(db);  // a half-opened handle is still a handle
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

// The v2 close waits for statements not yet finalised, so a Statement may still be destroyed after
// its Connection.
Connection::~Connection() { sqlite3_close_v2(db_); }

DbError Connection::last_error() const { return db_error(db_); }

// How long a call keeps trying on a locked database before it fails as busy; zero or less turns
// the waiting off.
DbResult<void> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return std::unexpected(last_error());
  return {};
}

// Stops at the first statement that fails. Those before it keep their effect unless the text
// opened a transaction around them.
DbResult<void> Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError error = db_error(db_);
    // The message is SQLite's own allocation: copied into the error, then released with
    // sqlite3_free.
    if (message) error.text = message;
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  // The API takes the length as an int. Passing a length also means the text needs no NUL at its
  // end.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return std::unexpected(DbError{"statement text too long"});
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  if (!raw) return std::unexpected(DbError{"the statement text holds no statement"});
  // Takes ownership at once, so the error return below finalises the statement too.
  Statement statement(raw, db_);
  // What follows the first statement may only be white space and comments: preparing it must
  // give no statement.
  std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!rest.empty()) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
    if (extra) sqlite3_finalize(extra);
    // "SELECT 1; -- done" passes, "SELECT 1; SELECT 2" does not. A rest that fails to compile gets
    // the same error.
    if (rc != SQLITE_OK || extra) return std::unexpected(DbError{"Multiple statements provided"});
  }
  return statement;
}

DbResult<Statement> Connection::query(std::string_view sql, std::span<const Value> values) {
  auto statement = prepare(sql);
  if (!statement) return statement;
  if (auto bound = statement->bind(values); !bound) return std::unexpected(bound.error());
  return statement;
}

// A row that the step yields is dropped, and the statement is finalised on return.
DbResult<std::int64_t> Connection::execute(std::string_view sql, std::span<const Value> values) {
  auto statement = query(sql, values);
  if (!statement) return std::unexpected(statement.error());
  if (auto stepped = statement->step(); !stepped) return std::unexpected(stepped.error());
  // SQLite updates this count only for INSERT, UPDATE and DELETE; after another kind of statement
  // it still tells of an earlier one.
  return sqlite3_changes64(db_);
}

}  // namespace kb::library
