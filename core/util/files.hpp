// File helpers: whole-file reads, the atomic write every JSON file goes through and the few
// named siblings every other file write of the program uses.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::files {

// Read limits that fit the files: small settings files, and documents (a transcript, a clip list).
inline constexpr std::size_t kSettingsLimit = std::size_t{1} << 20;
inline constexpr std::size_t kDocumentLimit = std::size_t{256} << 20;

// The whole file as bytes, or an error text. Only a regular file is read (a symlink to one is
// fine); a FIFO, a device or a file longer than `limit` is refused at once, never waited on.
std::expected<std::string, std::string> read_all(const std::filesystem::path& path, std::size_t limit = kDocumentLimit);

// A hidden sibling no one else uses: ".<name>.<pid>-<n><suffix>".
std::filesystem::path unique_sibling(const std::filesystem::path& path, std::string_view suffix);

// Puts the finished file `partial` in place as `target` with one rename. Only a regular file of
// its own is moved (a link at `partial` could lead anywhere); whatever sits at `target`, a link
// included, is replaced, never followed. Any failure removes `partial` and leaves `target` as it
// was. Error: "{partial} is not a regular file", or the operating system's text.
std::expected<void, std::string> publish(const std::filesystem::path& partial, const std::filesystem::path& target);

// Removes whatever sits at `path` (a file, a link but never what it leads to, a folder with all
// it holds); nothing there, or a failure, is fine.
void remove_quietly(const std::filesystem::path& path);

// Writes `bytes` to a new unique hidden sibling (".<name>.<pid>-<n>.tmp") and renames it over
// `path`. Saves of one target path are serialised so two writers never interleave their
// temporary files. Error: the operating system's error text.
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);

// The atomic write of a settings file, one that is read back with `kSettingsLimit`: a text the
// reader would refuse is refused here instead, so a save never turns every setting back into
// its default at the next read. Error: "the settings are too large to save ({n} bytes, at most
// 1048576)", or the writer's text.
std::expected<void, std::string> write_settings_file(const std::filesystem::path& path, std::string_view bytes);

class Folder;
// The same for the file `name` of `folder`, through Folder::write_atomic.
std::expected<void, std::string> write_settings_file(const Folder& folder, std::string_view name,
                                                     std::string_view bytes);

// Same, but through a caller-chosen temporary sibling name; anything already at that name is
// removed first, never followed.
std::expected<void, std::string> write_atomic_via(const std::filesystem::path& path,
                                                  const std::filesystem::path& temporary, std::string_view bytes);

// Writes `bytes` to a new file at `path` (`mode` before the umask) and closes it: whatever sits
// at the name is removed first, never followed, and a failed write removes the file again. For
// a file that is published some other way than by replacing (the atomic writer uses it for its
// temporary file). Error: the operating system's error text.
std::expected<void, std::string> write_new(const std::filesystem::path& path, std::string_view bytes,
                                           unsigned mode = 0644);

// Writes all of `bytes` to the open descriptor, however many calls it takes. Error: the
// operating system's error text.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Inside the data folder the program never writes through a link it did not make. These two
// are the only ways it makes a folder or a file there (the atomic writer above uses the second).

// Makes `folder` a real folder inside `root`: each folder from `root` (excluded: the user may
// have made the data folder itself a link) down to `folder` is created when missing, and must be
// a folder, not a symbolic link or anything else. Error: "{folder} is not a folder of its own (a
// link or a file is in its place)", or the operating system's text.
std::expected<void, std::string> make_real_folder(const std::filesystem::path& root,
                                                  const std::filesystem::path& folder);

// Creates `path` as a new file for writing (close-on-exec), in a folder made by make_real_folder
// under `root`. Whatever sits at the name and is not a folder is removed first, never followed:
// a planted link is replaced by a file of our own and nothing it points to changes. Returns the
// open descriptor, which the caller closes.
std::expected<int, std::string> create_file(const std::filesystem::path& root, const std::filesystem::path& path,
                                            unsigned mode = 0666);

// The one way below the data folder: an open folder, reached from the data folder one name at a
// time without following a link, and every file operation relative to it by name (`*at`, never
// following a link). A handle keeps working on the folder it opened whatever is renamed over its
// name meanwhile. A `name` is one entry or a relative path below the folder ("exports/c1.mp4"):
// an absolute path, "..", "." or an empty part is refused, and so is a link at any part of it.
// A link or a file where a folder is expected: "{path} is not a folder of its own (a link or a
// file is in its place)".
class ToolOutputFolder;

class Folder {
 public:
  // Opens the folder at `path` (the data folder: a link the user made there is followed, nothing
  // below it ever is). `path` is what texts show. Error: the operating system's text.
  static std::expected<Folder, std::string> open(const std::filesystem::path& path);

