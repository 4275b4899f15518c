/*
 * Finds a newer version, fetches its archive and exchanges the install for it, narrowing what is
 * accepted at each stage: the address, the signed comment, the archive's digest, then the unpacked
 * tree. `download` runs `check` afresh and hands its result to `install`, together with the lock
 * and the work folder, so one update keeps hold of the install across both calls. Both methods ask
 * `refusal` before touching the disk. Failures are returned as text for the page, and a failing
 * step first removes what it has put on disk.
 */
#include "shell/updater/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/net/download.hpp"
#include "core/net/http.hpp"
#include "core/net/loopback_override.hpp"
#include "core/util/files.hpp"
#include "core/util/log.hpp"
#include "core/util/text.hpp"
#include "shell/updater/signature.hpp"
#include "shell/updater/version.hpp"

namespace kb::updater {

namespace fs = std::filesystem;

namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, as an empty pattern matches at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// "scheme://authority" of an address, and the rest (path, query) after it.
std::pair<std::string_view, std::string_view> split_origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {url, {}};
  auto path = url.find_first_of("/?#", scheme_end + 3);
  if (path == std::string_view::npos) return {url, {}};
  return {url.substr(0, path), url.substr(path)};
}

// The plain description for the page; the detailed message (host and port) only in the log.
std::string http_failure(const net::HttpError& e) {
  log::app()->info("update request failed: {}", e.message);
  return e.description.empty() ? e.message : e.description;
}

// The signed trusted comment must name this product, platform and the offered version, so an
// older signed archive can't be replayed under a newer manifest.
std::expected<void, std::string> check_comment(const SignatureFile& sig, std::string_view version) {
  auto fields = comment_fields(sig.trusted_comment);
  const std::pair<const char*, std::string_view> wanted[] = {
      {"product", kProduct}, {"target", kTarget}, {"arch", kArch}, {"version", version}};
  // A missing field is refused just like one with the wrong value. Further fields in the comment
  // are ignored.
  for (const auto& [key, value] : wanted) {
    auto it = fields.find(key);
    if (it == fields.end() || it->second != value)
      return std::unexpected(fmt::format("the signed {} is not {}", key, value));
  }
  return {};
}

// Last look at the unpacked tree while the install is still untouched: a failure here costs only
// the work folder, not a swap and a rollback.
std::expected<void, std::string> check_new_tree(const fs::path& tree, std::string_view version) {
  std::error_code ec;
  auto exe = tree / kExecutableName;
  // Does not follow links, so a symbolic link under the executable's name is refused even when it
  // leads to a real program.
  auto st = fs::symlink_status(exe, ec);
  if (ec || st.type() != fs::file_type::regular) return std::unexpected("the archive has no executable `kettlebrim`");
  if ((st.permissions() & fs::perms::owner_exec) == fs::perms::none)
    return std::unexpected("`kettlebrim` in the archive is not executable");
  char magic[4] = {};
  std::ifstream in(exe, std::ios::binary);
  // A file shorter than four bytes fails the read and is refused too. The literal is in two pieces
  // because "E" is a hex digit and would otherwise be taken into the \x escape.
  if (!in.read(magic, sizeof magic) || std::string_view(magic, sizeof magic) !=
                                           "\x7f"
                                           "ELF")
    return std::unexpected("`kettlebrim` in the archive is not a program");
  auto info = read_install_info(tree);
  if (!info) return std::unexpected("the archive's install.json can't be read: " + info.error());
  // Ties the tree's own description to the version from the signed comment, which `install` passes
  // in.
  if (info->product != kProduct || info->target != kTarget || info->arch != kArch || info->version != version)
    return std::unexpected("the archive's install.json does not describe the signed version");
  // Such a tree would refuse every later update as a package manager's install.
  if (info->managed) return std::unexpected("the archive's install.json marks it as a package manager's install");
  return {};
}

}  // namespace

