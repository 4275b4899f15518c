#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/util/files.hpp"
#include "core/util/text.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::files::Folder;

constexpr const char* kNotOwn = "is not a folder of its own (a link or a file is in its place)";

// Every test runs once through openat2 and once through the walk taken where it is refused.
class FolderTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { kb::files::testing::refuse_openat2(GetParam()); }
  void TearDown() override {
    kb::files::testing::refuse_openat2(false);
    kb::files::testing::refuse_tmpfile(false);
  }

  // A data folder with "projects/p1/exports" and an outside folder holding one file.
  kb::test::TempDir dir;
  fs::path data = dir / "data";
  fs::path outside = dir / "outside";
  Folder root() {
    fs::create_directories(data / "projects" / "p1" / "exports");
    fs::create_directories(outside);
    kb::test::write_file(outside / "keep.txt", "keep");
    auto opened = Folder::open(data);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }
  std::vector<std::string> outside_names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(outside)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Renames the folder away and puts a link to the outside folder in its place.
  void swap_for_link(const fs::path& folder) {
    fs::rename(folder, fs::path(folder.string() + ".old"));
    fs::create_symlink(outside, folder);
  }
};

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, FolderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// A link planted at any depth is refused as a folder and never written, read or listed through.
TEST_P(FolderTest, PlantedLinksAtEveryDepthAreNeverFollowed) {
  struct Case {
    const char* what;
    const char* link;    // made a link to the outside folder
    const char* folder;  // opened with sub
    bool create;
  };
  const Case cases[] = {
      {"the folder itself", "projects/p1/exports", "projects/p1/exports", false},
      {"the folder itself, created", "projects/p1/exports", "projects/p1/exports", true},
      {"a middle folder", "projects/p1", "projects/p1/exports", false},
      {"a middle folder, created", "projects/p1", "projects/p1/exports/new", true},
      {"the top folder", "projects", "projects/p1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    fs::remove_all(outside);
    Folder top = root();
    fs::remove_all(data / c.link);
    fs::create_symlink(outside, data / c.link);
    auto sub = top.sub(c.folder, c.create);
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error(), kb::text::path_text(data / c.folder) + " " + kNotOwn);
    // The file operations that walk down refuse the same way.
    const std::string file = std::string(c.folder) + "/c1.json";
    EXPECT_FALSE(top.write_atomic(file, "x"));
    EXPECT_FALSE(top.create_file(file));
    EXPECT_FALSE(top.read(std::string(c.link) + "/keep.txt"));
    EXPECT_EQ(outside_names(), std::vector<std::string>{"keep.txt"});
  }

  // A link at the final file name: written over (the link goes, its target stays), never read.
  fs::remove_all(data);
  fs::remove_all(outside);
  Folder top = root();
  fs::create_symlink(outside / "keep.txt", data / "projects/p1/clips.json");
  auto read = top.read("projects/p1/clips.json");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("is not a file of our own"), std::string::npos) << read.error();
  ASSERT_TRUE(top.write_atomic("projects/p1/clips.json", "new"));
  EXPECT_EQ(kb::test::read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(top.read("projects/p1/clips.json").value_or(""), "new");
  fs::remove(data / "projects/p1/clips.json");
  fs::create_symlink(outside / "keep.txt", data / "projects/p1/clips.json");
  auto fd = top.create_file("projects/p1/clips.json");
  ASSERT_TRUE(fd) << fd.error();
  ASSERT_TRUE(kb::files::write_all(*fd, "mine"));
  ::close(*fd);
  EXPECT_EQ(kb::test::read_file(outside / "keep.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(data / "projects/p1/clips.json"));
  // A file where a folder is expected is refused with the same text.
  auto file_as_folder = top.sub("projects/p1/clips.json");
  ASSERT_FALSE(file_as_folder);
  EXPECT_NE(file_as_folder.error().find(kNotOwn), std::string::npos);
  EXPECT_EQ(outside_names(), std::vector<std::string>{"keep.txt"});
}

TEST_P(FolderTest, NamesThatLeaveTheFolderAreRefused) {
  Folder top = root();
  for (const char* name :
       {"..", "../outside", "/tmp", "projects/../..", "projects//p1", "projects/", "", ".", "projects/./p1"}) {
    SCOPED_TRACE(name);
    auto sub = top.sub(name, true);
    ASSERT_FALSE(sub);
    EXPECT_NE(sub.error().find("is not a name inside"), std::string::npos) << sub.error();
    EXPECT_FALSE(top.write_atomic(name, "x"));
    EXPECT_FALSE(top.remove_tree(name));
  }
  EXPECT_EQ(outside_names(), std::vector<std::string>{"keep.txt"});
}

// The handle keeps working in the folder it opened when that folder's name is swapped for a link.
TEST_P(FolderTest, AHandleKeepsWritingIntoTheFolderItOpened) {
  Folder top = root();
  auto exports = top.sub("projects/p1/exports");
  ASSERT_TRUE(exports) << exports.error();
  swap_for_link(data / "projects/p1/exports");

  ASSERT_TRUE(exports->write_atomic("c1.json", "one"));
  auto fd = exports->create_file("c2.mp4");
  ASSERT_TRUE(fd);
  ::close(*fd);
  ASSERT_TRUE(exports->publish("c2.mp4", "c3.mp4"));
  auto names = exports->names().value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"c1.json", "c3.mp4"}));
  EXPECT_EQ(kb::test::read_file(data / "projects/p1/exports.old/c1.json"), "one");
  EXPECT_EQ(outside_names(), std::vector<std::string>{"keep.txt"});
  // Opening it again by name now meets the link.
  EXPECT_FALSE(top.sub("projects/p1/exports"));
}

