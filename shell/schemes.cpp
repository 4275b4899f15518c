// The view's two schemes: the application scheme serves the embedded interface, the local-file
// scheme the files of the local-file scope (with byte ranges, for media).
#include <brotli/decode.h>
#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "core/util/log.hpp"
#include "shell/shell.hpp"

namespace kb::shell {

namespace fs = std::filesystem;

namespace {

// Caps the body of one 206 answer at 16 MiB. The partial branch of on_file_request holds the whole
// range in memory, so this bounds what one request can allocate; full answers are streamed and
// don't need it.
constexpr std::size_t kMaxRangeBytes = 16 * 1024 * 1024;

// Has no trailing slash, so what request_path leaves after cutting it off still starts with "/".
std::string file_origin() { return std::string(kFileScheme) + "://localhost"; }

// ---- responses ------------------------------------------------------------------------

// Finishes the request with a body stream of `size` bytes.
void respond_stream(WebKitURISchemeRequest* request, int status, const char* reason, GInputStream* stream, gint64 size,
                    const std::string& content_type, const std::vector<std::pair<std::string, std::string>>& headers) {
  // The response takes its own reference on the stream, so callers keep theirs and may drop it
  // when this returns.
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The response takes ownership of `h` below, so it must not be freed here.
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void respond(WebKitURISchemeRequest* request, int status, const char* reason, GBytes* body,
             const std::string& content_type, const std::vector<std::pair<std::string, std::string>>& headers) {
  gsize size = 0;
  g_bytes_get_data(body, &size);
  // The memory stream keeps its own reference on `body`, so the caller's may go before WebKit has
  // read it all.
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
  respond_stream(request, status, reason, stream, static_cast<gint64>(size), content_type, headers);
}

void respond_text(WebKitURISchemeRequest* request, int status, const char* reason,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  g_autoptr(GBytes) body = g_bytes_new(reason, std::strlen(reason));
  respond(request, status, reason, body, "text/plain; charset=utf-8", headers);
}

// Gives the part of the URI between the origin and the first "?" or "#": origin + "/a/b.mp4?t=3"
// becomes "/a/b.mp4". A null URI or another origin gives an empty string. Percent escapes are left
// as they are.
std::string request_path(const char* uri, std::string_view origin) {
  std::string_view u(uri ? uri : "");
  if (u.substr(0, origin.size()) != origin) return {};
  u.remove_prefix(origin.size());
  auto cut = u.find_first_of("?#");
  if (cut != std::string_view::npos) u = u.substr(0, cut);
  return std::string(u);
}

// ---- the application scheme: the embedded interface -------------------------------------

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // Built before the lookup so that the 404 and 500 answers carry the policy too.
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Security-Policy", shell.csp},
                                                              {"Cache-Control", "no-cache"}};
  std::string path = request_path(webkit_uri_scheme_request_get_uri(request), kAppOrigin);
  if (path.empty() || path == "/") path = "/index.html";
  const WebAsset* asset = shell.ctx.assets.find(path);
  if (!asset) {
    respond_text(request, 404, "Not Found", headers);
    return;
  }
  // WebKit does not decode Brotli on custom schemes, so the page gets plain bytes.
  g_autofree guint8* out = static_cast<guint8*>(g_malloc(std::max<std::size_t>(asset->size, 1)));
  // Goes in as the buffer's capacity and comes out as the bytes written. An asset longer than its
  // recorded size therefore fails to decode, and a shorter one fails the comparison below. The
  // buffer has at least one byte because g_malloc(0) returns null.
  std::size_t out_size = asset->size;
  auto result = BrotliDecoderDecompress(asset->brotli.size(), asset->brotli.data(), &out_size, out);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset->size) {
    log::app()->error("embedded asset {} could not be decoded", path);
    respond_text(request, 500, "Internal Server Error", headers);
    return;
  }
  // The buffer passes to the GBytes; without the steal, g_autofree would free it a second time.
  g_autoptr(GBytes) body = g_bytes_new_take(g_steal_pointer(&out), out_size);
  respond(request, 200, "OK", body, std::string(asset->mime), headers);
}

// ---- the local-file scheme --------------------------------------------------------------

