/*
 * Sends HTTP requests through libcurl and parses the addresses and head lines they need. A
 * `RequestBuilder` gathers the request; `send` hands it to `Exchange`, which checks it and then
 * runs one hop per address, each with a fresh libcurl handle. During a hop libcurl calls back into
 * one `Transfer`, which records the head, feeds the caller's sinks or collects the body, and notes
 * why a transfer was stopped from this side. Once the hop ends, `run` follows a same-origin
 * redirect, returns the response, or has `failure_of` turn the flags and libcurl's code into an
 * error.
 */
#include "core/net/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#if !defined(KB_PRODUCT_NAME) || !defined(KB_APP_VERSION)
#error "KB_PRODUCT_NAME and KB_APP_VERSION are set by core/net/deps.cmake"
#endif

namespace kb::net {

namespace {

std::once_flag global_once;

// The lambda takes `unsigned char` because `std::tolower` is undefined for negative values, which
// a plain `char` above 0x7f can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// C0 controls but tab, and DEL: libcurl passes CR/LF through (another header smuggled in) and
// cuts a value at NUL without a word.
bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Without the cast, bytes of UTF-8 text would be negative where `char` is signed and would
    // count as controls below 0x20.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// `header_list` joins name and value as "name: value", so a colon, blank or control character in
// the name would move the split or break the line. Bytes above 0x7f pass.
bool valid_header_name(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c <= 0x20 || c == 0x7f || c == ':';
  });
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// None when the address does not parse or lacks a part; callers then treat it as matching no
// origin.
std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<Origin> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      out = Origin{lower(scheme), lower(host), port};
    // Each part is a separate allocation owned by the caller. They are freed outside the `if`
    // because the chain may fail after the first ones were made; `curl_free` accepts null for the
    // rest.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Only the statuses that send the client to another address: 300 and 304 are left out and count as
// ordinary answers.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the libcurl callbacks of one hop share, handed to them as their user pointer. The sink
// pointers borrow from the `RequestBuilder`, which must outlive the hop. A new hop starts with a
// new one, so no header or body of a followed same-origin redirect carries over.
struct Transfer {
  HttpResponse response;
  const DataSink* on_data = nullptr;
  std::stop_token cancel;
  const HeadSink* on_head = nullptr;
  bool head_seen = false;
  // A 3xx answer that we may follow ourselves: its body is kept away from the sinks.
  bool hold_redirects = false;
  // Set when a head with a status of 200 or more has ended; stays empty if the transfer failed
  // before that, so an error can tell whether the server had answered.
  std::optional<long> final_status;
  bool head_only = false;
  // Marks a stop made on purpose after the head: libcurl reports it as a failed write, and `run`
  // takes it as success.
  bool head_done = false;
  bool aborted_by_caller = false;
  std::optional<std::size_t> body_limit;
  bool too_large = false;
};

// Keeps a piece of a collected body, unless it would pass the limit.
bool collect(Transfer* t, const char* data, std::size_t n) {
  // Phrased as a subtraction so that adding sizes cannot overflow, with `std::min` keeping it from
  // going below zero. With a limit of 10 and 8 bytes held, a piece of 2 fits and one of 3 is
  // refused whole.
  if (t->body_limit && n > *t->body_limit - std::min(*t->body_limit, t->response.body.size())) {
    t->too_large = true;
    return false;
  }
  t->response.body.append(data, n);
  return true;
}

// libcurl calls this once per head line, the status line and the closing blank line included.
// Returning `n` goes on; any other count ends the transfer with a write error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  HeadLine line = parse_head_line(std::string_view(data, n));
  switch (line.kind) {
    case HeadLine::Kind::status:
      // A new head (after 100 Continue or a redirect) replaces the previous one.
      t->response.headers.clear();
      // A status line without a number leaves the earlier status in place.
      if (line.status) t->response.status = *line.status;
      return n;
    case HeadLine::Kind::end:
      // End of one head: informational heads are followed by the real one.
      if (t->response.status >= 200) t->final_status = t->response.status;
      // Any final head ends a head-only request, a redirect's included, so that one is returned
      // and not followed.
      if (t->head_only && t->response.status >= 200) {
        t->head_done = true;
        return 0;  // stop here; the body is not wanted
      }
      return n;
    case HeadLine::Kind::field:
      t->response.headers.emplace_back(std::move(line.name), std::move(line.value));
      return n;
    // Lines that are neither status, field nor end are skipped without ending the transfer.
    case HeadLine::Kind::other:
      break;
  }
  return n;
}