  Folder() = default;  // holds nothing
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path texts show; never opened again.
  const std::filesystem::path& path() const { return path_; }
  // `path() / name`, for texts.
  std::filesystem::path path_of(std::string_view name) const { return path_ / std::filesystem::path(name); }
  // "/proc/self/fd/N": the folder for a child that inherits fd().
  std::string tool_path() const;
  // A second handle on the same folder. Error: the operating system's text.
  std::expected<Folder, std::string> dup() const;

  // The folder `relative` below this one; `create` makes each missing part with `mode` (before
  // the umask). Error: the not-own text, "{name} is not a name inside {path}", or the operating
  // system's text (a missing one without `create`: "No such file or directory (os error 2)").
  std::expected<Folder, std::string> sub(std::string_view relative, bool create = false, unsigned mode = 0777) const;

  // The whole file `name` when it is a regular file of ours (not a link, not another user's, no
  // FIFO or device waited on), at most `limit` bytes. Error: "{path} is not a file of our own",
  // "file larger than {limit} bytes", or the operating system's text.
  std::expected<std::string, std::string> read(std::string_view name, std::size_t limit = kDocumentLimit) const;
  // `name` opened for reading when it is a regular file of ours; the caller closes it.
  std::expected<int, std::string> open_own(std::string_view name) const;
  // A new file `name` open for reading and writing (close-on-exec), `mode` before the umask:
  // whatever sits at the name and is not a folder is removed first, never followed. The caller
  // closes the descriptor.
  std::expected<int, std::string> create_file(std::string_view name, unsigned mode = 0666) const;
  // `bytes` in a new file `name` (as create_file), closed; a failed write removes it again.
  std::expected<void, std::string> write_new(std::string_view name, std::string_view bytes, unsigned mode = 0644) const;
  // `bytes` to a unique hidden temporary (".<name>.<pid>-<n>.tmp") beside `name`, renamed over
  // it. Writers of one name are serialised. Error: the operating system's text.
  std::expected<void, std::string> write_atomic(std::string_view name, std::string_view bytes,
                                                unsigned mode = 0644) const;
  // Puts the finished file `partial` in place as `target` (both in this folder) with one rename;
  // only a regular file is moved, whatever sits at `target` is replaced, never followed. Any
  // failure removes `partial`. Error: "{partial} is not a regular file", or the system's text.
  std::expected<void, std::string> publish(std::string_view partial, std::string_view target) const;
  // renameat `from` here to `to` in `into` (this folder or another); nothing is followed.
  std::expected<void, std::string> rename(std::string_view from, const Folder& into, std::string_view to) const;
  // Removes the entry `name`: a file, a link (never what it leads to) or an empty folder;
  // nothing there is fine. Error: the operating system's text.
  std::expected<void, std::string> remove(std::string_view name) const;
  // Removes `name` and, when it is a folder, all it holds, through descriptors: a link inside is
  // removed, never followed, and a folder of another file system (a mount) is left alone, which
  // leaves its parents too. Nothing there is fine. Error: the first failure's text.
  std::expected<void, std::string> remove_tree(std::string_view name) const;
  // The names of its entries ("." and ".." left out), in no order.
  std::expected<std::vector<std::string>, std::string> names() const;
  // What sits at `name`, the link itself for a link (fstatat, AT_SYMLINK_NOFOLLOW).
  std::expected<struct ::stat, std::string> stat(std::string_view name) const;
  // True when something (a link included) sits at `name`.
  bool exists(std::string_view name) const;

 private:
  friend class ToolOutputFolder;
  Folder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// The folder holding `path`, opened by its path (a link is followed: for callers outside the data
// folder), and the last name; "." for a path without a folder. Error: "{path} names no file", or
// the operating system's text.
std::expected<std::pair<Folder, std::string>, std::string> folder_of(const std::filesystem::path& path);

// True when the open folder has been removed (no name leads to it any more).
bool removed(const Folder& folder);

// A hidden name no one else uses beside `name` in its folder: ".<name>.<pid>-<n><suffix>".
std::string unique_name(std::string_view name, std::string_view suffix);

// Seams for tests: act as a kernel or a file system that refuses openat2 (the component walk is
// taken) or O_TMPFILE (EOPNOTSUPP, as NFS, CIFS and vfat do: the named temporary is taken).
namespace testing {
void refuse_openat2(bool refuse);
void refuse_tmpfile(bool refuse);
}  // namespace testing

// Every file a child process (FFmpeg, ffprobe, yt-dlp) writes inside the data folder goes
// through one of these two. A tool opens its outputs by name and follows links: it is handed a
// descriptor of ours instead ("/proc/self/fd/N", which reopens that very file or folder whatever
// is renamed over its name meanwhile), which the child inherits (process::Command::inherit).

// A single-file output: `path` is created as a new file of ours (through create_file, in its
// folder, which the caller made with make_real_folder) and held open. When it goes, the name is
// removed unless the file was published.
class ToolOutputFile {
 public:
  static std::expected<ToolOutputFile, std::string> create(const std::filesystem::path& path);
  // The new file `name` (one entry) in `folder`, which the output keeps a handle of its own on:
  // the name is removed and the publish made in that very folder, whatever is renamed over it.
  static std::expected<ToolOutputFile, std::string> create(const Folder& folder, std::string_view name);
  ToolOutputFile(ToolOutputFile&& other) noexcept;
  ToolOutputFile& operator=(ToolOutputFile&& other) noexcept;
  ToolOutputFile(const ToolOutputFile&) = delete;
  ToolOutputFile& operator=(const ToolOutputFile&) = delete;
  ~ToolOutputFile();

