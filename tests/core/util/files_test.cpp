#include "core/util/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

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
