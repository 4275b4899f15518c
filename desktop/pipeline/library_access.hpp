// lock_library: the one way to reach the project library's connection.
#pragma once

#include <exception>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/library/sqlite.hpp"
#include "desktop/pipeline/state.hpp"

namespace kb {

// The locked `library_db` slot with its open connection. Hold it for one statement or a short
// sequence of statements and the reading of their rows, never across file-system work. An
// exception that escapes while a guard is alive marks the slot unusable for the rest of the run
// (a C++ mutex does not poison; this stands in for it).
class LibraryGuard {
 public:
  LibraryGuard(LibraryGuard&& other) noexcept;
  LibraryGuard& operator=(LibraryGuard&&) = delete;
  LibraryGuard(const LibraryGuard&) = delete;
  LibraryGuard& operator=(const LibraryGuard&) = delete;
  ~LibraryGuard();

  library::Connection& connection() { return *slot_->connection; }
  library::Connection* operator->() { return slot_->connection.get(); }

 private:
  friend std::expected<LibraryGuard, std::string> lock_library(LibrarySlot& slot, const std::filesystem::path& data);
  LibraryGuard(LibrarySlot& slot, std::unique_lock<std::mutex> lock);

  LibrarySlot* slot_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_lock_;
};

inline constexpr const char* kLibraryUnavailable = "project library is unavailable";

// Locks the slot and opens "library.db" in the data folder `data` on first use. Errors: "project
// library is unavailable", the data folder's error text, or the open failure's display text.
std::expected<LibraryGuard, std::string> lock_library(LibrarySlot& slot, const std::filesystem::path& data);

// Runs `use(connection)` under the lock; a CoreError becomes its display text. `use` returns
// CoreResult<T>.
template <class F>
auto with_library(LibrarySlot& slot, const std::filesystem::path& data, F&& use)
    -> std::expected<typename std::invoke_result_t<F, library::Connection&>::value_type, std::string> {
  auto guard = lock_library(slot, data);
  if (!guard) return std::unexpected(guard.error());
  auto result = use(guard->connection());
  if (!result) return std::unexpected(result.error().display());
  if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace kb