  int fd() const { return fd_; }
  // The absolute name it has in its folder.
  const std::filesystem::path& path() const { return path_; }
  // The path to hand the tool: "/proc/self/fd/N".
  std::string tool_path() const;
  // Its size now, by the descriptor. Error: the operating system's text.
  std::expected<std::uint64_t, std::string> size() const;
  // Puts what the tool wrote in place as `target` (one entry) in the output's own folder, as
  // the free publish below does.
  std::expected<void, std::string> publish(std::string_view target);

 private:
  ToolOutputFile(int fd, Folder folder, std::string name);
  int fd_ = -1;
  Folder folder_;
  std::string name_;
  std::filesystem::path path_;
  bool published_ = false;
};

// Puts what the tool wrote in place as `target`, a sibling of the file, with one rename in the
// folder the output holds (never reopened by path). Something renamed over the file's name
// meanwhile is removed, never moved into place: the bytes of ours go into a new file of our own
// in the held folder first (O_TMPFILE, or a unique named temporary where the file system refuses
// it). Error: "{path} was replaced while it was written", "{target} is not beside {path}", or
// the operating system's text.
std::expected<void, std::string> publish(ToolOutputFile& file, const std::filesystem::path& target);

// For a tool that names its own outputs (a numbered series, a name from a template): a new
// folder "<parent>/<prefix>XXXXXX" made with mkdtemp (mode 0700), so nothing can be planted at
// the names the tool picks, and held open. `parent` is a folder made with make_real_folder. The
// caller removes the folder (remove_quietly) once done with it.
class ToolOutputFolder {
 public:
  static std::expected<ToolOutputFolder, std::string> create(const std::filesystem::path& parent,
                                                             std::string_view prefix);
  // A new folder "<prefix>XXXXXX" in `parent`, made through its descriptor.
  static std::expected<ToolOutputFolder, std::string> create(const Folder& parent, std::string_view prefix);
  ToolOutputFolder(ToolOutputFolder&& other) noexcept = default;
  ToolOutputFolder& operator=(ToolOutputFolder&& other) noexcept = default;
  ToolOutputFolder(const ToolOutputFolder&) = delete;
  ToolOutputFolder& operator=(const ToolOutputFolder&) = delete;
  ~ToolOutputFolder() = default;

  int fd() const { return self_.fd(); }
  // The absolute name it was made with.
  const std::filesystem::path& path() const { return self_.path(); }
  // The folder itself, for any other operation inside it.
  const Folder& folder() const { return self_; }
  // Its own name in its parent.
  const std::string& name() const { return name_; }
  // "/proc/self/fd/N": the tool's working folder, or the start of its output names.
  std::string tool_path() const;
  // The names of the entries the tool left, read through the descriptor. Error: the operating
  // system's text.
  std::expected<std::vector<std::string>, std::string> names() const;
  // The entry `name`, opened for reading (close-on-exec) when it is a regular file of ours: not
  // a link, not another user's. The caller closes it. Error: "{path} is not a file of our own",
  // or the operating system's text.
  std::expected<int, std::string> open_own(const std::string& name) const;
  // Moves the entry `name` to `target` once open_own accepts it.
  std::expected<void, std::string> publish(const std::string& name, const std::filesystem::path& target) const;
  // Same, to the entry `target` of `into`.
  std::expected<void, std::string> publish(const std::string& name, const Folder& into, std::string_view target) const;
  // Removes the folder and all it holds, through the parent's descriptor; quietly.
  void remove() const;

 private:
  ToolOutputFolder(Folder parent, Folder self, std::string name)
      : parent_(std::move(parent)), self_(std::move(self)), name_(std::move(name)) {}
  Folder parent_;
  Folder self_;
  std::string name_;
};

// The whole file as read_all gives it, but only a regular file of ours: a link at the name (the
// last one) or another user's file is refused. Error: "{path} is not a file of our own", or
// read_all's texts.
std::expected<std::string, std::string> read_own(const std::filesystem::path& path, std::size_t limit = kDocumentLimit);

// True for the operating system's text of a full disk (or of a full share of it): what the
// writers above answer when no space is left.
bool no_space(std::string_view os_text);

// True exactly when `path` (symbolic links followed) is a regular file; any failure is false.
bool is_regular_file(const std::filesystem::path& path);

// Creates the folder and its missing parents (mode 0777 before the umask); existing is fine.
std::expected<void, std::string> create_dirs(const std::filesystem::path& path);

}  // namespace kb::files
