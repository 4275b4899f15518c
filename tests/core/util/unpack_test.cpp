// The one unpacker's path rules, for both archive forms it reads: a hostile entry refuses the
// whole archive and nothing lands outside the destination.
#include "core/util/unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using Kind = kb::UnpackError::Kind;

// One archive member as make_archive hands it to the script: always three strings, read back there
// in steps of three. A string with no use, such as a folder's data, is passed empty, because
// leaving it out would shift all later entries.
struct Entry {
  std::string name;
  std::string kind;  // file, exec, dir, symlink, hardlink, fifo
  std::string data;  // the contents, or a link's target
};

// An archive written by Python's tarfile (gzip) or zipfile with exactly these entries.
fs::path make_archive(const fs::path& dir, kb::ArchiveFormat format, const std::vector<Entry>& entries) {
  // In tar form exec and dir entries get mode 0755 and the rest 0640, so the 0644 expected further
  // down for data.txt shows that the unpacker sets modes itself instead of copying them. Zip keeps
  // the Unix mode in the upper 16 bits of external_attr, hence the shift. The zip map has no
  // hardlink or fifo, so such an entry in a zip case would end the script with a KeyError.
  const char* script = R"(
import io, sys, tarfile, zipfile
out, form, rest = sys.argv[1], sys.argv[2], sys.argv[3:]
entries = list(zip(rest[::3], rest[1::3], rest[2::3]))
if form == "tar":
    with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, data in entries:
            info = tarfile.TarInfo(name)
            info.mode = 0o755 if kind in ("exec", "dir") else 0o640
            body = None
            if kind in ("file", "exec"):
                body = data.encode()
                info.size = len(body)
                body = io.BytesIO(body)
            else:
                info.type = {"dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
                             "fifo": tarfile.FIFOTYPE}[kind]
                info.linkname = data
            tar.addfile(info, body)
else:
    with zipfile.ZipFile(out, "w") as z:
        for name, kind, data in entries:
            info = zipfile.ZipInfo(name)
            info.external_attr = {"file": 0o100640, "exec": 0o100755, "dir": 0o040755, "symlink": 0o120777}[kind] << 16
            z.writestr(info, data)
)";
  // The name depends on the format alone, so a second archive of the same form in one folder
  // overwrites the first.
  fs::path out = dir / (format == kb::ArchiveFormat::zip ? "made.zip" : "made.tar.gz");
  // With -c Python sets sys.argv[0] to "-c" itself, so the output path arrives as sys.argv[1].
  std::vector<std::string> argv{"python3", "-c", script, out.string(),
                                format == kb::ArchiveFormat::zip ? "zip" : "tar"};
  for (const auto& e : entries) {
    argv.push_back(e.name);
    argv.push_back(e.kind);
    argv.push_back(e.data);
  }
  // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed
  // script the path is still returned, and the python error is then the first failure to look at.
  auto ran = kb::test::run(argv);
  EXPECT_EQ(ran.status, 0) << ran.err;
  return out;
}

