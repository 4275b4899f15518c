// A small wrapper over the SQLite C API: one connection, statements prepared per use with
// numbered parameters, finalised when they go out of scope. No statement cache.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kb::library {

// The database layer's own error: SQLite's message, or the wrapper's for type and count checks.
struct DbError {
  std::string text;
  bool no_space = false;  // the disk (or the user's share of it) was full
};

template <class T>
using DbResult = std::expected<T, DbError>;

// A value bound to a numbered parameter.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

inline Value optional_value(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }
inline Value optional_value(const std::optional<double>& number) { return number ? Value(*number) : Value(nullptr); }

enum class ColumnType { Integer, Real, Text, Blob, Null };

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1..?n in order; the count must equal the statement's parameter count.
  DbResult<void> bind(std::span<const Value> values);
  // True when a row is ready, false at the end of the rows.
  DbResult<bool> step();

  // Readers of the current row. By index: the raw value; by name (ASCII case-insensitive):
  // checked against the accepted types, failing with the layer's text otherwise.
  int column_count() const;
  ColumnType column_type(int index) const;
  DbResult<int> column_index(std::string_view name) const;

  DbResult<std::string> text(std::string_view name) const;
  DbResult<std::optional<std::string>> optional_text(std::string_view name) const;
  // REAL, or INTEGER converted.
  DbResult<double> real(std::string_view name) const;
  DbResult<std::int64_t> integer(std::string_view name) const;
  DbResult<std::uint32_t> u32(std::string_view name) const;

  // The same checks by index, for loops over many rows that find their columns once.
  DbResult<std::string> text_at(int index) const;
  DbResult<std::optional<std::string>> optional_text_at(int index) const;
  DbResult<double> real_at(int index) const;
  DbResult<std::uint32_t> u32_at(int index) const;
  DbResult<std::int64_t> integer_at(int index) const;
  // NULL -> none, INTEGER converted, REAL unchanged; anything else fails.
  DbResult<std::optional<double>> optional_real_at(int index) const;
  DbResult<std::optional<std::int64_t>> optional_integer_at(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  DbError type_error(int index, std::string_view wanted) const;
  DbResult<std::optional<std::string>> text_value(int index, bool nullable) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Connection {
 public:
  // Opens read-write, creating the file, URI names allowed, no SQLite connection mutex (the
  // caller's lock guards the connection), extended result codes.
  static DbResult<std::unique_ptr<Connection>> open(const std::filesystem::path& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs every statement of the text in order, ignoring rows. For pragmas and migration scripts.
  DbResult<void> execute_batch(const std::string& sql);
  // Exactly one statement: anything after it but white space and comments is an error.
  DbResult<Statement> prepare(std::string_view sql);
  // Prepares, binds and steps once; the number of rows changed.
  DbResult<std::int64_t> execute(std::string_view sql, std::span<const Value> values = {});
  DbResult<std::int64_t> execute(std::string_view sql, std::initializer_list<Value> values) {
    return execute(sql, std::span<const Value>(values.begin(), values.size()));
  }
  // Prepares and binds; the caller steps through the rows.
  DbResult<Statement> query(std::string_view sql, std::span<const Value> values = {});
  DbResult<Statement> query(std::string_view sql, std::initializer_list<Value> values) {
    return query(sql, std::span<const Value>(values.begin(), values.size()));
  }

  DbResult<void> set_busy_timeout(int milliseconds);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  DbError last_error() const;

  sqlite3* db_ = nullptr;
};

}  // namespace kb::library