// Hands a piece to a caller's sink; exceptions must not cross libcurl's C frames.
template <typename Sink, typename Arg>
bool call_sink(Transfer* t, const Sink& sink, const Arg& arg) {
  try {
    if (sink(arg)) return true;
  } catch (...) {
  }
  // A sink that returns false and one that throws look the same from here on: `failure_of` reports
  // both as aborted, not as libcurl's write error.
  t->aborted_by_caller = true;
  return false;
}

// Receives the body in pieces. A refusal returns CURL_WRITEFUNC_ERROR, and the reason is left in
// the flags of `Transfer`, since libcurl's code alone cannot tell a full limit from a caller's
// stop.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->head_only) {
    t->head_done = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // Comes before the head sink, so under the same-origin policy neither sink sees a 3xx answer.
  // Its body is still collected, because the redirect may turn out not to be followed and is then
  // the response itself.
  if (t->hold_redirects && is_redirect(t->response.status)) return collect(t, data, n) ? n : CURL_WRITEFUNC_ERROR;
  // The head sink runs with the first body piece, once per hop, and not when the head ends: an
  // answer without a body never triggers it.
  if (!t->head_seen) {
    t->head_seen = true;
    if (t->on_head && *t->on_head && !call_sink(t, *t->on_head, t->response)) return CURL_WRITEFUNC_ERROR;
  }
  // A data sink takes the place of collecting: `response.body` stays empty and the body limit is
  // not applied to what the sink gets.
  if (t->on_data && *t->on_data) return call_sink(t, *t->on_data, std::string_view(data, n)) ? n : CURL_WRITEFUNC_ERROR;
  return collect(t, data, n) ? n : CURL_WRITEFUNC_ERROR;
}

// libcurl calls this repeatedly, also while no bytes arrive, which is how a stop request ends a
// stalled transfer. A non-zero result aborts it.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->cancel.stop_possible()) return 0;
  if (t->cancel.stop_requested()) t->aborted_by_caller = true;
  return t->aborted_by_caller ? 1 : 0;
}

// Name lookup, connection and TLS failures all count as `connect`: no answer was had from the
// server. The write and callback errors caused by our own stops would fall to `transfer`, but
// `failure_of` handles those before asking here.
HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpError::Kind::connect;
    case CURLE_PARTIAL_FILE:
      return HttpError::Kind::incomplete;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::invalid_request;
    default:
      return HttpError::Kind::transfer;
  }
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Why a request may not be sent as it stands; none when it may. Texts name the header, never
// its value (it may be a key).
std::optional<std::string> refusal(const std::string& method, const HeaderList& headers,
                                   const std::optional<std::string>& user_agent) {
  // The method goes into the request line as it is, where a space would end it early.
  if (method.empty() || has_control(method) || method.find(' ') != std::string::npos)
    return fmt::format("invalid method `{}`", method);
  for (const auto& [k, v] : headers) {
    // The bad name is not quoted, unlike in the next check, where the name has already passed.
    if (!valid_header_name(k)) return "invalid header name";
    if (has_control(v)) return fmt::format("invalid value for header `{}`", k);
  }
  if (user_agent && has_control(*user_agent)) return "invalid user agent";
  return std::nullopt;
}

