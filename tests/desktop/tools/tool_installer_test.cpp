/*
 * Runs the link-import tool installer against a local fake release site, with a temporary data
 * folder for each fixture. The fixture goes in at two levels: one fetches a single tool with a
 * record handed in, the other runs the whole step, which also keeps tools.json and reports
 * progress. Tests publish files on the site first, then make the call, then check the returned
 * paths or error text, the files on disk and the site's request counts. State lasts between calls
 * on one fixture, so a second call acts as a later import and counts add up. The last tests cover
 * the plain download function, the record reader and links planted in the installer's way.
 */
#include "desktop/tools/tool_installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "core/media/tools.hpp"
#include "core/util/clock.hpp"
#include "desktop/tools/release_site.hpp"
#include "support/media_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kb::json::Json;
using kb::test::ReleaseSite;
using kb::test::TempDir;

const std::string kYtdlpProgram = "#!/bin/sh\necho fake yt-dlp\n";

// Members are initialised in declaration order: `tools` is built from `dir`, and `cancel` from
// `stop`, so neither may move above the member it uses.
struct Installer {
  TempDir dir;
  kb::LinkImportState link_import;
  kb::RecordingEventSink sink;
  ReleaseSite site;
  fs::path tools = dir / "data" / "tools";
  std::stop_source stop;
  std::stop_token cancel = stop.get_token();

  // Tells the tools apart by address, so `tool` must be the very object that kb::ytdlp_tool_spec()
  // returns; a copy of it would get Deno's path.
  std::string asset_path(const kb::ToolSpec& tool) const {
    return (&tool == &kb::ytdlp_tool_spec() ? site.ytdlp_base() : site.deno_base()) + "/" + std::string(tool.asset);
  }
  std::string deno_zip() { return kb::test::make_zip(dir.path(), {{"deno", "deno program"}, {"README.md", "x"}}); }
  // Takes the record as an argument, so a test picks the recorded version and check time without
  // writing tools.json. The folder is made here because this path skips the whole-step call.
  std::expected<kb::FetchedTool, std::string> fetch(const kb::ToolSpec& tool,
                                                    const std::optional<kb::Installed>& record = std::nullopt) {
    fs::create_directories(tools);
    return kb::fetch_release_asset(
        tools, tool, record,
        {.recheck_seconds = kb::kYtdlpRecheckSeconds, .site = site.server.base(), .cancel = cancel});
  }
  std::expected<kb::LinkTools, std::string> ensure() {
    return kb::ensure_link_tools(link_import, sink, dir / "data", "job-1",
                                 {.cancel = cancel, .site = site.server.base()});
  }
  // Covers the events of every call made on this fixture so far. The stage check is an EXPECT
  // because a fatal assertion can't be used in a function that returns a value.
  std::vector<double> tools_progress() const {
    std::vector<double> out;
    for (const auto& [name, payload] : sink.events()) {
      EXPECT_EQ(payload["stage"], "tools");
      out.push_back(payload["progress"].get<double>());
    }
    return out;
  }
};

// Keeps the permission bits along with setuid, setgid and sticky, and drops the file type: 0100755
// becomes 0755. A stray special bit would therefore fail the comparison too.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Environment variables changed for one test only.
struct ScopedEnv {
  // In the order of the set() calls; an empty optional means the variable did not exist before.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& name, const std::string& value) {
    // The old value is copied into a string before setenv runs, since the pointer from getenv may
    // not outlive the change.
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Undone newest first, so a name set twice ends at its first value: with A, then B, then C,
    // the list holds A and B, and B is put back before A.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
};