// The permission bits of the path itself, including setuid, setgid and sticky; lstat does not
// follow a link. For a missing path st stays zeroed and the result is 0, which equals none of the
// modes expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Unpack, OnePathTableForEveryArchive) {
  using kb::ArchiveFormat;
  kb::test::TempDir dir;
  const std::string outside = (dir / "outside").string();
  // A row gives the archive and the answer expected for it. The entry at fault is named without
  // the top folder, so "top/lib" is reported as "lib"; it is empty where the error names no entry.
  struct Case {
    const char* name;
    ArchiveFormat format;
    std::string top;
    std::vector<Entry> entries;
    std::optional<Kind> kind;  // none: unpacked
    std::string entry;         // the entry named at fault
  };
  // The two ordinary entries shared by the tar rows. The folder comes first, so in a refused row a
  // valid entry has already been read before the bad one.
  const Entry top{"top/", "dir", ""};
  const Entry data{"top/data.txt", "file", "data"};
  const std::vector<Case> cases = {
      {"a normal tree",
       ArchiveFormat::tar_gz,
       "top",
       {top, {"top/bin/tool", "exec", "#!/bin/sh\n"}, data, {"top/sub/", "dir", ""}},
       std::nullopt,
       ""},
      {"a normal zip",
       ArchiveFormat::zip,
       "",
       {{"deno", "exec", "program"}, {"docs/readme", "file", "x"}},
       std::nullopt,
       ""},
      {"an absolute name",
       ArchiveFormat::tar_gz,
       "top",
       {top, {outside + "/escaped", "file", "x"}},
       Kind::unsafe_name,
       ""},
      {"an absolute zip name", ArchiveFormat::zip, "", {{outside + "/escaped", "file", "x"}}, Kind::unsafe_name, ""},
      {"a .. climbing out",
       ArchiveFormat::tar_gz,
       "top",
       {top, {"top/../../escaped", "file", "x"}},
       Kind::unsafe_name,
       ""},
      {"a .. in a zip", ArchiveFormat::zip, "", {{"../escaped", "file", "x"}}, Kind::unsafe_name, ""},
      {"a . part", ArchiveFormat::tar_gz, "top", {top, {"top/./data.txt", "file", "x"}}, Kind::unsafe_name, ""},
      {"outside the top folder", ArchiveFormat::tar_gz, "top", {top, {"topper/x", "file", "x"}}, Kind::unsafe_name, ""},
      {"the top folder as a file", ArchiveFormat::tar_gz, "top", {{"top", "file", "x"}}, Kind::unsafe_name, ""},
      {"a link out of the folder, then through it",
       ArchiveFormat::tar_gz,
       "top",
       {top, {"top/lib", "symlink", outside}, {"top/lib/escaped", "file", "x"}},
       Kind::not_file_or_folder,
       "lib"},
      {"a zip link out of the folder",
       ArchiveFormat::zip,
       "",
       {{"deno", "symlink", "/etc/passwd"}},
       Kind::not_file_or_folder,
       "deno"},
      {"a link that stays inside",
       ArchiveFormat::tar_gz,
       "top",
       {top, data, {"top/again", "symlink", "data.txt"}},
       Kind::not_file_or_folder,
       "again"},
      {"a hard link",
       ArchiveFormat::tar_gz,
       "top",
       {top, data, {"top/hard", "hardlink", "top/data.txt"}},
       Kind::not_file_or_folder,
       "hard"},
      {"a special file",
       ArchiveFormat::tar_gz,
       "top",
       {top, {"top/fifo", "fifo", ""}},
       Kind::not_file_or_folder,
       "fifo"},
      {"past the size limit",
       ArchiveFormat::tar_gz,
       "top",
       {top, {"top/big", "file", std::string(2000, 'b')}},
       Kind::too_large,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder must exist before unpacking: the absolute names and the link rows aim into it,
    // and a write there has to be able to succeed for the emptiness check to mean something.
    fs::create_directory(dir / "outside");
    fs::path work = dir / "work";
    fs::create_directory(work);
    fs::create_directory(work / "into");
    // The archive lies in work, beside the destination and not in it, so it cannot mix with what
    // is unpacked. The limit of 1000 bytes is far above the small rows and below the 2000 bytes of
    // "top/big".
    auto unpacked = kb::unpack({.archive = make_archive(work, c.format, c.entries),
                                .destination = work / "into",
                                .format = c.format,
                                .top_folder = c.top,
                                .max_bytes = 1000});
    if (!c.kind) {
      ASSERT_TRUE(unpacked) << unpacked.error().text;
    } else {
      // ASSERT, since the next lines read error(), which is there only when unpacking failed.
      ASSERT_FALSE(unpacked);
      EXPECT_EQ(unpacked.error().kind, *c.kind) << unpacked.error().text;
      EXPECT_EQ(unpacked.error().entry, c.entry);
    }
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    // Two places are checked because a climbing name lands differently depending on whether the
    // top folder is stripped first. "top/../../escaped" under work/into leads to work/escaped as
    // written, but to this path once "top/" is gone. "../escaped" leads to work/escaped.
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists(work / "escaped"));
    if (!c.kind && c.format == ArchiveFormat::tar_gz) {
      // "top/bin/tool" arrives as "bin/tool": the top folder is stripped. No entry names bin, so
      // the unpacker has to create that parent itself.
      EXPECT_EQ(kb::test::read_file(work / "into" / "bin" / "tool"), "#!/bin/sh\n");
      EXPECT_EQ(mode_of(work / "into" / "bin" / "tool"), 0755u);
      EXPECT_EQ(mode_of(work / "into" / "data.txt"), 0644u);
      EXPECT_EQ(mode_of(work / "into" / "sub"), 0755u);
      EXPECT_FALSE(fs::exists(work / "into" / "top"));
    } else if (!c.kind) {
      // With an empty top folder the names are kept whole, and docs is again a parent without an
      // entry of its own.
      EXPECT_EQ(kb::test::read_file(work / "into" / "deno"), "program");
      EXPECT_EQ(mode_of(work / "into" / "deno"), 0755u);
      EXPECT_EQ(kb::test::read_file(work / "into" / "docs" / "readme"), "x");
    }
    // Both folders go, so that nothing from this row can satisfy or fail the checks of the next.
    fs::remove_all(work);
    fs::remove_all(dir / "outside");
  }
}

// The destination is taken by its real path: a link on the way to it is resolved first, so
// libarchive's guard against links sees none of its own making.
TEST(Unpack, ADestinationReachedThroughALinkUnpacksIntoItsRealFolder) {
  kb::test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  auto archive = make_archive(dir.path(), kb::ArchiveFormat::zip, {{"a/b", "file", "x"}});
  auto unpacked = kb::unpack({.archive = archive, .destination = dir / "linked", .format = kb::ArchiveFormat::zip});
  ASSERT_TRUE(unpacked) << unpacked.error().text;
  // Read through the real folder and not the link, which shows where the file truly lies.
  EXPECT_EQ(kb::test::read_file(dir / "real" / "a" / "b"), "x");
}

}  // namespace
