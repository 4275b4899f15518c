// The program's one archive unpacker (libarchive underneath) and its one set of path rules. Only
// regular files and folders are taken; an entry that is absolute, has a "..", "." or empty part,
// lies outside the required top folder, is a link of either kind or a special file refuses the
// whole archive. Entries are written below the destination's real path with libarchive's guards
// against ".." and links on the way; files with any execute bit become 0755, other files 0644,
// folders 0755, and owners, ACLs, extended attributes and file flags are never restored.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kb {

enum class ArchiveFormat { zip, tar_gz };

struct UnpackOptions {
  std::filesystem::path archive;
  // An existing folder. On failure it may hold a part of the archive: the caller removes it.
  std::filesystem::path destination;
  ArchiveFormat format = ArchiveFormat::tar_gz;
  // When set, every entry must lie in this one top folder, whose contents land in `destination`.
  std::string top_folder;
  // The most the files' contents may add up to.
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

struct UnpackError {
  enum class Kind {
    archive,             // unreadable or unwritable: libarchive's text
    unsafe_name,         // absolute, "..", "." or an empty part, or outside the top folder
    not_file_or_folder,  // a link, a hard link or a special file
    too_large,           // past `max_bytes`
  };
  Kind kind = Kind::archive;
  std::string entry;  // the entry's path below the top folder, when one entry is at fault
  // "absolute path `{name}` in the archive", "`{name}` lies outside the archive's top folder",
  // "unsafe path `{name}` in the archive", "`{name}` is neither a file nor a folder", "the
  // archive's top folder is a file", "the archive unpacks to more than the size limit", "the
  // disk is full", "could not write `{name}`: {os error}", or libarchive's text for an archive
  // it can't read. Names are cut to 200 characters; the destination's path is never shown.
  std::string text;
};

std::expected<void, UnpackError> unpack(const UnpackOptions& options);

}  // namespace kb
