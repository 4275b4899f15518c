#include "core/util/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, NeverWritesThroughWhatSitsAtTheTemporaryName) {
  kb::test::TempDir dir;
  const fs::path outside = dir / "outside.txt";
  kb::test::write_file(outside, "keep");
  fs::create_directory(dir / "data");
  const fs::path target = dir / "data" / "clips.json";

  // A planted symlink at a fixed temporary name is replaced, not followed.
  fs::create_symlink(outside, dir / "data" / "clips.json.tmp");
  ASSERT_TRUE(kb::files::write_atomic_via(target, dir / "data" / "clips.json.tmp", "new"));
  EXPECT_EQ(kb::test::read_file(outside), "keep");
  EXPECT_EQ(kb::test::read_file(target), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data" / "clips.json.tmp")));

  // The unique temporary leaves nothing behind and ignores the old fixed name.
  fs::create_symlink(outside, dir / "data" / "clips.json.tmp");
  ASSERT_TRUE(kb::files::write_atomic(target, "newer"));
  EXPECT_EQ(kb::test::read_file(outside), "keep");
  EXPECT_EQ(kb::test::read_file(target), "newer");
  fs::remove(dir / "data" / "clips.json.tmp");
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir / "data")) entries += e.path().filename() != "clips.json";
  EXPECT_EQ(entries, 0u);
}

}  // namespace

namespace {

// Links planted at each name the program creates inside the data folder: nothing outside
// changes. A planted folder link is refused; a planted file link is replaced by our own file.
TEST(DataFolderWrites, PlantedLinksAreNeverFollowed) {
  struct Case {
    const char* what;
    std::vector<std::string> links;  // relative names made links to the outside
    std::string folder;              // the folder made real
    std::string file;                // the file created in it, if any
    const char* error;               // null: succeeds
  };
  const Case cases[] = {
      {"the folder", {"projects"}, "projects/p1/exports", "", "is not a folder of its own"},
      {"a middle folder", {"projects/p1"}, "projects/p1/exports", "", "is not a folder of its own"},
      {"the last folder", {"projects/p1/exports"}, "projects/p1/exports", "", "is not a folder of its own"},
      {"the file's folder", {"models"}, "models", "models/ggml-base.en.bin.part", "is not a folder of its own"},
      {"the file", {"models/ggml-base.en.bin.part"}, "models", "models/ggml-base.en.bin.part", nullptr},
      {"a dangling file link", {"tools/yt-dlp.partial"}, "tools", "tools/yt-dlp.partial", nullptr},
  };
  for (const auto& c : cases) {
    kb::test::TempDir dir;
    const fs::path root = dir / "data";
    const fs::path outside = dir / "outside";
    fs::create_directories(root);
    fs::create_directories(outside / "folder");
    kb::test::write_file(outside / "victim", "keep me");
    for (const auto& link : c.links) {
      fs::create_directories((root / link).parent_path());
      bool dangling = std::string_view(c.what).starts_with("a dangling");
      bool is_file = link == c.file;
      fs::create_symlink(dangling ? outside / "new" : is_file ? outside / "victim" : outside / "folder", root / link);
    }
    std::string error;
    if (c.file.empty()) {
      auto made = kb::files::make_real_folder(root, root / c.folder);
      if (!made) {
        error = made.error();
      } else {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / c.folder))) << c.what;
      }
    } else {
      auto opened = kb::files::create_file(root, root / c.file);
      if (!opened) {
        error = opened.error();
      } else {
        EXPECT_EQ(::write(*opened, "ours", 4), 4);
        ::close(*opened);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / c.file))) << c.what;
        EXPECT_EQ(kb::test::read_file(root / c.file), "ours");
      }
    }
    if (c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    } else {
      EXPECT_EQ(error, "") << c.what;
    }
    EXPECT_EQ(kb::test::read_file(outside / "victim"), "keep me") << c.what;
    EXPECT_TRUE(fs::is_empty(outside / "folder")) << c.what;
    EXPECT_FALSE(fs::exists(outside / "new")) << c.what;
  }
  // The data folder itself may be a link the user made, and a path outside it is refused.
  kb::test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "data");
  EXPECT_TRUE(kb::files::make_real_folder(dir / "data", dir / "data" / "fonts"));
  EXPECT_TRUE(fs::is_directory(dir / "real" / "fonts"));
  EXPECT_TRUE(kb::files::make_real_folder(dir / "data", dir / "real" / "fonts"));
  auto outside = kb::files::make_real_folder(dir / "data", dir / "elsewhere");
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().find("is not inside"), std::string::npos) << outside.error();
}

}  // namespace

namespace {

// The one step that puts a finished file in place: a link at the target is replaced, never
// followed; only a regular file of its own is moved; whatever fails, the partial file is gone.
TEST(Publish, MovesOnlyItsOwnFileAndNeverLeavesThePartialBehind) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& partial, const fs::path& target, const fs::path& victim)> plant;
    const char* error;  // part of the text; null: published
  };
  auto ours = [](const fs::path& partial) { kb::test::write_file(partial, "ours"); };
  const Case cases[] = {
      {"nothing at the target", [&](const fs::path& p, const fs::path&, const fs::path&) { ours(p); }, nullptr},
      {"an earlier file at the target",
       [&](const fs::path& p, const fs::path& t, const fs::path&) {
         ours(p);
         kb::test::write_file(t, "earlier");
       },
       nullptr},
      {"a link at the target",
       [&](const fs::path& p, const fs::path& t, const fs::path& victim) {
         ours(p);
         fs::create_symlink(victim, t);
       },
       nullptr},
      {"a link at the partial",
       [](const fs::path& p, const fs::path&, const fs::path& victim) { fs::create_symlink(victim, p); },
       "is not a regular file"},
      {"a folder at the target",
       [&](const fs::path& p, const fs::path& t, const fs::path&) {
         ours(p);
         fs::create_directory(t);
         kb::test::write_file(t / "inside", "x");
       },
       "(os error"},
      {"no partial", [](const fs::path&, const fs::path&, const fs::path&) {}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    kb::test::TempDir dir;
    const fs::path partial = dir / ".clip.mp4.1-0.partial.mp4";
    const fs::path target = dir / "clip.mp4";
    const fs::path victim = dir / "victim";
    kb::test::write_file(victim, "keep me");
    c.plant(partial, target, victim);
    const bool target_was_folder = fs::is_directory(fs::symlink_status(target));
    auto published = kb::files::publish(partial, target);
    if (c.error) {
      ASSERT_FALSE(published) << c.what;
      EXPECT_NE(published.error().find(c.error), std::string::npos) << c.what << ": " << published.error();
      EXPECT_EQ(fs::is_directory(fs::symlink_status(target)), target_was_folder) << c.what;
    } else {
      ASSERT_TRUE(published) << c.what << ": " << published.error();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << c.what;
      EXPECT_EQ(kb::test::read_file(target), "ours") << c.what;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial))) << c.what;
    EXPECT_EQ(kb::test::read_file(victim), "keep me") << c.what;
  }
}

}  // namespace
