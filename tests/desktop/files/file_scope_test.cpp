#include <gtest/gtest.h>
#include <httplib.h>

#include <cctype>
#include <string>

#include "desktop/files/file_scope.hpp"
#include "desktop/files/media_server.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::RangeOutcome;
using kb::ScopeRefusal;
using kb::test::write_file;

// A file's address path as the page escapes it: every byte but letters, digits, "/-_.~".
std::string url_path(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path.native()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A data folder with a project, a font, a settings file beside them and a file outside.
struct ScopeFixture {
  kb::test::TempDir dir;
  fs::path data = dir / "data";
  kb::FileScope scope;

  ScopeFixture() {
    fs::create_directories(data / "projects" / "p1");
    fs::create_directories(data / "fonts");
    fs::create_directories(data / "projects-old");
    write_file(data / "projects" / "p1" / "clip.mp4", "0123456789");
    write_file(data / "fonts" / "Inter.ttf", "font");
    write_file(data / "library.db", "db");
    write_file(data / "projects-old" / "x.mp4", "old");
    write_file(dir / "picked.mp4", "picked");
    write_file(dir / "other.mp4", "other");
    fs::create_symlink(dir / "other.mp4", data / "projects" / "p1" / "out.mp4");
    fs::create_symlink(data / "projects" / "p1" / "clip.mp4", data / "fonts" / "in.mp4");
    scope.add_root(data / "projects");
    scope.add_root(data / "fonts");
    EXPECT_TRUE(scope.allow_file(dir / "picked.mp4"));
  }
};

TEST(FileScope, ServesOnlyFilesBelowTheRootsAndPickedFiles) {
  ScopeFixture f;
  const fs::path& d = f.data;
  struct Case {
    fs::path path;
    std::optional<ScopeRefusal> refusal;
  };
  const Case cases[] = {
      {d / "projects/p1/clip.mp4", std::nullopt},
      {d / "fonts/Inter.ttf", std::nullopt},
      {d / "fonts/in.mp4", std::nullopt},  // a link that stays inside
      {f.dir / "picked.mp4", std::nullopt},
      {d / "library.db", ScopeRefusal::outside},
      {d / "projects-old/x.mp4", ScopeRefusal::outside},   // a name prefix is not a folder
      {d / "projects/p1/out.mp4", ScopeRefusal::outside},  // a link out of the root
      {d / "projects/p1/../../library.db", ScopeRefusal::outside},
      {f.dir / "other.mp4", ScopeRefusal::outside},
      {d / "projects", ScopeRefusal::outside},  // the root itself
      {d / "projects/p1", ScopeRefusal::folder},
      {d / "projects/p1/missing.mp4", ScopeRefusal::missing},
      {d / "missing.db", ScopeRefusal::outside},  // outside: existence is not told
      {"projects/p1/clip.mp4", ScopeRefusal::outside},
  };
  for (const auto& c : cases) {
    auto r = f.scope.check(c.path);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), *c.refusal) << c.path;
    } else {
      EXPECT_TRUE(r) << c.path;
    }
  }
  // A file that cannot be resolved is reported in words, not silently left out.
  EXPECT_EQ(f.scope.allow_file(f.dir / "gone.mp4").error(), "The source video is missing. Was it moved or deleted?");
  EXPECT_EQ(f.scope.check(f.dir / "gone.mp4").error(), ScopeRefusal::outside);
}

// What is served is opened through the layer below the roots: a link is refused even where it
// stays inside, and the bytes come from the file that was let through.
TEST(FileScope, OpenNeverFollowsALinkBelowTheDataFolder) {
  ScopeFixture f;
  const fs::path& d = f.data;
  struct Case {
    fs::path path;
    std::optional<ScopeRefusal> refusal;
    std::string bytes;
  };
  const Case cases[] = {
      {d / "projects/p1/clip.mp4", std::nullopt, "0123456789"},
      {d / "projects/p1/../p1/clip.mp4", std::nullopt, "0123456789"},
      {f.dir / "picked.mp4", std::nullopt, "picked"},
      {d / "fonts/in.mp4", ScopeRefusal::outside, ""},  // a link, even one that stays inside
      {d / "projects/p1/out.mp4", ScopeRefusal::outside, ""},
      {d / "library.db", ScopeRefusal::outside, ""},
      {d / "projects-old/x.mp4", ScopeRefusal::outside, ""},
      {d / "projects/p1/../../library.db", ScopeRefusal::outside, ""},
      {d / "projects", ScopeRefusal::outside, ""},
      {d / "projects/p1", ScopeRefusal::folder, ""},
      {d / "projects/p1/missing.mp4", ScopeRefusal::missing, ""},
      {"projects/p1/clip.mp4", ScopeRefusal::outside, ""},
  };
  for (const auto& c : cases) {
    auto r = f.scope.open(c.path);
    if (c.refusal) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), *c.refusal) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->size(), c.bytes.size()) << c.path;
      EXPECT_EQ(r->read_at(0, 64).value_or("?"), c.bytes) << c.path;
    }
  }
  // A root that is a link leads nowhere.
  fs::rename(d / "fonts", f.dir / "fonts-elsewhere");
  fs::create_symlink(f.dir / "fonts-elsewhere", d / "fonts");
  EXPECT_EQ(f.scope.open(d / "fonts/Inter.ttf").error(), ScopeRefusal::outside);
  // The file opened is the one served, whatever is renamed over its name meanwhile.
  auto held = f.scope.open(d / "projects/p1/clip.mp4");
  ASSERT_TRUE(held);
  fs::rename(f.dir / "other.mp4", d / "projects/p1/clip.mp4");
  EXPECT_EQ(held->read_at(2, 3).value_or("?"), "234");
}

