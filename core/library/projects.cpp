/*
 * Keeps the projects table, removes project folders, and builds the recent list as ready JSON
 * text. Single reads and the list share one row reader, which works on column positions. The list
 * is made in two steps: recent_project_list writes each entry with source_exists false and notes
 * where that value ends, then finish_project_list takes the caller's answers and patches the true
 * ones in place. Both steps depend on the exact bytes append_source_exists writes.
 */
#include "core/library/projects.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/library/library.hpp"
#include "core/util/files.hpp"
#include "core/util/text.hpp"

namespace kb::library {

namespace fs = std::filesystem;

namespace {

// On a known id, a null source_url or thumbnail keeps the stored value, so an upsert cannot clear
// either. created_at is absent from the update: a row stored with 100 and upserted with created_at
// and updated_at 200 ends with 100 and 200.
constexpr std::string_view kUpsert =
    "INSERT INTO projects (id, title, source_path, source_url, project_dir, thumbnail, duration, clip_count, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(id) DO UPDATE SET title = excluded.title, source_path = excluded.source_path, "
    "source_url = COALESCE(excluded.source_url, projects.source_url), project_dir = excluded.project_dir, "
    "thumbnail = COALESCE(excluded.thumbnail, projects.thumbnail), duration = excluded.duration, "
    "clip_count = excluded.clip_count, updated_at = excluded.updated_at";

// Where each field's column is, found once per statement; a missing column keeps its error
// until a row asks for that field, so the first failure is the one a by-name read would give.
struct ProjectColumns {
  // The positions hold only for the statement they were looked up on.
  explicit ProjectColumns(const Statement& row)
      : id(row.column_index("id")),
        title(row.column_index("title")),
        source_path(row.column_index("source_path")),
        source_url(row.column_index("source_url")),
        project_dir(row.column_index("project_dir")),
        thumbnail(row.column_index("thumbnail")),
        duration(row.column_index("duration")),
        clip_count(row.column_index("clip_count")),
        created_at(row.column_index("created_at")),
        updated_at(row.column_index("updated_at")) {}
  DbResult<int> id, title, source_path, source_url, project_dir, thumbnail, duration, clip_count, created_at,
      updated_at;
};

// Reads `member` from the column at `index` with `reader`; false (and `error` set) on failure.
template <class T, class Reader>
bool read_column(const Statement& row, const DbResult<int>& index, Reader reader, T& member, DbError& error) {
  // A column that was not found is reported here, when its field is read.
  if (!index) {
    error = index.error();
    return false;
  }
  // reader is a pointer to a Statement method, so one helper serves text, nullable text, real and
  // integer columns.
  auto value = (row.*reader)(*index);
  if (!value) {
    error = value.error();
    return false;
  }
  member = std::move(*value);
  return true;
}

DbResult<Project> project_from_row(const Statement& row, const ProjectColumns& c) {
  Project p;
  DbError error;
  std::string source_path, project_dir;
  std::optional<std::string> thumbnail;
  // The && chain stops at the first failure, so error holds that one and no later column is read.
  bool read = read_column(row, c.id, &Statement::text_at, p.id, error) &&
              read_column(row, c.title, &Statement::text_at, p.title, error) &&
              read_column(row, c.source_path, &Statement::text_at, source_path, error) &&
              read_column(row, c.source_url, &Statement::optional_text_at, p.source_url, error) &&
              read_column(row, c.project_dir, &Statement::text_at, project_dir, error) &&
              read_column(row, c.thumbnail, &Statement::optional_text_at, thumbnail, error) &&
              read_column(row, c.duration, &Statement::real_at, p.duration, error) &&
              read_column(row, c.clip_count, &Statement::u32_at, p.clip_count, error) &&
              read_column(row, c.created_at, &Statement::integer_at, p.created_at, error) &&
              read_column(row, c.updated_at, &Statement::integer_at, p.updated_at, error);
  if (!read) return std::unexpected(std::move(error));
  p.source_path = std::move(source_path);
  p.project_dir = std::move(project_dir);
  if (thumbnail) p.thumbnail = fs::path(std::move(*thumbnail));
  return p;
}

}  // namespace

// Looks the columns up anew on each call, which suits a single row; a loop should keep one
// ProjectColumns, as recent_project_list does.
DbResult<Project> project_from_row(const Statement& row) { return project_from_row(row, ProjectColumns(row)); }

// An unknown id is a success holding none, not an error.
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
  if (p.thumbnail) thumbnail = text::path_text(*p.thumbnail);
  const Value values[] = {
      p.id,
      p.title,
      text::path_text(p.source_path),
      optional_value(p.source_url),
      text::path_text(p.project_dir),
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

// The result is checked for failure only, so an id without a row is not told apart from an updated
// one.
CoreResult<void> update_clip_count(Connection& db, const std::string& id, std::uint32_t clip_count,
                                   std::int64_t updated_at) {
  auto changed = db.execute("UPDATE projects SET clip_count = ?2, updated_at = ?3 WHERE id = ?1",
                            {Value(id), Value(static_cast<std::int64_t>(clip_count)), Value(updated_at)});
  if (!changed) return std::unexpected(library_error(changed.error()));
  return {};
}

// Removes the row alone: the project's folder is remove_project_dir's work, and its exports and
// ai_runs rows stay, as no foreign key ties them.
CoreResult<void> delete_project_row(Connection& db, const std::string& id) {
  auto changed = db.execute("DELETE FROM projects WHERE id = ?1", {Value(id)});
  if (!changed) return std::unexpected(library_error(changed.error()));
  return {};
}

// True only when the folder was removed and its name is gone afterwards.
bool remove_project_dir(const fs::path& projects_root, const fs::path& project_dir) {
  // Compared as written once ".." is folded: only a folder right inside the root is removed, and
  // it is reached from the root's parent through descriptors, so a link at the root, at the
  // project or anywhere inside it is never followed (a link is removed, not what it leads to).
  fs::path root = projects_root.lexically_normal();
  // A trailing slash survives lexically_normal and leaves an empty filename: "/data/projects/"
  // becomes "/data/projects" here, so that both paths compare alike.
  if (!root.has_filename()) root = root.parent_path();
  fs::path dir = project_dir.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  const std::string name = dir.filename().string();
  // With the root "/data/projects", "/data/projects/x/../abc" folds to a direct child and passes;
  // "/data/projects/a/b" and the root itself have another parent and are refused.
  if (dir.parent_path() != root || name.empty() || name == "." || name == "..") return false;
  auto parent = files::Folder::open(root.parent_path());
  if (!parent) return false;
  auto projects = parent->sub(root.filename().string());
  if (!projects) return false;
  auto info = projects->stat(name);
  // A missing name or a plain file gives false and nothing is removed.
  if (!info || !S_ISDIR(info->st_mode)) return false;
  return projects->remove_tree(name).has_value() && !projects->exists(name);
}

namespace {

// The key is written without escaping, so it must be a plain literal with no quotes or
// backslashes.
void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

// Texts read from the store are valid UTF-8; a path may not be, and is written as path_text.
void append_text(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  // The second attempt appends to the same out, so append_string has to leave it unchanged when it
  // answers false.
  if (!json::append_string(out, value)) json::append_string(out, text::lossy_utf8(value));
}

template <class Int>
void append_integer(std::string& out, std::string_view key, Int value) {
  append_key(out, key);
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// The entry up to its `source_exists`.
void append_project_fields(std::string& out, const Project& p) {
  // This brace is closed by append_source_exists, which must follow.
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
  // JSON has no form for NaN or infinity, so these become null.
  out += std::isfinite(p.duration) ? json::format_double(p.duration) : "null";
  out += ',';
  append_integer(out, "clip_count", p.clip_count);
  out += ',';
  append_integer(out, "created_at", p.created_at);
  out += ',';
  append_integer(out, "updated_at", p.updated_at);
}

// The closing brace must come directly after the value: the noted end positions count on it.
void append_source_exists(std::string& out, bool source_exists) {
  out += source_exists ? R"(,"source_exists":true})" : R"(,"source_exists":false})";
}

}  // namespace

// Entries come latest update first; ends[k] and sources[k] belong to the same entry.
CoreResult<ProjectListText> recent_project_list(Connection& db, std::int64_t limit) {
  // Room for every row at once: a long list grown by doubling would touch twice the memory.
  auto counted = db.query("SELECT COUNT(*) FROM projects", {});
  if (!counted) return std::unexpected(library_error(counted.error()));
  // COUNT(*) yields exactly one row, so only a failed step is checked.
  if (auto row = counted->step(); !row) return std::unexpected(library_error(row.error()));
  auto count = counted->integer_at(0);
  if (!count) return std::unexpected(library_error(count.error()));
  auto statement = db.query("SELECT * FROM projects ORDER BY updated_at DESC LIMIT ?1", {Value(limit)});
  if (!statement) return std::unexpected(library_error(statement.error()));
  ProjectListText list;
  // Only a guess for reserving: 300 projects with limit 50 reserve 50 * 512 + 2 = 25,602 bytes,
  // and longer entries still grow the text. The clamp turns a negative limit into 0 and caps the
  // count at 1,048,576.
  auto rows = static_cast<std::size_t>(std::clamp<std::int64_t>(std::min(*count, limit), 0, 1 << 20));
  list.text.reserve(rows * 512 + 2);
  list.ends.reserve(rows);
  list.sources.reserve(rows);
  list.text += '[';
  std::optional<ProjectColumns> columns;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(library_error(row.error()));
    if (!*row) break;
    // Looked up at the first row and reused for the rest.
    if (!columns) columns.emplace(*statement);
    auto project = project_from_row(*statement, *columns);
    if (!project) return std::unexpected(library_error(project.error()));
    if (!list.ends.empty()) list.text += ',';
    append_project_fields(list.text, *project);
    append_source_exists(list.text, false);
    // The position of the closing brace, one past the last letter of "false".
    list.ends.push_back(list.text.size() - 1);
    // Moved out only now, as append_project_fields above still needed the path.
    list.sources.push_back(std::move(project->source_path));
  }
  list.text += ']';
  return list;
}

// present needs an answer for each entry, in list order; it is indexed without a bounds check.
std::string finish_project_list(ProjectListText list, const std::vector<bool>& present) {
  // "false" becomes "true", one byte shorter: the text after it moves left, in place.
  std::string& text = list.text;
  // read is the next byte not yet taken over, write where it goes. With ends 40 and 80, size 82
  // and both present, the first "true" fills 35 to 39, bytes 40 to 75 move to 39, the second fills
  // 74 to 78, and the last two bytes bring the size to 80.
  std::size_t read = 0, write = 0;
  for (std::size_t k = 0; k < list.ends.size(); ++k) {
    if (!present[k]) continue;
    std::size_t value = list.ends[k] - std::string_view("false").size();
    // The ranges can overlap, hence memmove; write never passes read, so no unread text is
    // overwritten.
    if (write != read) std::memmove(text.data() + write, text.data() + read, value - read);
    write += value - read;
    std::memcpy(text.data() + write, "true", 4);
    write += 4;
    read = list.ends[k];
  }
  // Equal only when no source was present, and then the text is already right.
  if (write != read) {
    std::memmove(text.data() + write, text.data() + read, text.size() - read);
    text.resize(write + text.size() - read);
  }
  // text is a reference, so without the move the whole list would be copied.
  return std::move(text);
}

}  // namespace kb::library