// One fixture carries all four stages, so each stage starts from the files and records of the one
// before, and the request counts are running totals.
TEST(ToolInstaller, FirstImportInstallsBothVerifiedThenRecordsKeepTheSiteQuiet) {
  Installer t;
  t.site.publish_ytdlp(kYtdlpProgram);
  t.site.publish_deno(t.deno_zip());
  auto ready = t.ensure();
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->ytdlp, t.tools / "yt-dlp");
  EXPECT_EQ(ready->deno, t.tools / "deno");
  EXPECT_EQ(kb::test::read_file(t.tools / "yt-dlp"), kYtdlpProgram);
  EXPECT_EQ(kb::test::read_file(t.tools / "deno"), "deno program");
  EXPECT_EQ(mode_of(t.tools / "yt-dlp"), 0755u);
  EXPECT_EQ(mode_of(t.tools / "deno"), 0755u);
  for (const char* left : {"yt-dlp.partial", "deno.partial", "deno.zip", "deno.unzip"})
    EXPECT_FALSE(fs::exists(t.tools / left)) << left;

  auto state_text = kb::test::read_file(t.tools / "tools.json");
  // Position 0 means the file starts with this text, which fixes the two-space indent, yt-dlp as
  // the first entry and the version ahead of the check time.
  EXPECT_EQ(state_text.find("{\n  \"ytdlp\": {\n    \"version\": \"2025.06.30\",\n    \"checked\": "), 0u)
      << state_text;
  auto state = kb::read_tool_state(t.tools / "tools.json");
  ASSERT_TRUE(state.ytdlp && state.deno);
  EXPECT_EQ(state.deno->version, "v2.4.0");
  EXPECT_LE(std::abs(state.ytdlp->checked - static_cast<std::int64_t>(kb::unix_now())), 2);

  auto progress = t.tools_progress();
  ASSERT_GE(progress.size(), 3u);
  // Two reports of 1.0 close a successful run: this one and the final report checked next.
  EXPECT_DOUBLE_EQ(progress[progress.size() - 2], 1.0);  // the end of Deno's share
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LE(progress[i - 1], progress[i]);
  // std::find compares exactly, so 0.45 has to be reported as that very double and not as a sum
  // that only comes near it.
  EXPECT_NE(std::find(progress.begin(), progress.end(), 0.45), progress.end());

  // Fresh records and present programs: no request at all.
  std::size_t before = t.site.total();
  ASSERT_TRUE(t.ensure());
  EXPECT_EQ(t.site.total(), before);

  // Due but unchanged: only the lookup, and `checked` moves on.
  state.ytdlp->checked -= 8 * 86400;
  // The record now lies 8 * 86400 = 691200 seconds in the past, while Deno's keeps its recent
  // time.
  std::int64_t old_checked = state.ytdlp->checked;
  ASSERT_TRUE(kb::write_tool_state(t.tools / "tools.json", state));
  ASSERT_TRUE(t.ensure());
  // One lookup from the first install and one from this call; the call in between added none.
  EXPECT_EQ(t.site.count("/yt-dlp/yt-dlp/releases/latest"), 2u);
  EXPECT_EQ(t.site.count(t.asset_path(kb::ytdlp_tool_spec())), 1u);
  EXPECT_GT(kb::read_tool_state(t.tools / "tools.json").ytdlp->checked, old_checked);

  // A fresh record whose program is gone downloads it again.
  fs::remove(t.tools / "yt-dlp");
  ASSERT_TRUE(t.ensure());
  // The download count goes from 1 to 2 although the record was renewed a moment ago: a record
  // alone does not count as an installed program.
  EXPECT_EQ(t.site.count(t.asset_path(kb::ytdlp_tool_spec())), 2u);
}

TEST(ToolInstaller, ChecksumListsAreReadByExactAssetName) {
  const std::string asset(kb::ytdlp_tool_spec().asset);
  const std::string good = kb::test::sha256_hex(kYtdlpProgram);
  struct Case {
    std::string sums;
    std::string error;  // empty: installed
  };
  // In turn: a hash one digit short and one a digit long (63 and 65 instead of 64), neither
  // usable; a name that merely begins with the asset's; a blank line, asterisks before the name
  // and a CRLF ending, all tolerated; and a well-formed hash of other bytes. The first two report
  // a missing checksum, the last a failed one.
  std::vector<Case> cases{
      {good.substr(0, 63) + "  " + asset + "\n" + good + "0  " + asset + "\n", "no checksum published for " + asset},
      {good + "  " + asset + "_aarch64\n", "no checksum published for " + asset},
      {"\n" + good + " **" + asset + "\r\n", ""},
      {kb::test::sha256_hex("something else") + "  " + asset + "\n", asset + " failed its checksum; not installed"},
  };
  for (const auto& c : cases) {
    Installer t;
    t.site.publish_ytdlp(kYtdlpProgram);
    // Set after publishing, so that the case's list is the one served.
    t.site.files[t.site.ytdlp_base() + "/SHA2-256SUMS"] = c.sums;
    auto got = t.fetch(kb::ytdlp_tool_spec());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->record->version, "2025.06.30");
    } else {
      ASSERT_FALSE(got) << c.sums;
      EXPECT_EQ(got.error(), c.error);
      EXPECT_FALSE(fs::exists(t.tools / "yt-dlp.partial"));
      EXPECT_FALSE(fs::exists(t.tools / "yt-dlp"));
    }
  }
}