// The handle of one hop and the lists it points into, freed together.
struct Easy {
  // May be null when libcurl cannot make a handle; `hop` checks it before setting anything.
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_mime* mime = nullptr;
  // libcurl writes here during the transfer, so it lives as long as the handle. It starts empty,
  // which later means that libcurl gave no detail.
  char errbuf[CURL_ERROR_SIZE] = {0};

  Easy() = default;
  // A copy would free the same handle and lists twice.
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    // The transfer is over here. The form is freed last, after the handle that refers to it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_mime_free(mime);
  }
};

// The returned list belongs to the caller; `hop` stores it in `Easy`, which frees it. Repeated
// names stay as separate lines, in the order they were added.
curl_slist* header_list(const HeaderList& headers) {
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) {
    // "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove it).
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    // libcurl copies the line, so the temporary string may go.
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl would otherwise send "Expect: 100-continue" on larger bodies and wait for an answer.
  return curl_slist_append(list, "Expect:");
}

// The address, the protocols, the callbacks into `t` and the headers.
void set_exchange(Easy& easy, const std::string& url, Transfer& t) {
  // libcurl copies the address but keeps bare pointers to `errbuf`, the header list and `t`: all
  // three must stay where they are until the transfer ends.
  CURL* curl = easy.curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, easy.errbuf);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this `on_transfer_info` would not run and a cancel
  // would go unseen while waiting.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Loopback traffic never goes through a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
}

// The redirects libcurl follows itself (same-origin ones are followed hop by hop by `send`).
void set_redirects(CURL* curl, RedirectPolicy policy, const std::string& url) {
  // Policies not named here, `same_origin` among them, keep libcurl's default of not following.
  // Must run after `set_exchange`, whose wider list of redirect protocols is narrowed below.
  if (policy == RedirectPolicy::any || policy == RedirectPolicy::cross_host_https_only) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  } else if (policy == RedirectPolicy::https_only) {
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (policy == RedirectPolicy::cross_host_https_only) {
    auto parts = parse_http_url(url);
    bool loopback = parts && is_loopback_host(parts->host);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, loopback ? "http,https" : "https");
  }
}

void set_limits(CURL* curl, const ClientOptions& opt, std::optional<std::chrono::milliseconds> timeout,
                const std::optional<std::string>& user_agent) {
  // The request's own limit wins over the client's. It is set on each hop's handle, so a chain of
  // same-origin redirects may take longer in total than one limit.
  if (auto limit = timeout ? timeout : opt.timeout)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  if (opt.connect_timeout)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout->count()));
  // Ends a transfer that stays below the given speed for the whole duration; libcurl reports it as
  // a timeout, so it surfaces as `Kind::timeout`.
  if (opt.low_speed) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(opt.low_speed->bytes_per_second));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(opt.low_speed->duration.count()));
  }
  if (user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent->c_str());
}

// `method` is in upper case; `body` outlives the transfer.
void set_method_and_body(Easy& easy, const std::string& method, bool send_body, const std::optional<std::string>& body,
                         const std::optional<std::vector<FormPart>>& form) {
  CURL* curl = easy.curl;
  // Returns before the body is looked at, so a GET goes out without one even if the builder holds
  // a body or form.
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    return;
  }
  // NOBODY makes libcurl expect no body; changing only the method word to HEAD would leave it
  // waiting for one.
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return;
  }
  // Changes only the word sent; the options below decide whether there is a body. A PUT with a
  // body is thus a POST under another name, and a DELETE without one a GET under another name.
  if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // A form wins over a plain body when both are set.
  if (send_body && form) {
    easy.mime = curl_mime_init(curl);
    for (const auto& part : *form) {
      curl_mimepart* field = curl_mime_addpart(easy.mime);
      curl_mime_name(field, part.name.c_str());
      // The explicit size lets the data hold NUL bytes; libcurl copies it.
      curl_mime_data(field, part.data.data(), part.data.size());
      if (part.file_name) curl_mime_filename(field, part.file_name->c_str());
      if (part.content_type) curl_mime_type(field, part.content_type->c_str());
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, easy.mime);
  } else if (send_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, and a null pointer would make it ask its read callback for
    // data. A POST without a body therefore points at a string that lives for the whole program.
    static const std::string empty;
    const std::string& b = body ? *body : empty;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, b.data());
    // Without the size libcurl would measure the body with `strlen` and cut it at the first NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
  }
}

