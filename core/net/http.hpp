// The program's one HTTP client. Every request of the program (crash upload, price list, model
// and tool downloads, providers) goes through `http_request` on a shared `HttpClient`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kb::net {

// Must run before any thread starts (libcurl's global set-up is not thread-safe everywhere).
// Later calls do nothing.
void global_init();

// "Kettlebrim/0.1.1": the product name and version the build defines, for every request that
// names its sender.
std::string_view user_agent();

// Which 3xx answers are followed. An answer that is not followed is returned as it is.
enum class RedirectPolicy {
  none,
  // Only to the same scheme, host and port, so credentials in the headers reach no other host
  // and never travel in the clear after https.
  same_origin,
  // Any http(s) target (up to ten hops), https to http included.
  any,
  // Only to https targets, up to five hops (downloads that are verified on arrival).
  https_only,
  // Any host, https only (up to ten hops), so nothing downgrades to the clear; a request that
  // starts on a loopback host (a test fake) may also follow http. For requests that carry no key.
  cross_host_https_only,
};

struct ClientOptions {
  // Whole-request limit; none means no limit.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // No user-agent header is sent unless one is set here or on the request.
  std::optional<std::string> user_agent;
  RedirectPolicy redirects = RedirectPolicy::none;
  // Ends a transfer that stays under `bytes_per_second` for `duration` (a stalled download).
  struct LowSpeed {
    std::uint32_t bytes_per_second = 0;
    std::chrono::seconds duration{0};
  };
  std::optional<LowSpeed> low_speed;
};

// Settings shared by the requests started on it. Cheap; share it with std::shared_ptr.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

std::shared_ptr<HttpClient> make_client(ClientOptions options = {});

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;                                          // empty when streamed or head_only
  std::string url;                                           // the final address, after redirects

  const std::string* header(std::string_view lower_name) const;
};

struct HttpError {
  // `incomplete`: the server closed the connection cleanly before the announced length.
  // `too_large`: a collected body grew past the request's `body_limit`.
  enum class Kind { invalid_request, connect, timeout, transfer, aborted, incomplete, too_large };
  Kind kind = Kind::transfer;
  // Detailed, for logs: may name the host and port.
  std::string message;
  // Plain, for texts shown to the user: the library's description of the failure, or ours for a
  // request refused before sending (it names a header, never its value).
  std::string description;
  // The status of a final answer head that arrived before the failure.
  std::optional<long> status;
};

// One part of a multipart/form-data body. A part with a file name is sent as a file.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// Receives each piece of the answer's body; returning false aborts the transfer.
using DataSink = std::function<bool(std::string_view chunk)>;
// Receives the final answer's status and headers before the first piece of its body (not called
// for an answer without a body); returning false aborts the transfer.
using HeadSink = std::function<bool(const HttpResponse& head)>;

class RequestBuilder {
 public:
  RequestBuilder& header(std::string name, std::string value);
  RequestBuilder& body(std::string bytes);
  // A multipart/form-data body with the parts in this order (the boundary is made for it);
  // takes the place of `body`.
  RequestBuilder& multipart(std::vector<FormPart> parts);
  RequestBuilder& timeout(std::chrono::milliseconds limit);
  RequestBuilder& user_agent(std::string text);
  // Streams the body to `sink` instead of collecting it.
  RequestBuilder& on_data(DataSink sink);
  // Checked while bytes are awaited and as they arrive: a stop request aborts the transfer.
  RequestBuilder& cancel(std::stop_token token);
  RequestBuilder& on_head(HeadSink sink);
  // Ends the exchange once the answer's head has arrived; the body is never read.
  RequestBuilder& head_only();
  // Ends the transfer with `too_large` once a collected body would pass `bytes` (a streamed
  // body is its sink's to limit).
  RequestBuilder& body_limit(std::size_t bytes);

  // Performs the request on the calling thread (blocking).
  std::expected<HttpResponse, HttpError> send() const;

 private:
  friend RequestBuilder http_request(std::shared_ptr<HttpClient>, std::string_view, std::string_view);
  friend class Exchange;
  RequestBuilder() = default;

  std::shared_ptr<HttpClient> client_;
  std::string method_;
  std::string url_;
  std::optional<std::string> url_error_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
  std::optional<std::vector<FormPart>> form_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::string> user_agent_;
  DataSink on_data_;
  std::stop_token cancel_;
  HeadSink on_head_;
  bool head_only_ = false;
  std::optional<std::size_t> body_limit_;
};

// Starts a request; the address is parsed at once and a bad one (or any scheme other than
// http and https) is reported by `send`.
RequestBuilder http_request(std::shared_ptr<HttpClient> client, std::string_view method, std::string_view url);

// One line of an answer's head as the client takes it in, with or without its line break.
struct HeadLine {
  enum class Kind { status, end, field, other };
  Kind kind = Kind::other;
  // `status`: the number after the version (0 when none is there); none without a blank.
  std::optional<long> status;
  std::string name;   // `field`: in lower case
  std::string value;  // `field`: without the blanks around it
};
HeadLine parse_head_line(std::string_view line);

// Whether a followed redirect goes on as a GET without the body, as browsers do: after 303, and
// after 301 or 302 to a POST. `method` is in upper case.
bool redirect_becomes_get(long status, std::string_view method);

// The standard reason phrase of a status code ("Not Found" for 404); empty for an unknown code.
std::string_view reason_phrase(long status);

// "404 Not Found"; the bare number for an unknown code.
std::string status_text(long status);

// The address without the "/" characters at its end.
std::string without_trailing_slash(std::string url);

// A text made safe for one URL path segment: every byte but A-Z a-z 0-9 - . _ ~ : becomes %XX.
std::string encode_path_segment(std::string_view text);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// The scheme and host of an absolute http(s) address, or none when it does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> parse_http_url(std::string_view url);

}  // namespace kb::net