TEST(ToolInstaller, ArchivesThatReachOutsideOrHideTheProgramAreRefused) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error_start;
  };
  // Content starting with "->" makes the entry a link to what follows. Escaping paths fail while
  // unpacking, whereas a link named "deno" or a program in a subfolder unpacks and is then refused
  // for its layout. Only the start of the message is compared.
  std::vector<Case> cases{
      {{{"../x", "escaped"}, {"deno", "d"}}, "couldn't unpack the download"},
      {{{"/tmp/kb-absolute-entry-test", "escaped"}, {"deno", "d"}}, "couldn't unpack the download"},
      {{{"deno", "->/etc/passwd"}}, "unexpected archive layout: "},
      // A link to a folder outside ("@outside", one of the test's own), then a file through it.
      {{{"sub", "->@outside"}, {"sub/x", "through the link"}}, "couldn't unpack the download"},
      {{{"bin/deno", "d"}}, "unexpected archive layout: No such file or directory"},
  };
  // Taken by value because the "@outside" mark is replaced below with this round's own temporary
  // path.
  for (auto c : cases) {
    Installer t;
    const fs::path outside = t.dir.path() / "outside";
    fs::create_directories(outside);
    for (auto& entry : c.entries)
      if (entry.second == "->@outside") entry.second = "->" + outside.string();
    t.site.publish_deno(kb::test::make_zip(t.dir.path(), c.entries));
    auto got = t.fetch(kb::deno_tool_spec());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind(c.error_start, 0), 0u) << got.error();
    // Where "../x" would land when unpacked in tools/deno.unzip: one level up, in the tools folder
    // itself.
    EXPECT_FALSE(fs::exists(t.tools / "x"));
    EXPECT_FALSE(fs::exists("/tmp/kb-absolute-entry-test"));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(t.tools / "deno"));
    // Nor does the refused attempt leave its archive or what was unpacked of it.
    for (const char* left : {"deno.zip", "deno.unzip", "deno.partial"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.tools / left))) << left << " after " << got.error();
  }
}

TEST(ToolInstaller, AnInstalledProgramOutlivesAFailingSite) {
  Installer t;
  fs::create_directories(t.tools);
  kb::test::write_file(t.tools / "yt-dlp", "old");
  // A check time of 0 is 1970, long past any recheck interval, so the site has to be asked.
  kb::Installed old{"2020.01.01", 0};
  // Nothing published: the lookup finds no tag.
  auto got = t.fetch(kb::ytdlp_tool_spec(), old);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path, t.tools / "yt-dlp");
  // The path comes back without a record, as the failed lookup gave no version or check time to
  // store.
  EXPECT_FALSE(got->record);
  // With the program gone there is nothing to fall back on, and the same failed lookup now becomes
  // the error.
  fs::remove(t.tools / "yt-dlp");
  got = t.fetch(kb::ytdlp_tool_spec(), old);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "couldn't read the latest yt-dlp/yt-dlp version");
}

TEST(ToolInstaller, WithoutAnyYtdlpTheImportNeedsTheDownloadAndWritesNoRecords) {
  Installer t;
  t.site.publish_deno(t.deno_zip());
  TempDir empty;
  // Declared after `empty`, so it is destroyed first and the variables are restored before the
  // folder they name goes away.
  ScopedEnv env;
  env.set("KETTLEBRIM_FFMPEG_DIR", empty.path().string());
  env.set("PATH", empty.path().string());
  auto got = t.ensure();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kb::kLinkToolsMissing);
  EXPECT_TRUE(fs::exists(t.tools / "deno"));
  // Deno's program stays on disk after the failed step, but its record is not written.
  EXPECT_FALSE(fs::exists(t.tools / "tools.json"));
  auto progress = t.tools_progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);  // Deno's share ran to its end; no final report
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);

  // An installed copy on PATH stands in; Deno goes on from its record.
  kb::test::write_script(empty / "yt-dlp", "exit 0\n");
  got = t.ensure();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ytdlp, empty / "yt-dlp");
  auto state = kb::read_tool_state(t.tools / "tools.json");
  // A copy found on PATH gets no record, since the installer did not fetch it.
  EXPECT_FALSE(state.ytdlp);
  EXPECT_TRUE(state.deno);
}

TEST(ToolInstaller, ACancelStopsTheStepAndKeepsWhatWasInstalled) {
  Installer t;
  t.site.publish_ytdlp(kYtdlpProgram);
  t.site.publish_deno(std::string(4096, 'z'));  // never finishes in time
  t.site.throttled.push_back(t.asset_path(kb::deno_tool_spec()));
  // ensure() blocks this thread, so the stop has to come from another one; the 300 ms leave time
  // for yt-dlp to finish and for Deno's slowed download to begin.
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    t.stop.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  auto got = t.ensure();
  // Joined before the first ASSERT, which may return early: destroying a thread that is still
  // joinable would end the whole test program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "render cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(fs::exists(t.tools / "deno"));
  auto state = kb::read_tool_state(t.tools / "tools.json");
  EXPECT_TRUE(state.ytdlp);
  EXPECT_FALSE(state.deno);
  auto progress = t.tools_progress();
  // Neither the end of Deno's share nor the final report may show up after a cancel.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 0);
}