// Where a finished 3xx answer points, when that is `origin` again.
std::optional<std::string> same_origin_target(CURL* curl, const Origin& origin) {
  char* target = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target) return std::nullopt;
  auto to = origin_of(target);
  if (!to || *to != origin) return std::nullopt;
  return std::string(target);
}

// What one exchange with one address gave.
struct Hop {
  CURLcode code = CURLE_OK;
  Transfer transfer;
  std::string detail;                    // libcurl's own words for a failure, when it has any
  std::optional<std::string> follow_to;  // a same-origin redirect to follow
};

// Our own stops are checked first, since libcurl knows them only as write or callback errors.
// `body_limit` must be the limit the hop ran with: `too_large` is set only when there was one,
// which makes the dereference valid. Of the two texts the first is the detailed one, the second
// libcurl's general wording for the code.
HttpError failure_of(const Hop& hop, std::optional<std::size_t> body_limit) {
  using Kind = HttpError::Kind;
  const Transfer& t = hop.transfer;
  if (t.too_large) {
    std::string text = fmt::format("the answer is larger than {} bytes", *body_limit);
    return HttpError{Kind::too_large, text, text, t.final_status};
  }
  if (t.aborted_by_caller) return HttpError{Kind::aborted, "transfer aborted", "transfer aborted", t.final_status};
  std::string plain = curl_easy_strerror(hop.code);
  std::string detail = hop.detail.empty() ? plain : hop.detail;
  return HttpError{kind_of(hop.code), detail, plain, t.final_status};
}

}  // namespace

// Reached from the client's constructor and from `parse_http_url`, which can run before there is a
// client; the flag lets many threads call it while the setup runs once.
void global_init() {
  std::call_once(global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view user_agent() { return KB_PRODUCT_NAME "/" KB_APP_VERSION; }

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) { global_init(); }

std::shared_ptr<HttpClient> make_client(ClientOptions options) {
  return std::make_shared<HttpClient>(std::move(options));
}

// Names are stored in lower case by `parse_head_line`, so `lower_name` must be too:
// "Content-Length" finds nothing. Of repeated headers the first is returned; the pointer holds
// only while the response and its headers stay unchanged.
const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return &v;
  return nullptr;
}