TEST(FileScope, UrlPathsAreDecodedOnceAndMustBeAbsolute) {
  EXPECT_EQ(kb::path_from_url_path("/a%20b/c%2Fd"), fs::path("/a b/c/d"));
  EXPECT_EQ(kb::path_from_url_path("/p/..%2f..%2flibrary.db"), fs::path("/p/../../library.db"));
  EXPECT_EQ(kb::path_from_url_path("/x/%252e"), fs::path("/x/%2e"));
  EXPECT_EQ(kb::path_from_url_path("/x%00.mp4"), std::nullopt);
  EXPECT_EQ(kb::path_from_url_path("/x%zz"), std::nullopt);
  EXPECT_EQ(kb::path_from_url_path("/x%4"), std::nullopt);
  EXPECT_EQ(kb::path_from_url_path("relative"), std::nullopt);
  EXPECT_EQ(kb::path_from_url_path("/a%20b/%C3%A9%23%3F.mp4"), fs::path("/a b/é#?.mp4"));
}

TEST(FileScope, RangeHeaders) {
  struct Case {
    const char* header;
    RangeOutcome outcome;
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {"", RangeOutcome::whole, 0, 0},
      {"bytes=2-5", RangeOutcome::partial, 2, 5},
      {"bytes=4-", RangeOutcome::partial, 4, 9},
      {"bytes=-3", RangeOutcome::partial, 7, 9},
      {"bytes=-30", RangeOutcome::partial, 0, 9},
      {"bytes=5-100", RangeOutcome::partial, 5, 9},
      {"bytes=10-", RangeOutcome::unsatisfiable, 0, 0},
      {"bytes=-0", RangeOutcome::unsatisfiable, 0, 0},
      {"bytes=5-2", RangeOutcome::whole, 0, 0},
      {"bytes=0-1,4-5", RangeOutcome::whole, 0, 0},
      {"items=0-1", RangeOutcome::whole, 0, 0},
      {"bytes=x-1", RangeOutcome::whole, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = kb::parse_range(c.header, 10);
    EXPECT_EQ(r.outcome, c.outcome) << c.header;
    if (c.outcome == RangeOutcome::partial) {
      EXPECT_EQ(r.range.first, c.first) << c.header;
      EXPECT_EQ(r.range.last, c.last) << c.header;
    }
  }
}

TEST(MediaServer, ServesRangesOfScopedFilesUnderTheRunToken) {
  ScopeFixture f;
  kb::MediaServer server(f.scope);
  ASSERT_TRUE(server.running());
  EXPECT_EQ(server.token().size(), 32u);
  EXPECT_NE(server.token(), kb::random_token());
  httplib::Client client("127.0.0.1", server.port());
  const std::string base = "/" + server.token();
  auto url = [&](const fs::path& p) { return base + url_path(p); };

  auto whole = client.Get(url(f.data / "projects/p1/clip.mp4"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");

  auto part = client.Get(url(f.data / "projects/p1/clip.mp4"), {{"Range", "bytes=3-6"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "3456");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 3-6/10");

  // Ranges that lie wholly past the end are refused with the size; one that starts inside is served.
  for (const char* past : {"bytes=999999-", "bytes=10-", "bytes=10-20", "bytes=-0"}) {
    auto r = client.Get(url(f.data / "projects/p1/clip.mp4"), {{"Range", past}});
    ASSERT_TRUE(r) << past;
    EXPECT_EQ(r->status, 416) << past;
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes */10") << past;
    EXPECT_EQ(r->body, "") << past;
  }
  auto tail = client.Get(url(f.data / "projects/p1/clip.mp4"), {{"Range", "bytes=8-"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, "89");
  // A range that starts inside and ends past the end is served up to the last byte.
  auto over = client.Get(url(f.data / "projects/p1/clip.mp4"), {{"Range", "bytes=8-99"}});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 206);
  EXPECT_EQ(over->body, "89");
  EXPECT_EQ(over->get_header_value("Content-Range"), "bytes 8-9/10");

  struct Case {
    std::string target;
    int status;
  };
  const Case refused[] = {
      {url(f.data / "library.db"), 403},
      {url(f.data / "projects/p1/out.mp4"), 403},
      {url(f.data / "fonts/in.mp4"), 403},  // a link, even one that stays inside
      {url(f.data / "projects/p1"), 403},
      {base + url_path(f.data / "projects/p1") + "/..%2f..%2flibrary.db", 403},
      {url(f.data / "projects/p1/missing.mp4"), 404},
      {"/" + std::string(32, '0') + url_path(f.data / "projects/p1/clip.mp4"), 404},
  };
  for (const auto& c : refused) {
    auto r = client.Get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
  }
}

}  // namespace