void on_file_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
      {"Access-Control-Expose-Headers", "Content-Range, Content-Length, Accept-Ranges"},
      {"Cache-Control", "no-store"}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // The page's origin differs from this scheme's, so WebKit may send a preflight before a request
  // with a Range header. It is answered before the path is looked at and opens no file.
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
    headers.emplace_back("Access-Control-Allow-Headers", "Range");
    respond_text(request, 204, "No Content", headers);
    return;
  }
  auto path = path_from_url_path(request_path(webkit_uri_scheme_request_get_uri(request), file_origin()));
  if (!path) {
    respond_text(request, 403, "Forbidden", headers);
    return;
  }
  // Opened through the scope: a link below the data folder is refused, never followed, and the
  // bytes come from the very file it let through.
  auto file = shell.app.scope.open(*path);
  if (!file) {
    // Only a missing file is told apart; every other refusal gets the same 403.
    if (file.error() == ScopeRefusal::missing) respond_text(request, 404, "Not Found", headers);
    else respond_text(request, 403, "Forbidden", headers);
    return;
  }
  // Taken once from the open file, so the range check, the Content-Range header and the stream
  // length all use the same number.
  const std::uint64_t size = file->size();
  std::string range_header;
  // The header text belongs to the request's headers, so it is copied. Without headers or a Range
  // among them, parse_range gets an empty string.
  if (SoupMessageHeaders* rh = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* r = soup_message_headers_get_one(rh, "Range")) range_header = r;
  }
  headers.emplace_back("Accept-Ranges", "bytes");
  std::string type(mime_type_for(file->path()));
  RangeRequest range = parse_range(range_header, size);
  if (range.outcome == RangeOutcome::unsatisfiable) {
    headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    respond_text(request, 416, "Range Not Satisfiable", headers);
    return;
  }
  if (range.outcome == RangeOutcome::partial) {
    // A long range is answered in part; the client asks again from where it ends.
    std::uint64_t last = std::min<std::uint64_t>(range.range.last, range.range.first + kMaxRangeBytes - 1);
    // Both ends are inclusive, hence the -1 above and the +1 here. For bytes 0 to 104857599 of a
    // 100 MiB file, `last` becomes 16777215 and `count` 16777216, and the header reads "bytes
    // 0-16777215/104857600".
    std::uint64_t count = last - range.range.first + 1;
    auto bytes = file->read_at(range.range.first, static_cast<std::size_t>(count));
    // A short read, as when the file shrank after its size was taken, can't be sent: Content-Range
    // would promise bytes that aren't there.
    if (!bytes || bytes->size() != count) {
      respond_text(request, 500, "Internal Server Error", headers);
      return;
    }
    headers.emplace_back("Content-Range", "bytes " + std::to_string(range.range.first) + "-" + std::to_string(last) +
                                              "/" + std::to_string(size));
    // g_bytes_new copies, so `bytes` may go when this branch returns.
    g_autoptr(GBytes) body = g_bytes_new(bytes->data(), bytes->size());
    respond(request, 206, "Partial Content", body, type, headers);
    return;
  }
  // The stream owns a descriptor of its own on the same open file.
  const int fd = ::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    respond_text(request, 403, "Forbidden", headers);
    return;
  }
  ::lseek(fd, 0, SEEK_SET);
  // WebKit can go on reading after this function has returned and `file` is gone; TRUE makes the
  // stream close the descriptor when done. A duplicate shares its offset with the original, hence
  // the rewind above: the stream reads from wherever the offset stands.
  g_autoptr(GInputStream) stream = g_unix_input_stream_new(fd, TRUE);
  respond_stream(request, 200, "OK", stream, static_cast<gint64>(size), type, headers);
}

}  // namespace

std::string app_prefix() { return std::string(kAppOrigin) + "/"; }

// The slash in the prefix matters: it keeps out a host that merely begins with the application's
// origin. The bare origin without a slash is not matched either.
bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  auto prefix = app_prefix();
  return u.substr(0, prefix.size()) == prefix;
}

// Needs shell.web_context to be set, and must run before the first page of either scheme is
// loaded.
void register_schemes(Shell& shell) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kFileScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kFileScheme).c_str());
  // The handlers get `shell` as a bare pointer with no destroy notification, so it must outlive
  // the requests of this context.
  webkit_web_context_register_uri_scheme(shell.web_context, std::string(kAppScheme).c_str(), on_app_request, &shell,
                                         nullptr);
  webkit_web_context_register_uri_scheme(shell.web_context, std::string(kFileScheme).c_str(), on_file_request, &shell,
                                         nullptr);
}

}  // namespace kb::shell