// A tool output whose folder is swapped for a link and whose name is replaced meanwhile: the
// copy is made in the held folder, with O_TMPFILE and with the named temporary where it is refused.
TEST_P(FolderTest, PublishCopiesIntoTheHeldFolderAfterASwap) {
  for (bool refuse_tmpfile : {false, true}) {
    SCOPED_TRACE(refuse_tmpfile ? "named temporary" : "O_TMPFILE");
    fs::remove_all(data);
    fs::remove_all(outside);
    kb::files::testing::refuse_tmpfile(refuse_tmpfile);
    Folder top = root();
    auto exports = top.sub("projects/p1/exports");
    ASSERT_TRUE(exports);
    auto partial = kb::files::ToolOutputFile::create(*exports, ".c1.partial.mp4");
    ASSERT_TRUE(partial) << partial.error();
    ASSERT_TRUE(kb::files::write_all(partial->fd(), "clip bytes"));
    const fs::path real = data / "projects/p1/exports.old";
    swap_for_link(data / "projects/p1/exports");
    // Someone else's file renamed over the partial's name is never moved into place.
    kb::test::write_file(real / "planted", "planted");
    fs::rename(real / "planted", real / ".c1.partial.mp4");

    auto published = partial->publish("c1.mp4");
    ASSERT_TRUE(published) << published.error();
    EXPECT_EQ(kb::test::read_file(real / "c1.mp4"), "clip bytes");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(real)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"c1.mp4"});
    EXPECT_EQ(outside_names(), std::vector<std::string>{"keep.txt"});
  }
}

// Two runs of one name both publish through the named temporary where O_TMPFILE is refused (a
// share mounted over NFS or CIFS): each finds its partial's name taken by the other's.
TEST_P(FolderTest, TwoPublishesOfOneNameBothSucceedWithoutTmpfile) {
  kb::files::testing::refuse_tmpfile(true);
  Folder top = root();
  auto project = top.sub("projects/p1");
  ASSERT_TRUE(project);
  auto first = kb::files::ToolOutputFile::create(*project, "preview.partial.mp4");
  ASSERT_TRUE(first);
  ASSERT_TRUE(kb::files::write_all(first->fd(), "first"));
  auto second = kb::files::ToolOutputFile::create(*project, "preview.partial.mp4");
  ASSERT_TRUE(second);
  ASSERT_TRUE(kb::files::write_all(second->fd(), "second"));

  auto a = first->publish("preview.mp4");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(kb::test::read_file(data / "projects/p1/preview.mp4"), "first");
  auto b = second->publish("preview.mp4");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(kb::test::read_file(data / "projects/p1/preview.mp4"), "second");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(data / "projects/p1")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"exports", "preview.mp4"}));
}

// A tree removed through descriptors removes a link inside it, never what it leads to.
TEST_P(FolderTest, RemoveTreeNeverCrossesALink) {
  Folder top = root();
  fs::create_directories(data / "projects/p1/reframe/deep");
  kb::test::write_file(data / "projects/p1/reframe/deep/a.json", "a");
  kb::test::write_file(data / "projects/p1/clips.json", "c");
  fs::create_symlink(outside, data / "projects/p1/reframe/deep/to-outside");
  fs::create_symlink(outside, data / "projects/p1/exports/to-outside");
  fs::create_symlink(outside / "keep.txt", data / "projects/p1/file-link");

  ASSERT_TRUE(top.remove("projects/p1/file-link"));
  EXPECT_EQ(kb::test::read_file(outside / "keep.txt"), "keep");
  auto removed = top.remove_tree("projects/p1");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "projects/p1")));
  EXPECT_TRUE(fs::is_directory(data / "projects"));
  EXPECT_EQ(outside_names(), std::vector<std::string>{"keep.txt"});
  // Nothing there is fine; a link at the name itself goes, its target stays.
  EXPECT_TRUE(top.remove_tree("projects/p1"));
  fs::create_symlink(outside, data / "projects/p2");
  EXPECT_TRUE(top.remove_tree("projects/p2"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "projects/p2")));
  EXPECT_EQ(outside_names(), std::vector<std::string>{"keep.txt"});
}

TEST_P(FolderTest, RenameStatAndHandingAFolderToAChild) {
  Folder top = root();
  auto p1 = top.sub("projects/p1");
  auto fonts = top.sub("fonts", true, 0700);
  ASSERT_TRUE(p1 && fonts);
  EXPECT_EQ(fs::status(data / "fonts").permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(p1->write_atomic("a.ttf", "font"));
  ASSERT_TRUE(p1->rename("a.ttf", *fonts, "b.ttf"));
  EXPECT_EQ(fonts->read("b.ttf").value_or(""), "font");
  EXPECT_FALSE(p1->exists("a.ttf"));
  auto info = fonts->stat("b.ttf");
  ASSERT_TRUE(info);
  EXPECT_TRUE(S_ISREG(info->st_mode));
  fs::create_symlink(outside, data / "fonts/link");
  EXPECT_TRUE(S_ISLNK(fonts->stat("link")->st_mode));
  // The descriptor path reaches the very folder whatever its name becomes.
  fs::rename(data / "fonts", data / "fonts.moved");
  EXPECT_TRUE(fs::exists(fs::path(fonts->tool_path()) / "b.ttf"));
  EXPECT_EQ(fonts->path_of("b.ttf"), data / "fonts" / "b.ttf");
}

}  // namespace
