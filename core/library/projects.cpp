#include "core/library/projects.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/library/library.hpp"
#include "core/util/text.hpp"

namespace kb::library {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO projects (id, title, source_path, source_url, project_dir, thumbnail, duration, clip_count, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, source_path = excluded.source_path, "
    "source_url = COALESCE(excluded.source_url, projects.source_url), project_dir = excluded.project_dir, "
    "thumbnail = COALESCE(excluded.thumbnail, projects.thumbnail), duration = excluded.duration, "
    "clip_count = excluded.clip_count, updated_at = excluded.updated_at";

template <class T>
CoreResult<T> wrap(DbResult<T> r) {
  if (!r) return std::unexpected(library_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

DbResult<std::vector<Project>> collect(Statement& statement) {
  std::vector<Project> out;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto project = project_from_row(statement);
    if (!project) return std::unexpected(project.error());
    out.push_back(std::move(*project));
  }
}

}  // namespace

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

DbResult<Project> project_from_row(const Statement& row) {
  Project p;
  auto id = row.text("id");
  if (!id) return std::unexpected(id.error());
  p.id = std::move(*id);
  auto title = row.text("title");
  if (!title) return std::unexpected(title.error());
  p.title = std::move(*title);
  auto source_path = row.text("source_path");
  if (!source_path) return std::unexpected(source_path.error());
  p.source_path = std::move(*source_path);
  auto source_url = row.optional_text("source_url");
  if (!source_url) return std::unexpected(source_url.error());
  p.source_url = std::move(*source_url);
  auto project_dir = row.text("project_dir");
  if (!project_dir) return std::unexpected(project_dir.error());
  p.project_dir = std::move(*project_dir);
  auto thumbnail = row.optional_text("thumbnail");
  if (!thumbnail) return std::unexpected(thumbnail.error());
  if (*thumbnail) p.thumbnail = fs::path(std::move(**thumbnail));
  auto duration = row.real("duration");
  if (!duration) return std::unexpected(duration.error());
  p.duration = *duration;
  auto clip_count = row.u32("clip_count");
  if (!clip_count) return std::unexpected(clip_count.error());
  p.clip_count = *clip_count;
  auto created_at = row.integer("created_at");
  if (!created_at) return std::unexpected(created_at.error());
  p.created_at = *created_at;
  auto updated_at = row.integer("updated_at");
  if (!updated_at) return std::unexpected(updated_at.error());
  p.updated_at = *updated_at;
  return p;
}

CoreResult<std::optional<Project>> get_project(Connection& db, const std::string& id) {
  auto statement = db.query("SELECT * FROM projects WHERE id = ?1", {Value(id)});
  if (!statement) return std::unexpected(library_error(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(library_error(row.error()));
  if (!*row) return std::optional<Project>{};
  auto project = project_from_row(*statement);
  if (!project) return std::unexpected(library_error(project.error()));
  return std::optional<Project>(std::move(*project));
}

CoreResult<void> upsert_project(Connection& db, const Project& p) {
  std::optional<std::string> thumbnail;
  if (p.thumbnail) thumbnail = path_text(*p.thumbnail);
  const Value values[] = {
      p.id,
      p.title,
      path_text(p.source_path),
      optional_value(p.source_url),
      path_text(p.project_dir),
      optional_value(thumbnail),
      p.duration,
      static_cast<std::int64_t>(p.clip_count),
      p.created_at,
      p.updated_at,
  };
  auto changed = db.execute(kUpsert, values);
  if (!changed) return std::unexpected(library_error(changed.error()));
  return {};
}

CoreResult<void> update_clip_count(Connection& db, const std::string& id, std::uint32_t clip_count,
                                   std::int64_t updated_at) {
  auto changed = db.execute("UPDATE projects SET clip_count = ?2, updated_at = ?3 WHERE id = ?1",
                            {Value(id), Value(static_cast<std::int64_t>(clip_count)), Value(updated_at)});
  if (!changed) return std::unexpected(library_error(changed.error()));
  return {};
}

CoreResult<std::vector<Project>> recent_projects(Connection& db, std::int64_t limit) {
  auto statement = db.query("SELECT * FROM projects ORDER BY updated_at DESC LIMIT ?1", {Value(limit)});
  if (!statement) return std::unexpected(library_error(statement.error()));
  return wrap(collect(*statement));
}

CoreResult<void> delete_project_row(Connection& db, const std::string& id) {
  auto changed = db.execute("DELETE FROM projects WHERE id = ?1", {Value(id)});
  if (!changed) return std::unexpected(library_error(changed.error()));
  return {};
}

bool remove_project_dir(const fs::path& projects_root, const fs::path& project_dir) {
  std::error_code ec;
  // Both sides canonical: ".." and symbolic links are resolved before the comparison, and the
  // folder removed is the one that was checked.
  fs::path root = fs::canonical(projects_root, ec);
  if (ec) return false;
  fs::path dir = fs::canonical(project_dir, ec);
  if (ec) return false;
  auto [root_end, dir_at] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
  if (root_end != root.end() || dir_at == dir.end()) return false;  // outside, or the root itself
  return fs::remove_all(dir, ec) > 0 && !ec;
}

namespace {

void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Texts read from the store are valid UTF-8; a path may not be, and is written as path_text.
void append_text(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  if (!json::append_string(out, value)) json::append_string(out, text::lossy_utf8(value));
}

template <class Int>
void append_integer(std::string& out, std::string_view key, Int value) {
  append_key(out, key);
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

void append_project_entry(std::string& out, const Project& p, bool source_exists) {
  out += '{';
  append_text(out, "id", p.id);
  out += ',';
  append_text(out, "title", p.title);
  out += ',';
  append_text(out, "source_path", p.source_path.native());
  out += ',';
  if (p.source_url) {
    append_text(out, "source_url", *p.source_url);
  } else {
    append_key(out, "source_url");
    out += "null";
  }
  out += ',';
  append_text(out, "project_dir", p.project_dir.native());
  out += ',';
  if (p.thumbnail) {
    append_text(out, "thumbnail", p.thumbnail->native());
  } else {
    append_key(out, "thumbnail");
    out += "null";
  }
  out += ',';
  append_key(out, "duration");
  out += std::isfinite(p.duration) ? json::format_double(p.duration) : "null";
  out += ',';
  append_integer(out, "clip_count", p.clip_count);
  out += ',';
  append_integer(out, "created_at", p.created_at);
  out += ',';
  append_integer(out, "updated_at", p.updated_at);
  out += ',';
  append_key(out, "source_exists");
  out += source_exists ? "true" : "false";
  out += '}';
}

}  // namespace kb::library