std::optional<UrlParts> parse_http_url(std::string_view url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  // libcurl needs a NUL-terminated string, which a view does not promise.
  std::string text(url);
  std::optional<UrlParts> out;
  // No guessing and no default scheme: an address must say http:// or https://.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string s = lower(scheme);
      if (s == "http" || s == "https") out = UrlParts{s, host};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

std::string without_trailing_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Judges the text only and looks nothing up: a name other than "localhost" is not loopback, even
// if it resolves to 127.0.0.1.
bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  // Addresses carry IPv6 hosts as "[::1]", but `inet_pton` takes them without brackets.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Does not fail on a bad address: the error is kept in the builder and comes back from `send`, so
// the calls can be chained without a check. A null client is replaced by one with the default
// options.
RequestBuilder http_request(std::shared_ptr<HttpClient> client, std::string_view method, std::string_view url) {
  RequestBuilder b;
  b.client_ = client ? std::move(client) : make_client();
  b.method_ = std::string(method);
  b.url_ = std::string(url);
  if (!parse_http_url(url)) b.url_error_ = fmt::format("invalid address `{}`: expected an http or https URL", url);
  return b;
}

// Adds without replacing, so calling it twice with one name sends both lines. The name and value
// are checked only when the request is sent.
RequestBuilder& RequestBuilder::header(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}
RequestBuilder& RequestBuilder::body(std::string bytes) {
  body_ = std::move(bytes);
  return *this;
}
RequestBuilder& RequestBuilder::multipart(std::vector<FormPart> parts) {
  form_ = std::move(parts);
  return *this;
}
RequestBuilder& RequestBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}
RequestBuilder& RequestBuilder::user_agent(std::string text) {
  user_agent_ = std::move(text);
  return *this;
}
RequestBuilder& RequestBuilder::on_data(DataSink sink) {
  on_data_ = std::move(sink);
  return *this;
}
RequestBuilder& RequestBuilder::cancel(std::stop_token token) {
  cancel_ = std::move(token);
  return *this;
}
RequestBuilder& RequestBuilder::on_head(HeadSink sink) {
  on_head_ = std::move(sink);
  return *this;
}
RequestBuilder& RequestBuilder::head_only() {
  head_only_ = true;
  return *this;
}
// Bounds only a body collected into the response, not one handed to a data sink.
RequestBuilder& RequestBuilder::body_limit(std::size_t bytes) {
  body_limit_ = bytes;
  return *this;
}

// One request's exchanges: a hop per address until an answer is not a redirect to follow.
class Exchange {
 public:
  // Keeps only a reference, so the request must outlive this object; `send` uses it within a
  // single expression.
  explicit Exchange(const RequestBuilder& request) : r_(request) {}

  std::expected<HttpResponse, HttpError> run() const {
    using Kind = HttpError::Kind;
    const auto& opt = r_.client_->options();
    auto ua = r_.user_agent_ ? r_.user_agent_ : opt.user_agent;
    // The address error comes first; nothing is sent until both checks have passed.
    std::optional<std::string> refused = r_.url_error_ ? r_.url_error_ : refusal(r_.method_, r_.headers_, ua);
    if (refused) return std::unexpected(HttpError{Kind::invalid_request, *refused, *refused, {}});

    std::string url = r_.url_;
    std::string method = r_.method_;
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A POST counts as having a body even when none was given, so it goes out with an empty one.
    bool send_body = r_.body_.has_value() || r_.form_.has_value() || method == "POST";
    // Taken once from the first address, and every later target is compared with it. For other
    // policies it stays empty, which turns following off here.
    std::optional<Origin> origin = opt.redirects == RedirectPolicy::same_origin ? origin_of(url) : std::nullopt;
    for (int hops = 0;; ++hops) {
      // Hops 0 to 9 may each follow a redirect, so at most eleven requests are made. The eleventh
      // runs without an origin: if it is redirected too, that 3xx answer is returned as the
      // response.
      auto done = hop(url, method, send_body, ua, hops < 10 ? origin : std::nullopt);
      if (!done)
        return std::unexpected(
            HttpError{Kind::transfer, "could not start an HTTP request", "could not start an HTTP request", {}});
      if (done->follow_to) {
        // The form or body is dropped together with the method; for the other redirects both are
        // sent again to the new address.
        if (redirect_becomes_get(done->transfer.response.status, method)) {
          method = "GET";
          send_body = false;
        }
        url = std::move(*done->follow_to);
        continue;
      }
      const Transfer& t = done->transfer;
      // A head-only request stopped by `on_header` ends with a libcurl error, yet has all it
      // wanted.
      if (done->code == CURLE_OK || (t.head_only && t.head_done)) return std::move(done->transfer.response);
      return std::unexpected(failure_of(*done, r_.body_limit_));
    }
  }

