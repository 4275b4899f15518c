// The web view's folders at start-up: the earlier folder moved in once, by name, and a link at
// "webview" or at the earlier folder never followed.
#include "desktop/web_data.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::test::TempDir;

TEST(WebData, TheEarlierFolderMovesInOnceAndNoLinkIsFollowed) {
  struct Case {
    const char* what;
    bool webview_link;  // "webview" is a link to the user's folder
    bool earlier_link;  // the earlier folder is a link to the user's folder
    const char* error;  // null: ok
    bool moved;         // the earlier folder's file is in "webview" afterwards
  };
  const Case cases[] = {
      {"a first start", false, false, nullptr, true},
      {"a link at webview", true, false, "webview is not a folder of its own (a link or a file is in its place)",
       false},
      {"an earlier folder that is a link", false, true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const fs::path data = home / "data";
    const fs::path mine = home / "mine";
    const fs::path earlier = home / "earlier";
    fs::create_directories(mine);
    kb::test::write_file(mine / "keep.txt", "keep");
    fs::create_directories(data);
    if (c.earlier_link) {
      fs::create_symlink(mine, earlier);
    } else {
      fs::create_directories(earlier);
      kb::test::write_file(earlier / "localstorage", "choices");
    }
    if (c.webview_link) fs::create_symlink(mine, data / "webview");
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1), 0);

    auto folders = kb::prepare_web_data(data, earlier);
    ::unsetenv("XDG_CACHE_HOME");
    if (c.error) {
      ASSERT_FALSE(folders);
      EXPECT_NE(folders.error().find(c.error), std::string::npos) << folders.error();
    } else {
      ASSERT_TRUE(folders) << folders.error();
      EXPECT_EQ(folders->data, data / "webview");
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(data / "webview")));
      EXPECT_EQ(fs::exists(data / "webview" / "localstorage"), c.moved);
    }
    // The user's folder holds what it held, and a link stays where it was.
    EXPECT_EQ(kb::test::read_file(mine / "keep.txt"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(mine), fs::directory_iterator()), 1);
    if (c.earlier_link) {
      EXPECT_TRUE(fs::is_symlink(earlier));
    }
  }
}

}  // namespace