TEST(ToolInstaller, DownloadsFailOnErrorStatusesAndPastTheirLimit) {
  ReleaseSite site;
  site.files["/big"] = std::string(5000, 'b');
  // The limit is inclusive: 5000 bytes pass a limit of 5000 and fail one of 4999.
  auto ok = kb::download_bytes(site.server.url("/big"), {.limit = 5000});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 5000u);
  auto over = kb::download_bytes(site.server.url("/big"), {.limit = 4999});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the download is larger than 4999 bytes");
  auto missing = kb::download_bytes(site.server.url("/none"), {.limit = 5000});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HTTP 404 Not Found");
}

TEST(ToolInstaller, ABodyLongerThanItsStatedLengthIsNamedSo) {
  kb::test::FakeServer server;
  // A stated length beside a chunked body, which the client reads to its end.
  server.server.Get("/longer", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Length", "5");
    res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
      // The first call, at offset 0, sends 304 bytes; the second, at offset 304, ends the body.
      // That is over the 5 announced but well under the limit of 5000, so the error can only come
      // from the stated length.
      if (offset >= 304) {
        sink.done();
        return true;
      }
      return sink.write(std::string(304, 'x').data(), 304);
    });
  });
  server.start();
  auto got = kb::download_bytes(server.url("/longer"), {.limit = 5000});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the server sent more than the 5 bytes it announced");
}

TEST(ToolInstaller, RecordsAreReadStrictly) {
  TempDir dir;
  struct Case {
    std::string text;
    bool ytdlp;
    bool deno;
  };
  // An entry may be an object or a [version, checked] array, null counts as absent and unknown
  // keys are ignored. One bad entry voids the file: a check time given as text, or left out, also
  // loses the valid Deno entry beside it. Duplicate keys, trailing text and an empty file give no
  // records either.
  for (const Case& c : {Case{R"({"ytdlp":{"version":"a","checked":1},"deno":null,"extra":[1]})", true, false},
                        Case{R"({"deno":["v1",5]})", false, true},
                        Case{R"({"ytdlp":{"version":"a","checked":"1"},"deno":["v1",5]})", false, false},
                        Case{R"({"ytdlp":{"version":"a"},"deno":["v1",5]})", false, false},
                        Case{R"({"deno":["v1",5],"deno":["v1",5]})", false, false},
                        Case{R"({"deno":["v1",5]} x)", false, false}, Case{"", false, false}}) {
    kb::test::write_file(dir / "tools.json", c.text);
    auto state = kb::read_tool_state(dir / "tools.json");
    EXPECT_EQ(state.ytdlp.has_value(), c.ytdlp) << c.text;
    EXPECT_EQ(state.deno.has_value(), c.deno) << c.text;
  }
  // The loopback address is accepted and loses its trailing slash; the other host and null both
  // give the default site.
  EXPECT_EQ(kb::release_site_origin_from("http://127.0.0.1:9/"), "http://127.0.0.1:9");
  EXPECT_EQ(kb::release_site_origin_from("https://example.com"), "https://github.com");
  EXPECT_EQ(kb::release_site_origin_from(nullptr), "https://github.com");
}

}  // namespace

namespace {

// The installer's own files and its folder: a planted link at a file name is replaced by the
// installer's file; a link in place of the tools folder stops the step. Nothing outside changes.
TEST(ToolInstaller, PlantedLinksAreNeverWrittenThrough) {
  for (const char* planted : {"yt-dlp.partial", "deno.zip", "tools"}) {
    Installer t;
    t.site.publish_ytdlp(kYtdlpProgram);
    t.site.publish_deno(t.deno_zip());
    const fs::path outside = t.dir / "outside";
    fs::create_directories(outside / "folder");
    kb::test::write_file(outside / "victim", "keep me");
    fs::create_directories(t.dir / "data");
    // Made a string so that the characters are compared and not the pointers.
    if (std::string(planted) == "tools") {
      fs::create_symlink(outside / "folder", t.tools);
      auto ready = t.ensure();
      ASSERT_FALSE(ready);
      EXPECT_NE(ready.error().find("tools is not a folder of its own (a link or a file is in its place)"),
                std::string::npos)
          << ready.error();
    } else {
      fs::create_directories(t.tools);
      fs::create_symlink(outside / "victim", t.tools / planted);
      auto ready = t.ensure();
      ASSERT_TRUE(ready) << planted << ": " << ready.error();
      EXPECT_EQ(kb::test::read_file(t.tools / "yt-dlp"), kYtdlpProgram);
      // symlink_status does not follow links, so a link left at this name would fail here even if
      // it led to a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.tools / "yt-dlp")));
    }
    EXPECT_EQ(kb::test::read_file(outside / "victim"), "keep me") << planted;
    EXPECT_TRUE(fs::is_empty(outside / "folder")) << planted;
  }
}

}  // namespace