 private:
  // None when libcurl could not make a handle.
  std::optional<Hop> hop(const std::string& url, const std::string& method, bool send_body,
                         const std::optional<std::string>& ua, const std::optional<Origin>& origin) const {
    const auto& opt = r_.client_->options();
    Easy easy;
    if (!easy.curl) return std::nullopt;
    Hop out;
    // The callbacks write through this reference into `out`, which stays in place until
    // `curl_easy_perform` has returned.
    Transfer& t = out.transfer;
    t.on_data = &r_.on_data_;
    t.cancel = r_.cancel_;
    t.on_head = &r_.on_head_;
    t.head_only = r_.head_only_;
    t.body_limit = r_.body_limit_;
    t.hold_redirects = opt.redirects == RedirectPolicy::same_origin;
    easy.headers = header_list(r_.headers_);
    // Runs after the header list is built, because it hands that list to libcurl, and before
    // `set_redirects`, which overrides one of its options.
    set_exchange(easy, url, t);
    set_redirects(easy.curl, opt.redirects, url);
    set_limits(easy.curl, opt, r_.timeout_, ua);
    set_method_and_body(easy, method, send_body, r_.body_, r_.form_);

    // Blocks until the exchange ends; the callbacks, and so the caller's sinks, run on this thread
    // inside this call.
    out.code = curl_easy_perform(easy.curl);
    out.detail = easy.errbuf;
    // The address that answered last, which differs from `url` when libcurl followed redirects
    // itself. It belongs to the handle and is copied before `easy` is destroyed.
    char* effective = nullptr;
    if (curl_easy_getinfo(easy.curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      t.response.url = effective;
    if (out.code == CURLE_OK && origin && is_redirect(t.response.status))
      out.follow_to = same_origin_target(easy.curl, *origin);
    return out;
  }

  const RequestBuilder& r_;
};

// Leaves the builder as it was, so the same request can be sent again.
std::expected<HttpResponse, HttpError> RequestBuilder::send() const { return Exchange(*this).run(); }

// Sorts one raw head line by its shape, status line first, then the blank line, then "name:
// value". The line end is removed before, so "\r\n" alone counts as the end of the head.
HeadLine parse_head_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HeadLine out;
  if (line.starts_with("HTTP/")) {
    out.kind = HeadLine::Kind::status;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long status = 0;
      // Reads digits up to the first other character: "HTTP/1.1 404 Not Found" gives 404, and
      // "HTTP/2 200" works without a reason phrase. With a space but no digits the status is 0;
      // without a space it stays unset.
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        status = status * 10 + (line[i] - '0');
      out.status = status;
    }
    return out;
  }
  if (line.empty()) {
    out.kind = HeadLine::Kind::end;
    return out;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return out;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  out.kind = HeadLine::Kind::field;
  // Lowered here so that `HttpResponse::header` can compare names exactly.
  out.name = lower(line.substr(0, colon));
  out.value = std::string(value);
  return out;
}

// A POST answered with 301, 302 or 303 goes on as a GET; a PUT does so only for 303. With 307 and
// 308 method and body are kept.
bool redirect_becomes_get(long status, std::string_view method) {
  return status == 303 || ((status == 301 || status == 302) && method == "POST");
}

// Encodes byte by byte, so each byte of a UTF-8 character gets its own escape: "a b/é" becomes
// "a%20b%2F%C3%A9". An existing "%" is escaped too, so text that is already encoded would be
// encoded twice.
std::string encode_path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned value is needed below: a negative `char` shifted right would index outside
    // `hex`.
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The high half comes first: "/" is 0x2F, giving "2" and then "F".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The phrases are fixed here and do not come from the server, whose own phrase `parse_head_line`
// drops. They are literals, so the returned view stays valid.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // An empty view tells `status_text` that the number has no phrase.
    default:
      return {};
  }
}

// 404 gives "404 Not Found"; a number outside the table, such as 599, gives just "599" with no
// trailing space.
std::string status_text(long status) {
  auto phrase = reason_phrase(status);
  if (phrase.empty()) return std::to_string(status);
  return fmt::format("{} {}", status, phrase);
}

}  // namespace kb::net
