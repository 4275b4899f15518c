// File helpers: whole-file reads, the atomic write every JSON file goes through and the few
// named siblings every other file write of the program uses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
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

 private:
  friend std::expected<void, std::string> publish(ToolOutputFile& file, const std::filesystem::path& target);
  ToolOutputFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
  bool published_ = false;
};

// Puts what the tool wrote in place as `target` with one rename. Something renamed over the
// file's name meanwhile is removed, never moved into place: the bytes of ours go into a new
// sibling of our own first. Error: "{path} was replaced while it was written", or the operating
// system's text.
std::expected<void, std::string> publish(ToolOutputFile& file, const std::filesystem::path& target);

// For a tool that names its own outputs (a numbered series, a name from a template): a new
// folder "<parent>/<prefix>XXXXXX" made with mkdtemp (mode 0700), so nothing can be planted at
// the names the tool picks, and held open. `parent` is a folder made with make_real_folder. The
// caller removes the folder (remove_quietly) once done with it.
class ToolOutputFolder {
 public:
  static std::expected<ToolOutputFolder, std::string> create(const std::filesystem::path& parent,
                                                             std::string_view prefix);
  ToolOutputFolder(ToolOutputFolder&& other) noexcept;
  ToolOutputFolder& operator=(ToolOutputFolder&& other) noexcept;
  ToolOutputFolder(const ToolOutputFolder&) = delete;
  ToolOutputFolder& operator=(const ToolOutputFolder&) = delete;
  ~ToolOutputFolder();

  int fd() const { return fd_; }
  // The absolute name it was made with.
  const std::filesystem::path& path() const { return path_; }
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

 private:
  ToolOutputFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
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