void resolve_endpoint(Settings& settings, std::string_view endpoint_template, const char* origin_override) {
  std::string url(endpoint_template);
  url = replace_all(url, "{{target}}", kTarget);
  url = replace_all(url, "{{arch}}", kArch);
  url = replace_all(url, "{{current_version}}", settings.current_version);
  // Cleared first, so settings resolved a second time don't keep permission for plain http from an
  // earlier override.
  settings.http_origin.reset();
  // Only a test service on this machine may stand in, and only as a bare origin.
  if (auto origin = net::loopback_override(kUpdateOriginVariable, origin_override, net::OverrideForm::origin)) {
    // Only the origin is exchanged; path and query still come from the filled-in template, so a
    // test service sees the same request.
    url = *origin + std::string(split_origin(url).second);
    auto parts = net::parse_http_url(*origin);
    // An https override needs no exception, so `http_origin` stays unset for it and `url_allowed`
    // keeps requiring https everywhere.
    if (parts && parts->scheme == "http") settings.http_origin = std::move(*origin);
  }
  settings.manifest_url = std::move(url);
}

// "body" is present even without notes, as null, so the page can tell no notes from empty ones.
json::Json offer_json(const Manifest& manifest, std::string_view current_version) {
  return {{"version", manifest.version},
          {"currentVersion", std::string(current_version)},
          {"body", manifest.notes ? json::Json(*manifest.notes) : json::Json(nullptr)}};
}

Updater::Updater(Settings settings) : settings_(std::move(settings)) {
  if (settings_.root) {
    // The siblings are named after the root's last component, and unpacking refuses to pass
    // through symbolic links: work on the resolved folder.
    std::error_code ec;
    // Resolves links in the part of the path that exists and accepts a missing tail. If that
    // fails, the path is only tidied as text.
    auto resolved = fs::weakly_canonical(*settings_.root, ec);
    if (ec) resolved = settings_.root->lexically_normal();
    // A trailing slash leaves an empty last component: "/opt/app/" becomes "/opt/app". Otherwise
    // the sibling folders would be named inside the root instead of beside it.
    if (!resolved.has_filename()) resolved = resolved.parent_path();
    settings_.root = resolved;
  }
}

// Applied to both the manifest's address and the archive address the manifest names. Text that
// can't be parsed is refused. The plain http exception compares the entire origin, not a prefix,
// so port 8080 doesn't pass for port 80.
bool Updater::url_allowed(std::string_view url) const {
  auto parts = net::parse_http_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return settings_.http_origin && split_origin(url).first == *settings_.http_origin;
}

std::expected<std::optional<Manifest>, std::string> Updater::check() const {
  auto failed = [](std::string why) { return std::unexpected("update check failed: " + why); };
  // Offering what could never be installed would only end in a refusal; the service isn't asked.
  if (auto why = never_updates(settings_.root)) {
    log::app()->info("no update is offered: {}", *why);
    return std::optional<Manifest>{};
  }
  if (!url_allowed(settings_.manifest_url)) return failed("the update address must use https");
  auto current = parse_version(settings_.current_version);
  if (!current) return failed("the running version is not a version");
  auto client = net::make_client({.timeout = settings_.manifest_timeout,
                                  .connect_timeout = settings_.connect_timeout,
                                  .user_agent = std::string(net::user_agent()),
                                  .redirects = net::RedirectPolicy::https_only});
  std::string body;
  bool too_large = false;
  auto answer = net::http_request(client, "GET", settings_.manifest_url)
                    .on_data([&](std::string_view chunk) {
                      // Measured before appending, so `body` never grows past the limit. The
                      // assignment yields true and its negation returns false, which tells the
                      // request to stop.
                      if (body.size() + chunk.size() > kMaxManifestBytes) return !(too_large = true);
                      body.append(chunk);
                      return true;
                    })
                    .send();
  // Tested before `answer`, so a transfer stopped by the callback is reported as too large
  // whatever `send` returns.
  if (too_large) return failed("the manifest is too large");
  if (!answer) return failed(http_failure(answer.error()));
  if (answer->status == 204) return std::optional<Manifest>{};
  if (answer->status != 200) return failed("the server answered " + net::status_text(answer->status));
  auto manifest = parse_manifest(body);
  if (!manifest) return failed(manifest.error());
  if (!url_allowed(manifest->url)) return failed("the archive address must use https");
  // An equal or lower version counts as no update, so a manifest can't take the install backwards:
  // with 1.2.0 running, 1.2.0 and 1.2.0-rc.1 offer nothing, while 1.2.1 does.
  if (*parse_version(manifest->version) <= *current) return std::optional<Manifest>{};
  return std::optional<Manifest>(std::move(*manifest));
}

