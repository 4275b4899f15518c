// The project library "library.db": opening, configuring and migrating its one connection.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "core/library/sqlite.hpp"
#include "core/util/files.hpp"

namespace kb::library {

// Migration n (from 1) brings the schema to version n.
extern const std::array<std::string_view, 2> kMigrations;
inline constexpr std::int64_t kSchemaVersion = 2;

// A database-layer failure as the library reports it: Invalid, "project library: {}".
CoreError library_error(const DbError& error);

// Creates the parent folders, opens and configures the connection (busy timeout 5000 ms, WAL,
// foreign keys on) and applies the pending migrations. A database of a newer version is opened
// unchanged.
CoreResult<std::unique_ptr<Connection>> open_library(const std::filesystem::path& path);
// The database `name` (one entry) of the held folder `folder`: a link at it, at its -wal, -shm
// or -journal, or anywhere on the folder's real path, is refused, never followed.
CoreResult<std::unique_ptr<Connection>> open_library(const files::Folder& folder, std::string_view name);

}  // namespace kb::library
