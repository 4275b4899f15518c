/*
 * Runs the updater end to end against real tools: minisign makes keys and signatures, the package
 * script builds archives, and a loopback HTTP server hands out the manifest and the archive. The
 * fixture unpacks 0.1.1 as the install and offers 0.1.2; a test bends the manifest, the served
 * bytes or its Settings, downloads, installs, and compares the install and its parent folder with
 * what was there before. The server's handlers read fixture members at request time, so a test can
 * change the offer while the server runs. Crashes are played out in a forked child that is killed
 * at a chosen point. The last tests check endpoint, version, key and base64 parsing without the
 * fixture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>

#include <functional>
#include <map>
#include <mutex>

#include "shell/plugins/update_progress.hpp"
#include "shell/updater/signature.hpp"
#include "shell/updater/updater.hpp"
#include "shell/updater/version.hpp"
#include "support/fake_http.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using kb::test::FakeServer;
using kb::test::read_file;
using kb::test::run;
using kb::test::TempDir;
using kb::test::write_file;
using namespace kb::updater;

// resolve_endpoint fills the placeholders. With linux, x86_64 and 0.1.1 the path becomes
// kManifestPath below, so a change to the version in settings() or to this template must be made
// there as well, or the server has no handler for the request.
constexpr const char* kTemplate = "https://updates.example.com/updates/{{target}}/{{arch}}/{{current_version}}";
constexpr const char* kManifestPath = "/updates/linux/x86_64/0.1.1";

std::string base64(std::string_view bytes) {
  // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a closing NUL
  // that it leaves out of its result. For 2 bytes the buffer is 4 * (4 / 3) + 1 = 5 characters and
  // n is 4, so the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Builds the trusted comment that minisign signs together with the file's signature. Tests change
// one field at a time, such as the arch, to get a signature that verifies but describes something
// other than the offer.
std::string comment_for(const std::string& version, const std::string& arch = "x86_64") {
  return "product:kettlebrim\ttarget:linux\tarch:" + arch + "\tversion:" + version + "\ttimestamp:1700000000";
}

// Holds the paths of the key files, not the keys: sign() passes sec on to minisign by path, and
// settings() reads the text of pub.
struct KeyPair {
  fs::path pub, sec;
};

// Everything one run needs: two key pairs, an installed 0.1.1 tree, a signed 0.1.2 archive and
// a loopback update service that serves whatever the test sets.
class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: package() signs with key.sec, so the keys come first, and the manifest
  // quotes the signature of the archive built just before it.
  void SetUp() override {
    key = make_key("main");
    other_key = make_key("other");
    fs::create_directories(dir / "install");
    auto old_archive = package("0.1.1");
    // The archive's top folder is kettlebrim, so unpacking into install puts the tree at
    // install/kettlebrim. The extra level gives each test a parent folder that holds nothing but
    // the install.
    ASSERT_EQ(run({"tar", "-C", (dir / "install").string(), "-xzf", old_archive.string()}).status, 0);
    root = dir / "install" / "kettlebrim";
    good = package("0.1.2");
    served_archive = read_file(good);
    manifest = {{"version", "0.1.2"},
                {"url", fake.url("/kettlebrim.tar.gz")},
                {"signature", base64(read_file(good.string() + ".minisig"))},
                {"notes", "Faster exports"}};
    // httplib runs handlers on its own threads, so this one holds the mutex while it counts and
    // reads the offer. Any status but 200 goes out without a body, which is how tests get their
    // 204 and 500 answers.
    fake.server.Get(kManifestPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++manifest_requests;
      user_agent = req.get_header_value("User-Agent");
      if (manifest_status != 200) {
        res.status = manifest_status;
        return;
      }
      // manifest_body wins when it is set, so that a test can send text that is not JSON, which
      // the manifest member could not hold.
      res.set_content(manifest_body ? *manifest_body : manifest.dump(), "application/json");
    });
    fake.server.Get("/kettlebrim.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex);
      ++archive_requests;
      res.set_content(served_archive, "application/gzip");
    });
    // The target is the same server and the same good archive, only under the name localhost.
    // Nothing but the address can therefore be the reason when an update through this path fails.
    fake.server.Get("/elsewhere.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://localhost:" + std::to_string(fake.port) + "/kettlebrim.tar.gz");
    });
    fake.start();
    // Taken again from the running server, replacing the address put in before it was started.
    manifest["url"] = fake.url("/kettlebrim.tar.gz");
  }

  KeyPair make_key(const std::string& name) {
    KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
    // -W makes a key without a password; otherwise minisign would ask for one here and at every
    // signature.
    auto r = run({"minisign", "-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return k;
  }

  // Returns the archive's path; the script leaves the signature beside it with .minisig added.
  // Each version has its own output folder, so building 0.1.1 leaves the 0.1.2 files alone. Every
  // version carries /usr/bin/true as its program, which means that only install.json tells two
  // installed versions apart.
  fs::path package(const std::string& version) {
    auto out = dir / ("out-" + version);
    auto r = run({std::string(KB_SCRIPTS_DIR) + "/package", version, key.sec.string(), "/usr/bin/true"},
                 {{"KB_PACKAGE_OUT", out.string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    return out / ("kettlebrim-" + version + "-linux-x86_64.tar.gz");
  }

  // The signature file's text for `file`.
  std::string sign(const fs::path& file, const KeyPair& k, const std::string& comment, bool legacy = false) {
    // Every call writes to this one file. The text is read back before returning, so a later call
    // does not change a signature already handed out.
    auto sig = dir / "custom.minisig";
    std::vector<std::string> argv{"minisign",    "-S", "-s",         k.sec.string(), "-m",
                                  file.string(), "-x", sig.string(), "-t",           comment};
    // -l asks minisign for its legacy format, which signs the file's bytes instead of their hash.
    if (legacy) argv.push_back("-l");
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(sig);
  }

  // A tar.gz written by Python's tarfile: the good tree plus one hostile entry.
  fs::path hostile_archive(const std::string& kind) {
    // A kind may add an entry (dotdot, symlink, absolute, long name, fifo, modes) or change a
    // regular one (script, managed, mislabelled). A kind the script does not know gives a plain
    // good tree without complaint, so a misspelt name makes a test case pass as a valid update.
    auto out = dir / ("hostile-" + kind + ".tar.gz");
    // TarInfo stores names as given, including a leading slash or "..", which the tar command
    // would strip by default. Unpacked into a folder D, kettlebrim/../../escaped names
    // D/../escaped, one level above D. The symlink kind needs both its entries in this order: the
    // link first, then a file that would be written through it.
    const char* script = R"(
import io, sys, tarfile
out, kind, outside = sys.argv[1], sys.argv[2], sys.argv[3]
def add(tar, name, data=b"", mode=0o644, type=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.linkname = type, mode, link
    info.size = len(data) if type == tarfile.REGTYPE else 0
    tar.addfile(info, io.BytesIO(data) if type == tarfile.REGTYPE else None)
with tarfile.open(out, "w:gz", format=tarfile.GNU_FORMAT) as tar:
    add(tar, "kettlebrim/", type=tarfile.DIRTYPE, mode=0o755)
    program = b"#!/bin/sh\n" if kind == "script" else open("/usr/bin/true", "rb").read()
    add(tar, "kettlebrim/kettlebrim", program, 0o755)
    version = b"0.1.3" if kind == "mislabelled" else b"0.1.2"
    managed = b', "managed": true' if kind == "managed" else b""
    add(tar, "kettlebrim/install.json", b'{"product": "kettlebrim", "target": "linux", "arch": "x86_64", "version": "' + version + b'"' + managed + b'}')
    if kind == "dotdot":
        add(tar, "kettlebrim/../../escaped", b"x")
    elif kind == "symlink":
        add(tar, "kettlebrim/lib", type=tarfile.SYMTYPE, link=outside)
        add(tar, "kettlebrim/lib/escaped", b"x")
    elif kind == "absolute":
        add(tar, outside + "/escaped", b"x")
    elif kind == "long name":
        add(tar, "kettlebrim/" + "n" * 5000, b"x")
    elif kind == "fifo":
        add(tar, "kettlebrim/fifo", type=tarfile.FIFOTYPE)
    elif kind == "modes":
        add(tar, "kettlebrim/sub/", type=tarfile.DIRTYPE, mode=0o700)
        add(tar, "kettlebrim/sub/helper", b"x", 0o4755)
        add(tar, "kettlebrim/sub/tool", b"x", 0o700)
        add(tar, "kettlebrim/sub/data", b"x", 0o600)
        add(tar, "kettlebrim/sub/shared", b"x", 0o2664)
)";
    auto r = run({"python3", "-c", script, out.string(), kind, (dir / "outside").string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  // Changes the archive and its signature but not the manifest's version or url, so a caller that
  // wants another version sets it separately. It takes the mutex itself; a caller already holding
  // it would block forever, since std::mutex is not recursive.
  void serve(const fs::path& archive, const std::string& signature_text) {
    std::lock_guard lock(mutex);
    served_archive = read_file(archive);
    manifest["signature"] = base64(signature_text);
  }

  // Gives a new value on each call, so a test can edit its copy without touching the next one. The
  // install location is the real path; tests that need another one overwrite s.root.
  Settings settings() {
    Settings s;
    s.current_version = "0.1.1";
    s.public_key = base64(read_file(key.pub));
    s.root = root;
    // The fake server's address is passed as the override of the template's origin. As a loopback
    // http origin it is also recorded in s.http_origin, which the endpoint test at the end shows.
    resolve_endpoint(s, kTemplate, fake.base().c_str());
    return s;
  }

  // Every entry below the root with its type, mode and contents.
  std::map<std::string, std::string> snapshot() const {
    // Keyed by relative path, so two snapshots compare equal whatever order the folder is read in.
    // A regular file of mode 0644 is stored as "33188:" and its contents, 33188 being octal
    // 100644, so a changed permission bit shows up as surely as a changed byte.
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      std::string value = std::to_string(st.st_mode);
      if (S_ISREG(st.st_mode)) value += ":" + read_file(e.path());
      out[fs::relative(e.path(), root).string()] = value;
    }
    return out;
  }

  // What lies beside the root (only the root itself, once an update has finished or failed).
  std::vector<std::string> beside_root() const {
    // The names come in the order the file system gives them. Comparing with a fixed list works
    // for a single entry; with two, a caller has to look at both positions or sort.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root.parent_path())) names.push_back(e.path().filename().string());
    return names;
  }

  // Download then install; the first failure text, or none.
  std::optional<std::string> update(const Settings& s) {
    // One Updater does both steps, because the install stays locked from its download until its
    // install is over. An empty result means success, so tests write ASSERT_FALSE(update(s)) where
    // the update must work.
    Updater updater(s);
    auto downloaded = updater.download({});
    if (!downloaded) return downloaded.error();
    auto installed = updater.install(*downloaded);
    if (!installed) return installed.error();
    return std::nullopt;
  }

  // Declared first and so destroyed last: the keys, archives and install of the other members all
  // lie inside it.
  TempDir dir;
  KeyPair key, other_key;
  fs::path root, good;
  FakeServer fake;
  std::mutex mutex;
  kb::json::Json manifest;
  std::optional<std::string> manifest_body;
  int manifest_status = 200;
  // The two request counters let a test prove that a refusal came before any network traffic. They
  // run on through a test, so loops set them back to 0 for each case.
  int manifest_requests = 0;
  std::string served_archive;
  std::string user_agent;
  int archive_requests = 0;
};

TEST_F(UpdaterTest, GoodArchiveSwapsInAndReportsProgress) {
  std::vector<std::pair<std::string, kb::json::Json>> events;
  Updater updater(settings());
  auto downloaded = updater.download(
      {.progress = kb::shell::update_progress_events([&](std::string_view event, const kb::json::Json& data) {
         events.emplace_back(std::string(event), data);
       })});
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(user_agent, "Kettlebrim/0.1.1");
  // One Started and at least one Progress; with fewer, the loop below would have nothing to add
  // up.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front().first, "Started");
  EXPECT_EQ(events.front().second, kb::json::Json({{"content_length", served_archive.size()}}));
  std::uint64_t total = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "Progress");
    // chunk_length is the size of one chunk and not a running total, so the sum has to reach the
    // size of the archive.
    total += events[i].second["chunk_length"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, served_archive.size());

  // Read before the install, because afterwards the same path names the new tree.
  auto exe_mode = fs::status(root / "kettlebrim").permissions();
  ASSERT_TRUE(updater.install(*downloaded)) << "install failed";
  // Both versions have the same program bytes, so the version in install.json is the proof that
  // the trees were swapped.
  auto info = read_install_info(root);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->version, "0.1.2");
  EXPECT_EQ(fs::status(root / "kettlebrim").permissions(), exe_mode);
  EXPECT_EQ(read_file(root / "kettlebrim"), read_file("/usr/bin/true"));
  EXPECT_EQ(fs::status(root).permissions(), fs::perms(0755));
  EXPECT_EQ(beside_root(), std::vector<std::string>{"kettlebrim"}) << "the old tree and the download are gone";
}

TEST_F(UpdaterTest, RootReachedThroughASymlinkUpdatesTheRealFolder) {
  fs::create_directory_symlink(dir / "install", dir / "linked");
  Settings s = settings();
  // The updater gets the path through the link, while the checks below use the real one. Had the
  // update replaced or staged something on the link's side only, the real folder would still say
  // 0.1.1.
  s.root = dir / "linked" / "kettlebrim";
  ASSERT_FALSE(update(s));
  EXPECT_EQ(read_install_info(root)->version, "0.1.2");
  EXPECT_EQ(beside_root(), std::vector<std::string>{"kettlebrim"});
}

// Each case spoils one thing and leaves the rest valid, and names a part of the failure text. That
// shows the intended check refused the update, not one that happened to run earlier.
TEST_F(UpdaterTest, BadUpdatesLeaveTheInstallUntouched) {
  auto older = package("0.1.1");
  struct Case {
    const char* name;
    std::function<void(Settings&)> arrange;
    const char* expected;  // a part of the failure text
  };
  // The cases edit the shared offer or their own Settings, and the loop below undoes the edits.
  // The oversized manifest carries 70 * 1024 = 71,680 bytes of notes, past the limit of 64 KiB =
  // 65,536 on the notes alone.
  const std::vector<Case> cases = {
      {"one byte changed",
       [&](Settings&) {
         std::lock_guard lock(mutex);
         // Flipping one bit in the middle keeps the length, so no size check can catch the change
         // and the signature has to.
         served_archive[served_archive.size() / 2] ^= 0x01;
       },
       "does not match its signature"},
      {"another key", [&](Settings&) { serve(good, sign(good, other_key, comment_for("0.1.2"))); }, "another key"},
      {"trusted comment edited",
       [&](Settings&) {
         auto text = read_file(good.string() + ".minisig");
         // Both texts are 13 characters long (8 for "version:" and 5 for the number), so nothing
         // else in the signature file moves.
         text.replace(text.find("version:0.1.2"), 13, "version:0.1.3");
         // The manifest follows the edited comment. Without this the update would fail for a
         // version mismatch, and the signature over the comment would not be what is tested.
         manifest["version"] = "0.1.3";
         serve(good, text);
       },
       "trusted comment does not verify"},
      {"legacy signature", [&](Settings&) { serve(good, sign(good, key, comment_for("0.1.2"), true)); }, "legacy"},
      {"an older signed archive under a newer manifest",
       [&](Settings&) { serve(older, read_file(older.string() + ".minisig")); }, "signed version is not 0.1.2"},
      {"another arch", [&](Settings&) { serve(good, sign(good, key, comment_for("0.1.2", "aarch64"))); },
       "signed arch is not x86_64"},
      {"an entry with ..",
       [&](Settings&) {
         // This archive and the other hostile ones are signed with the right key and a fitting
         // comment. They pass the signature checks, and the refusal has to come from looking at
         // the contents.
         auto a = hostile_archive("dotdot");
         serve(a, sign(a, key, comment_for("0.1.2")));
       },
       "unsafe path"},
      {"a symlink",
       [&](Settings&) {
         auto a = hostile_archive("symlink");
         serve(a, sign(a, key, comment_for("0.1.2")));
       },
       "neither a file nor a folder"},
      {"an absolute entry",
       [&](Settings&) {
         auto a = hostile_archive("absolute");
         serve(a, sign(a, key, comment_for("0.1.2")));
       },
       "absolute path"},
      {"a special file",
       [&](Settings&) {
         auto a = hostile_archive("fifo");
         serve(a, sign(a, key, comment_for("0.1.2")));
       },
       "neither a file nor a folder"},
      {"a script in place of the program",
       [&](Settings&) {
         auto a = hostile_archive("script");
         serve(a, sign(a, key, comment_for("0.1.2")));
       },
       "is not a program"},
      {"an install.json saying a package manager installed it",
       [&](Settings&) {
         auto a = hostile_archive("managed");
         serve(a, sign(a, key, comment_for("0.1.2")));
       },
       "marks it as a package manager's install"},
      {"an install.json naming another version",
       [&](Settings&) {
         auto a = hostile_archive("mislabelled");
         serve(a, sign(a, key, comment_for("0.1.2")));
       },
       "does not describe the signed version"},
      {"over the size cap", [&](Settings& s) { s.max_archive_bytes = 1000; }, "larger than allowed"},
      {"past the manifest's size", [&](Settings&) { manifest["size"] = 1000; }, "larger than allowed"},
      {"over the unpacked size cap", [&](Settings& s) { s.unpack.max_bytes = 1000; }, "more than the size limit"},
      {"a redirect to http", [&](Settings&) { manifest["url"] = fake.url("/elsewhere.tar.gz"); },
       "update download failed"},
      {"an archive address over plain http elsewhere",
       [&](Settings&) { manifest["url"] = "http://localhost:" + std::to_string(fake.port) + "/kettlebrim.tar.gz"; },
       "must use https"},
      {"manifest 500", [&](Settings&) { manifest_status = 500; }, "update check failed: the server answered 500"},
      {"manifest not JSON", [&](Settings&) { manifest_body = "<html>"; }, "update check failed"},
      {"manifest over 64 KiB", [&](Settings&) { manifest["notes"] = std::string(70 * 1024, 'x'); }, "too large"},
      {"manifest field missing", [&](Settings&) { manifest.erase("signature"); }, "missing field `signature`"},
  };
  // One snapshot serves all cases, since none may change the tree. A case that did would also make
  // the later ones fail.
  const auto before = snapshot();
  const auto saved_manifest = manifest;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying the whole manifest back also undoes added and erased keys, such as size and
    // signature, which resetting single fields would miss.
    manifest = saved_manifest;
    manifest_body.reset();
    manifest_status = 200;
    served_archive = read_file(good);
    Settings s = settings();
    c.arrange(s);
    auto failure = update(s);
    ASSERT_TRUE(failure) << "the update was installed";
    EXPECT_NE(failure->find(c.expected), std::string::npos) << *failure;
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(beside_root(), std::vector<std::string>{"kettlebrim"});
    // Places outside the install where a hostile entry could land: outside is the very path given
    // to the archive script as link target and absolute prefix.
    EXPECT_FALSE(fs::exists(dir / "escaped"));
    EXPECT_FALSE(fs::exists(dir / "outside"));
  }
}

TEST_F(UpdaterTest, UnpackingKeepsOnlyPlainModes) {
  auto staged = dir / "staged";
  fs::create_directory(staged);
  ASSERT_TRUE(unpack_archive(hostile_archive("modes"), staged));
  // The stored mode decides only whether a file is executable: helper 04755 and tool 0700 become
  // 0755, data 0600 and shared 02664 become 0644. Folders get 0755, here from 0700.
  const std::pair<const char*, unsigned> expected[] = {
      {"sub", 0755}, {"sub/helper", 0755}, {"sub/tool", 0755}, {"sub/data", 0644}, {"sub/shared", 0644}};
  for (const auto& [name, mode] : expected) {
    struct stat st {};
    ASSERT_EQ(::lstat((staged / name).c_str(), &st), 0) << name;
    // The mask 07777 keeps the setuid, setgid and sticky bits, so a helper left at 04755 would
    // fail against 0755.
    EXPECT_EQ(st.st_mode & 07777, mode) << name;
  }
}

TEST_F(UpdaterTest, FailedReadBackPutsTheOldTreeBack) {
  const auto before = snapshot();
  Settings s = settings();
  int reads = 0;
  // The updater calls read_back with the install path once the new tree is in place. An error from
  // it must make the updater exchange the trees again, which the snapshot below confirms down to
  // modes and contents.
  s.read_back = [&](const fs::path& r) -> std::expected<void, std::string> {
    ++reads;
    EXPECT_EQ(read_install_info(r)->version, "0.1.2") << "the read-back sees the swapped-in tree";
    return std::unexpected("simulated");
  };
  auto failure = update(s);
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("the old one is in place"), std::string::npos) << *failure;
  // Exactly one call: the check is neither retried nor run again on the restored tree.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(beside_root(), std::vector<std::string>{"kettlebrim"});
}

TEST_F(UpdaterTest, FailedExchangeChangesNothing) {
  const auto before = snapshot();
  // Calls swap_in directly with a staged folder that does not exist, so the exchange itself fails.
  // The callback flags a failure if it runs at all; the success it returns is only there to
  // satisfy its type.
  auto swapped = swap_in(root, dir / "install" / "kettlebrim.update-missing", [](const fs::path&) {
    ADD_FAILURE() << "nothing to read back after a failed exchange";
    return std::expected<void, std::string>{};
  });
  ASSERT_FALSE(swapped);
  EXPECT_NE(swapped.error().find("could not swap in"), std::string::npos) << swapped.error();
  EXPECT_EQ(snapshot(), before);
}

// Every entry below `top` (links not followed) with its type and contents.
std::map<std::string, std::string> tree(const fs::path& top) {
  // Unlike snapshot(), this leaves out permission bits and records where links point, because the
  // test below plants links and must see them unchanged.
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(top)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string value = std::to_string(st.st_mode & S_IFMT);
    if (S_ISREG(st.st_mode)) value += ":" + read_file(e.path());
    if (S_ISLNK(st.st_mode)) value += "->" + fs::read_symlink(e.path()).string();
    // lexically_relative works on the text of the path alone. fs::relative would resolve a link
    // first and file the entry under its target's path.
    out[e.path().lexically_relative(top).string()] = value;
  }
  return out;
}

TEST_F(UpdaterTest, WhatTheUserKeepsBesideTheInstallSurvivesEveryUpdate) {
  const fs::path beside = dir / "install";
  // Names of the updater's form, or nearly, none of them made by the updater for this install.
  for (const char* name : {"kettlebrim.update-backup", "kettlebrim.update-2024v1"}) {
    // The names match or nearly match those of work folders, but there is no marker inside. A
    // sweep that went by the name alone would delete them.
    fs::create_directory(beside / name);
    write_file(beside / name / "precious.txt", "precious");
  }
  write_file(beside / "kettlebrim.update-README", "mine");
  write_file(beside / "kettlebrim.update-backup.part", "mine");
  // A work folder of another install, moved here.
  fs::create_directories(dir / "other");
  // make_work_folder is given an install path whose parent exists but which itself does not. The
  // result is a real work folder with a marker, belonging to an install other than root.
  auto other = make_work_folder(dir / "other" / "kettlebrim");
  ASSERT_TRUE(other) << other.error();
  write_file(*other / "precious.txt", "precious");
  fs::rename(*other, beside / "kettlebrim.update-0ther1");
  // A work folder of this very install moved elsewhere, reached through a link of the form, and
  // its marker reached through a link from a folder of the form.
  auto ours = make_work_folder(root);
  ASSERT_TRUE(ours) << ours.error();
  write_file(*ours / "precious.txt", "precious");
  // The folder and its marker are truly this install's, so only the way they are reached, through
  // a link, tells the sweep to leave them alone.
  fs::rename(*ours, dir / "kept");
  fs::create_directory_symlink(dir / "kept", beside / "kettlebrim.update-l1nk00");
  fs::create_directory(beside / "kettlebrim.update-l1nk01");
  fs::create_symlink(dir / "kept" / kUpdateMarker, beside / "kettlebrim.update-l1nk01" / kUpdateMarker);
  write_file(beside / "kettlebrim.update-l1nk01" / "precious.txt", "precious");

  auto users = [&] {
    auto all = tree(beside);
    // Drops the install itself, which an update may change. The slash in the prefix matters:
    // "kettlebrim/" leaves kettlebrim.update-backup in the map, where "kettlebrim" would remove
    // everything under test.
    std::erase_if(
        all, [](const auto& entry) { return entry.first == "kettlebrim" || entry.first.starts_with("kettlebrim/"); });
    return all;
  };
  const auto before = users();
  const auto kept = tree(dir / "kept");

  struct Step {
    const char* name;
    std::function<std::optional<std::string>()> run;
    std::optional<std::string> expected;  // a part of the failure text
  };
  // The steps build on each other: a bare sweep, then an update that fails and cleans up, then one
  // that succeeds. The comparison after each step shows which of them touched the user's files.
  const std::vector<Step> steps = {
      {"a sweep",
       [&]() -> std::optional<std::string> {
         // remove_leftovers takes the lock as an argument, so the sweep runs while the install is
         // held. The lock ends with this lambda, before the next step's update needs it.
         auto lock = lock_install(root);
         if (!lock) return lock.error();
         remove_leftovers(**lock, root);
         return std::nullopt;
       },
       std::nullopt},
      {"an offer whose signature is not valid",
       [&] {
         serve(good, sign(good, other_key, comment_for("0.1.2")));
         return update(settings());
       },
       "the update's signature is not valid"},
      {"an update",
       [&] {
         // Puts back the valid signature that the step before replaced; the manifest would
         // otherwise still offer the one made with the other key.
         serve(good, read_file(good.string() + ".minisig"));
         return update(settings());
       },
       std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto failure = step.run();
    if (step.expected) {
      ASSERT_TRUE(failure);
      EXPECT_NE(failure->find(*step.expected), std::string::npos) << *failure;
    } else {
      ASSERT_FALSE(failure) << *failure;
    }
    EXPECT_EQ(users(), before);
    // Checked apart from users(), since that map records the link but not what lies behind it. A
    // removal that followed the link would empty this folder.
    EXPECT_EQ(tree(dir / "kept"), kept);
  }
  EXPECT_EQ(read_install_info(root)->version, "0.1.2");
}

// Runs `step` in a child process and kills it (SIGKILL) where it calls `reached`, as a crash or
// a power cut would end an update there. False when the child never got there.
bool kill_where_reached(const std::function<void(const std::function<void()>& reached)>& step) {
  int pipe_fds[2];
  // The pipe carries the one byte that says the point was reached. O_CLOEXEC keeps both ends out
  // of any program the child might start.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  // Only the calling thread is copied by fork. The server's threads go on in the parent and answer
  // the child over loopback.
  pid_t child = ::fork();
  // The child must not return into the test, where it would go on running as a second copy. It
  // ends by the kill or by _exit, which skips destructors and so leaves the parent's temporary
  // folder alone.
  if (child == 0) {
    ::close(pipe_fds[0]);
    step([fd = pipe_fds[1]] {
      (void)!::write(fd, "x", 1);
      // Holds the child at this very point, with no cleanup run, until the kill arrives. pause
      // returns after a handled signal, hence the loop.
      for (;;) ::pause();
    });
    ::_exit(1);
  }
  ::close(pipe_fds[1]);
  pollfd waiting{pipe_fds[0], POLLIN, 0};
  char got = 0;
  // Waits up to 60 seconds. If the child exits early, the last write end closes, poll reports that
  // as an event and read returns 0, so the result is false. This relies on the parent having
  // closed its own write end just above.
  bool reached = ::poll(&waiting, 1, 60'000) == 1 && ::read(pipe_fds[0], &got, 1) == 1;
  ::close(pipe_fds[0]);
  ::kill(child, SIGKILL);
  // Waiting for the child means that it has ended, and its open files are closed, before the
  // caller starts the next update on the same install.
  int status = 0;
  ::waitpid(child, &status, 0);
  return reached;
}

TEST_F(UpdaterTest, WhatAKilledUpdateLeftIsSweptByTheNext) {
  using Reached = std::function<void()>;
  struct Case {
    const char* name;
    std::function<void(Settings s, const Reached& reached)> step;
  };
  const std::vector<Case> cases = {
      {"during the download",
       [](Settings s, const Reached& reached) {
         (void)Updater(s).download(
             {.progress = kb::shell::update_progress_events([&](std::string_view event, const kb::json::Json&) {
                // Stops at the first chunk, while download() is still on the stack.
                if (event == "Progress") reached();
              })});
       }},
      {"after the download",
       [](Settings s, const Reached& reached) {
         auto downloaded = Updater(s).download({});
         // On a failed download reached is not called. The child then exits by itself, and
         // kill_where_reached returns false instead of hiding the error.
         if (downloaded) reached();
       }},
      {"after the swap, before the old tree is removed",
       [](Settings s, const Reached& reached) {
         // read_back runs after the exchange and before the old tree is removed, so the child
         // stops with the new version in place and the old one still in the work folder.
         s.read_back = [&](const fs::path&) -> std::expected<void, std::string> {
           reached();
           return {};
         };
         Updater updater(s);
         auto downloaded = updater.download({});
         if (downloaded) (void)updater.install(*downloaded);
       }},
  };
  // Kept outside the install's parent folder, where it would be counted by beside_root(). cp -a
  // preserves the modes.
  ASSERT_EQ(run({"cp", "-a", root.string(), (dir / "pristine").string()}).status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kill_where_reached([&](const Reached& reached) { c.step(settings(), reached); }));
    auto left = beside_root();
    ASSERT_EQ(left.size(), 2u) << "the killed update left its work folder";
    // The folder's random name is unknown and the listing has no fixed order, so the work folder
    // is whichever of the two is not kettlebrim.
    auto work = root.parent_path() / (left[0] == "kettlebrim" ? left[1] : left[0]);
    EXPECT_TRUE(fs::is_regular_file(work / kUpdateMarker));

    // In the last case the root already holds 0.1.2. settings() still gives 0.1.1 as the current
    // version, so the update is carried out once more and sweeps the remains.
    auto failure = update(settings());
    ASSERT_FALSE(failure) << *failure;
    EXPECT_EQ(beside_root(), std::vector<std::string>{"kettlebrim"});
    EXPECT_EQ(read_install_info(root)->version, "0.1.2");
    // Back to the old version for the next case.
    fs::remove_all(root);
    // The root has to be gone by now: cp -a into an existing folder would create root/pristine
    // instead of restoring the tree.
    ASSERT_EQ(run({"cp", "-a", (dir / "pristine").string(), root.string()}).status, 0);
  }
}

TEST_F(UpdaterTest, ASecondUpdateWaitsForNoneAndTouchesNothing) {
  {
    // The block ends the life of first, and with it the hold on the install, before the last part
    // of the test tries again.
    Updater first(settings());
    auto downloaded = first.download({});
    ASSERT_TRUE(downloaded) << downloaded.error();
    const auto before = snapshot();
    const auto beside = beside_root();
    ASSERT_EQ(beside.size(), 2u) << "the root and the first update's download";

    // Another copy of the program (its own engine) and a repeat in this one are both refused.
    for (int i = 0; i < 2; ++i) {
      Updater second(settings());
      auto again = second.download({});
      ASSERT_FALSE(again) << "a second download ran beside the first";
      EXPECT_EQ(again.error(), "An update is already being installed.");
      // The file does not exist. Getting the busy message and not a file error shows that the lock
      // is looked at first.
      auto installed = second.install({.file = dir / "none.tar.gz", .version = "0.1.2"});
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error(), "An update is already being installed.");
    }
    // Still the single request made by first: the refused downloads never asked for the archive.
    EXPECT_EQ(archive_requests, 1);
    EXPECT_EQ(beside_root(), beside) << "the first update's download is still there";
    EXPECT_EQ(snapshot(), before);

    ASSERT_TRUE(first.install(*downloaded)) << "the first update fails after the second";
    EXPECT_EQ(read_install_info(root)->version, "0.1.2");
  }
  // Once the first is done the lock is free again.
  manifest["version"] = "0.1.3";
  // The manifest now says 0.1.3 while the signature still covers 0.1.2, so this download fails
  // too. What counts is that it fails for a reason other than the lock.
  Updater later(settings());
  auto offered = later.download({});
  ASSERT_FALSE(offered);
  EXPECT_NE(offered.error(), "An update is already being installed.");
}

// Mounts a small file system of its own at `at`, for the disk to fill up; gone with the object.
struct SmallDisk {
  explicit SmallDisk(const fs::path& at) : path(at) {
    fs::create_directories(at);
    // Mounting needs rights that the test process may lack. mounted then stays false, and the test
    // skips its second half instead of failing.
    mounted = ::mount("kb-test", at.c_str(), "tmpfs", 0, "size=4m") == 0;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree even if something still has a file open there.
    // The object is local to the test body, so this happens before the fixture removes the
    // temporary folder around it.
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  // Writes a filler file until nothing more fits.
  void fill() const {
    std::ofstream out(path / "filler", std::ios::binary);
    std::string block(64 * 1024, 'f');
    // Flushing after every block makes a full disk show at once instead of staying hidden in the
    // stream's buffer. At 64 KiB a block, the loop ends after at most 64 blocks on 4 MiB.
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  fs::path path;
  bool mounted = false;
};

TEST_F(UpdaterTest, InstallFailuresSayWhatHappenedWithoutTheStagingPath) {
  {
    // A name of 5000 characters is beyond the 255 bytes Linux file systems usually allow, so
    // writing the entry fails. The message must quote only the first 200 characters and an
    // ellipsis, and must name neither the work folder nor the temporary path.
    auto a = hostile_archive("long name");
    serve(a, sign(a, key, comment_for("0.1.2")));
    auto failure = update(settings());
    ASSERT_TRUE(failure);
    EXPECT_LT(failure->size(), 400u) << *failure;
    EXPECT_NE(failure->find("could not write `" + std::string(200, 'n') + "\u2026`"), std::string::npos) << *failure;
    EXPECT_EQ(failure->find(".update-"), std::string::npos) << *failure;
    EXPECT_EQ(failure->find(dir.path().string()), std::string::npos) << *failure;
    EXPECT_EQ(beside_root(), std::vector<std::string>{"kettlebrim"});
  }
  // The second half needs the good archive again, which the long-name one replaced.
  serve(good, read_file(good.string() + ".minisig"));

  SmallDisk disk(dir / "small");
  if (!disk.mounted) GTEST_SKIP() << "no file system can be mounted here";
  ASSERT_EQ(run({"cp", "-a", root.string(), (disk.path / "kettlebrim").string()}).status, 0);
  Settings s = settings();
  // The parent of this root is the small disk, so the download and the unpacked tree compete for
  // its 4 MiB.
  s.root = disk.path / "kettlebrim";
  Updater updater(s);
  auto downloaded = updater.download({});
  ASSERT_TRUE(downloaded) << downloaded.error();
  // Filled only after the download has succeeded, so that unpacking is the step that runs out of
  // room.
  disk.fill();
  auto installed = updater.install(*downloaded);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "update install failed: the disk is full");
  EXPECT_EQ(read_install_info(disk.path / "kettlebrim")->version, "0.1.1");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(disk.path)) names.push_back(e.path().filename().string());
  // Sorted because the listing has no fixed order. Two names mean that the failed install removed
  // its work folder even on a full disk.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "kettlebrim"}));
}

TEST_F(UpdaterTest, RefusalsComeBeforeAnyDownload) {
  std::string managed_json =
      R"({"product": "kettlebrim", "target": "linux", "arch": "x86_64", "version": "0.1.1", "managed": true})";
  struct Case {
    const char* name;
    std::function<void(Settings&)> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"not from a release", [](Settings& s) { s.root.reset(); },
       "This copy of Kettlebrim was not installed from a release, so it can't update itself."},
      {"no install.json", [&](Settings&) { fs::remove(root / "install.json"); },
       "This copy of Kettlebrim was not installed from a release, so it can't update itself."},
      {"managed", [&](Settings&) { write_file(root / "install.json", managed_json); },
       "Kettlebrim was installed by your package manager. Update it there."},
      {"below /usr", [](Settings& s) { s.root = "/usr/lib/kettlebrim"; },
       "Kettlebrim was installed by your package manager. Update it there."},
      {"unwritable parent", [](Settings& s) { s.writable = [](const fs::path&) { return false; }; },
       "Kettlebrim can't update itself: " + (dir / "install").string() + " is not writable."},
  };
  const auto original = read_file(root / "install.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases delete or overwrite install.json, so each one starts from the original text.
    write_file(root / "install.json", original);
    archive_requests = 0;
    Settings s = settings();
    c.arrange(s);
    Updater updater(s);
    // refusal() gives the reason on its own, and download() must give the same one, so a caller
    // that skips the question is stopped all the same.
    EXPECT_EQ(updater.refusal(), c.expected);
    auto downloaded = updater.download({});
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), c.expected);
    EXPECT_EQ(archive_requests, 0);
  }
}

TEST_F(UpdaterTest, CheckOffersNothingToACopyThatCanNeverUpdate) {
  const std::string managed_json =
      R"({"product": "kettlebrim", "target": "linux", "arch": "x86_64", "version": "0.1.1", "managed": true})";
  struct Case {
    const char* name;
    std::function<void(Settings&)> arrange;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"not from a release", [](Settings& s) { s.root.reset(); }, false},
      {"no install.json", [&](Settings&) { fs::remove(root / "install.json"); }, false},
      {"unreadable install.json", [&](Settings&) { write_file(root / "install.json", "{"); }, false},
      {"managed", [&](Settings&) { write_file(root / "install.json", managed_json); }, false},
      {"below /usr", [](Settings& s) { s.root = "/usr/lib/kettlebrim"; }, false},
      // Rights can change; this copy is still offered the update and refused at install.
      {"unwritable parent", [](Settings& s) { s.writable = [](const fs::path&) { return false; }; }, true},
  };
  const auto original = read_file(root / "install.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(root / "install.json", original);
    manifest_requests = 0;
    Settings s = settings();
    c.arrange(s);
    // The result has two layers: the outer one says whether the check worked, the inner one
    // whether there is an offer. A copy that cannot update gets a successful check with nothing in
    // it, not an error.
    auto offer = Updater(s).check();
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_EQ(offer->has_value(), c.offered);
    // Without an offer the manifest is not even requested, so the decision is made from the local
    // install alone.
    EXPECT_EQ(manifest_requests, c.offered ? 1 : 0);
  }

  // A copy that changes under the offer is still refused at install.
  write_file(root / "install.json", original);
  Updater updater(settings());
  ASSERT_TRUE(updater.check().value());
  // install.json changes between check and download on the same Updater. The refusal shows that
  // download looks at the install again and does not rely on the earlier answer.
  write_file(root / "install.json", managed_json);
  auto downloaded = updater.download({});
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(downloaded.error(), "Kettlebrim was installed by your package manager. Update it there.");
  EXPECT_EQ(archive_requests, 0);
}

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersion) {
  auto offer = Updater(settings()).check();
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ(offer_json(**offer, "0.1.1"),
            kb::json::Json({{"version", "0.1.2"}, {"currentVersion", "0.1.1"}, {"body", "Faster exports"}}));
  EXPECT_EQ(user_agent, "Kettlebrim/0.1.1");

  // 204 is the service's way of saying that there is no update, which must come out as an empty
  // offer and not as a failure.
  manifest_status = 204;
  auto none = Updater(settings()).check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  manifest_status = 200;
  // The same version, an older one and a pre-release of the current one. 0.1.1-rc.1 sorts below
  // 0.1.1, so it is no step forward either.
  for (const char* version : {"0.1.1", "0.1.0", "0.1.1-rc.1"}) {
    manifest["version"] = version;
    auto same = Updater(settings()).check();
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(*same) << version;
  }
  // A malformed version is reported as an error; treating it as "nothing newer" would hide a
  // broken manifest.
  manifest["version"] = "1.0";
  auto bad = Updater(settings()).check();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "update check failed: invalid version `1.0`");
}

TEST(UpdateEndpoint, OverrideReplacesOnlyALoopbackOrigin) {
  struct Case {
    const char* override_value;
    const char* url;
    std::optional<std::string> http_origin;
  };
  const Case cases[] = {
      {nullptr, "https://updates.example.com/updates/linux/x86_64/0.1.1", std::nullopt},
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123/updates/linux/x86_64/0.1.1", "http://127.0.0.1:8123"},
      {"http://localhost:9/", "http://localhost:9/updates/linux/x86_64/0.1.1", "http://localhost:9"},
      {"https://[::1]:8443", "https://[::1]:8443/updates/linux/x86_64/0.1.1", std::nullopt},
      {"http://updates.evil.example", "https://updates.example.com/updates/linux/x86_64/0.1.1", std::nullopt},
      {"http://127.0.0.1:8123/other", "https://updates.example.com/updates/linux/x86_64/0.1.1", std::nullopt},
      {"http://evil.example@127.0.0.1", "https://updates.example.com/updates/linux/x86_64/0.1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    // The null case needs a text of its own, since the trace message cannot be built from a null
    // pointer.
    SCOPED_TRACE(c.override_value ? c.override_value : "none");
    Settings s;
    s.current_version = "0.1.1";
    resolve_endpoint(s, kTemplate, c.override_value);
    EXPECT_EQ(s.manifest_url, c.url);
    EXPECT_EQ(s.http_origin, c.http_origin);
  }
}

TEST(UpdateVersion, PrecedenceAndStrictForm) {
  const char* ascending[] = {"0.1.1",        "0.1.2-alpha",   "0.1.2-alpha.1", "0.1.2-alpha.beta",
                             "0.1.2-beta.2", "0.1.2-beta.11", "0.1.2-rc.1",    "0.1.2",
                             "0.2.0",        "1.0.0",         "10.0.0"};
  // Compares neighbours only, so the list has to stay in ascending order. The pairs cover the
  // awkward rules: beta.2 is below beta.11 because numbers compare as numbers, alpha.1 is below
  // alpha.beta because numbers come before words, and rc.1 is below the plain 0.1.2.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(*parse_version(ascending[i]), *parse_version(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  // Text after the plus sign has to be well formed but plays no part in the comparison.
  EXPECT_EQ(*parse_version("1.2.3+build.5"), *parse_version("1.2.3"));
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.3 ", "1.2.-3", "1.2.3+"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdateSignature, TheCompiledInKeyParses) {
  // The key comes in as a macro from the build, so a mistyped key fails here instead of in every
  // later signature check.
  auto key = parse_public_key_base64(KB_UPDATE_PUBKEY);
  ASSERT_TRUE(key) << key.error();
}

TEST(UpdateSignature, StrictBase64) {
  // Three characters and one pad carry 2 bytes, four characters carry 3. The refused forms below
  // include missing padding, a pad in the middle, and a newline or space, which lenient decoders
  // often skip.
  EXPECT_EQ(base64_decode("aGk=").value(), "hi");
  EXPECT_EQ(base64_decode("aGkh").value(), "hi!");
  for (const char* bad : {"", "aGk", "aG=k", "a===", "aGk=\n", "aG k"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