std::optional<std::string> Updater::refusal() const { return install_refusal(settings_.root, settings_.writable); }

// The order matters: the lock comes before the sweep, and the work folder is made only after the
// manifest and signed comment have passed, so a refusal up to then leaves no files to remove. An
// early return also drops the lock.
std::expected<Downloaded, std::string> Updater::download(const DownloadOptions& options) const {
  if (auto why = refusal()) return std::unexpected(*why);
  const fs::path& root = *settings_.root;
  // Held from the sweep to the swap: another update's files are never taken for leftovers.
  auto lock = lock_install(root);
  if (!lock) return std::unexpected(lock.error());
  remove_leftovers(**lock, root);
  // Asks the service again instead of taking an earlier offer, which may be out of date by now.
  auto checked = check();
  if (!checked) return std::unexpected(checked.error());
  if (!*checked) return std::unexpected("no update is available");
  const Manifest& manifest = **checked;
  auto failed = [](std::string why) { return std::unexpected("update download failed: " + why); };
  auto refused = [](std::string why) { return std::unexpected("the update's signature is not valid: " + why); };

  auto key = parse_public_key_base64(settings_.public_key);
  if (!key) return refused(key.error());
  auto sig_file = base64_decode(manifest.signature);
  if (!sig_file) return refused("the signature is not base64");
  auto sig = parse_signature(*sig_file);
  if (!sig) return refused(sig.error());
  // Everything but the archive's digest is checked before a byte of it is fetched.
  if (auto ok = verify_comment(*key, *sig); !ok) return refused(ok.error());
  if (auto ok = check_comment(*sig, manifest.version); !ok) return refused(ok.error());

  auto folder = make_work_folder(root);
  if (!folder) return failed("could not create a folder beside the install: " + folder.error());
  const fs::path file = *folder / "kettlebrim.tar.gz";
  // From here on a failure has to call this before returning. It holds its own copy of the path.
  auto discard = [folder = *folder] { remove_work_folder(folder); };
  net::DownloadOptions params;
  params.url = manifest.url;
  // No `timeout` is passed, unlike in `check`, since a large archive may rightly take long; a
  // low-speed rule is given instead.
  params.client = net::make_client({.connect_timeout = settings_.connect_timeout,
                                    .user_agent = std::string(net::user_agent()),
                                    .redirects = net::RedirectPolicy::https_only,
                                    .low_speed = net::ClientOptions::LowSpeed{1024, std::chrono::seconds(60)}});
  params.root = *folder;
  params.destination = file;
  params.mode = 0600;
  params.limit = settings_.max_archive_bytes;
  // The announced size can only tighten the limit: 40 MiB under the default 256 MiB allows 40 MiB,
  // while an announced 300 MiB still allows 256.
  if (manifest.size && *manifest.size < params.limit) params.limit = *manifest.size;
  params.accept = [](long status) { return status == 200; };
  Blake2b hash;
  // Hashes the pieces as they arrive, so the file needn't be read again for the digest. `hash` is
  // captured by reference and must outlive the download call.
  params.on_piece = [&](std::string_view piece) { hash.update(piece); };
  params.progress = options.progress;
  auto fetched = net::download(params);
  if (!fetched) {
    discard();
    const net::DownloadError& e = fetched.error();
    if (e.http) log::app()->info("update request failed: {}", e.http->message);
    return std::unexpected(
        net::download_failure_text(e, {.other = "update download failed: {text}",
                                       .status = "update download failed: the server answered {status}",
                                       .too_large = "update download failed: the archive is larger than allowed",
                                       .open = "update download failed: could not create the download file: {text}",
                                       .write = "update download failed: could not write the download: {text}",
                                       .finish = "update download failed: could not write the download",
                                       .plain = true}));
  }
  // The archive's bytes count as verified only past this line. The comma runs `discard` first,
  // then returns the error.
  if (auto ok = verify_digest(*key, *sig, hash.finish()); !ok) return discard(), refused(ok.error());
  // Moving the lock into the result keeps it held between the two calls, until the result and its
  // copies are dropped.
  return Downloaded{file, manifest.version, std::move(*lock), *folder};
}

