/*
 * Lends out the slot's single connection under its mutex: the first successful call opens it,
 * later ones reuse it until a guard's destructor marks the slot.
 */
#include "desktop/pipeline/library_access.hpp"

#include "core/library/library.hpp"
#include "desktop/foundation/data_dir.hpp"

namespace kb {

LibraryGuard::LibraryGuard(LibrarySlot& slot, std::unique_lock<std::mutex> lock)
    : slot_(&slot), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

// The moved-from lock owns nothing, so the old guard's destructor leaves the slot alone.
LibraryGuard::LibraryGuard(LibraryGuard&& other) noexcept
    : slot_(other.slot_), lock_(std::move(other.lock_)), exceptions_at_lock_(other.exceptions_at_lock_) {}

LibraryGuard::~LibraryGuard() {
  // Runs before `lock_` releases the mutex. A guard made during unwinding counts 1 then and 1
  // here, so it marks nothing.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) slot_->unusable = true;
}

std::expected<LibraryGuard, std::string> lock_library(LibrarySlot& slot, const std::filesystem::path& data) {
  std::unique_lock lock(slot.mutex);
  if (slot.unusable) return std::unexpected(std::string(kLibraryUnavailable));
  if (!slot.connection) {
    // The data folder is made private when the library is the first to create it.
    auto dir = ensure_data_dir(data);
    if (!dir) return std::unexpected(dir.error());
    auto opened = library::open_library(*dir / "library.db");
    if (!opened) return std::unexpected(opened.error().display());
    // Stored only on success, so after a failed open the next call tries again.
    slot.connection = std::move(*opened);
  }
  return LibraryGuard(slot, std::move(lock));
}

}  // namespace kb