// Takes two kinds of input: a result of `download`, with lock and work folder, or a bare archive
// file, for which it gets both itself. The archive is consumed either way, on failure as well, so
// another attempt needs a new download.
std::expected<void, std::string> Updater::install(const Downloaded& downloaded) const {
  auto drop_archive = [&] {
    // Inside a work folder the archive goes with the folder; only a file lying elsewhere needs
    // removing by itself.
    if (downloaded.folder.empty()) files::remove_quietly(downloaded.file);
  };
  auto drop_all = [&] {
    drop_archive();
    if (!downloaded.folder.empty()) remove_work_folder(downloaded.folder);
  };
  // Asked again because the install may have changed since the download.
  if (auto why = refusal()) return drop_all(), std::unexpected(*why);
  const fs::path& root = *settings_.root;
  // This copy keeps the lock until the method returns, through the swap and the cleanup.
  std::shared_ptr<InstallLock> lock = downloaded.lock;
  if (!lock) {
    auto taken = lock_install(root);
    if (!taken) return drop_all(), std::unexpected(taken.error());
    lock = std::move(*taken);
  }
  auto failed = [](std::string why) { return std::unexpected("update install failed: " + why); };
  fs::path work = downloaded.folder;
  if (work.empty()) {
    auto made = make_work_folder(root);
    if (!made) return drop_archive(), failed("could not create a folder beside the install: " + made.error());
    work = *made;
  }
  auto discard_work = [&] { remove_work_folder(work); };
  // The new tree, swapped with the root from inside the work folder (the root's file system).
  const fs::path staged = work / kArchiveTopFolder;
  // `mkdir` fails on an existing name, so success proves the folder is new and empty, as
  // `unpack_archive` needs. It stays private to this user while it is being filled.
  if (::mkdir(staged.c_str(), 0700) != 0) {
    // Saved at once, since the cleanup calls below may overwrite `errno`.
    int error = errno;
    drop_archive();
    discard_work();
    return failed("could not create a folder beside the install: " + text::os_error(error));
  }
  auto unpacked = unpack_archive(downloaded.file, staged, settings_.unpack);
  // The archive's space is given back before the swap.
  files::remove_quietly(downloaded.file);
  // Looked at only after the archive is removed, so the file goes whether unpacking worked or not.
  if (!unpacked) return discard_work(), failed(unpacked.error());
  if (auto ok = check_new_tree(staged, downloaded.version); !ok) return discard_work(), failed(ok.error());
  // The install is readable by everyone, as before.
  ::chmod(staged.c_str(), 0755);
  ReadBack read_back = settings_.read_back;
  if (!read_back) {
    // Repeats the version check through the root's final path, which `check_new_tree` could not do
    // from the work folder. An error here makes `swap_in` roll back.
    read_back = [version = downloaded.version](const fs::path& r) -> std::expected<void, std::string> {
      auto info = read_install_info(r);
      if (!info) return std::unexpected(info.error());
      if (info->version != version) return std::unexpected("install.json names version " + info->version);
      return {};
    };
  }
  auto swapped = swap_in(root, staged, read_back);
  // When the old tree could not be put back it stays in the work folder, which the log names.
  std::error_code ec;
  // Only a definite "not found" removes the folder. A lookup that fails for another reason gives a
  // different type and keeps it.
  if (fs::symlink_status(staged, ec).type() == fs::file_type::not_found) discard_work();
  if (!swapped) return failed(swapped.error());
  log::app()->info("updated to {}", downloaded.version);
  return {};
}

}  // namespace kb::updater
