// The one HTTP client (libcurl underneath): TLS verification always on, no redirect
// following unless asked, explicit time limits. An interface so tests can stand in.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;                 // sent in this order
    std::optional<std::string> body;    // sent as is (set Content-Type yourself)
    long timeout_ms = 15000;            // whole transfer
    long connect_timeout_ms = 10000;
    // Aborts a transfer whose rate stays below `low_speed_bytes` per second for
    // `low_speed_seconds` (both 0: no such limit). With it, a large download needs no total
    // time limit (timeout_ms 0) and still never hangs.
    long low_speed_bytes = 0;
    long low_speed_seconds = 0;
    bool follow_redirects = false;
    long max_redirects = 5;
    // Streaming: when set, body bytes go here instead of into the response; returning
    // false aborts the transfer (the response's error then says so).
    std::function<bool(std::string_view chunk)> on_body;
    // Streaming: called once the final response's status line and headers have arrived,
    // before its first body byte; returning false stops the transfer as on_body does.
    std::function<bool(long status, const HeaderList& headers)> on_response;
    // Stops reading the body into memory past this many bytes (error "body too large").
    std::uint64_t max_body_bytes = 256ull * 1024 * 1024;
};

// What kind of failure kept a usable response from arriving, for the words the user reads.
// TooSlow: the request's low-speed limit stopped it.
enum class TransportFailure { None, Resolve, Connect, Timeout, TooSlow, Tls, Other };

struct HttpResponse {
    long status = 0;           // 0 when no response arrived
    HeaderList headers;        // of the last response, in arrival order, names as sent
    std::string body;
    std::string effective_url;
    std::string error;         // transport failure text; empty when a response arrived
    // The final response's headers arrived whole but its body could not be read to the
    // end (cut off, time limit, too large); `error` says why. False for failures before
    // a final response (no connection, TLS, too many redirects).
    bool body_incomplete = false;
    TransportFailure failure = TransportFailure::None;
    bool transport_ok() const { return error.empty(); }
    // The first header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
    std::vector<std::string> headers_named(std::string_view name) const;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The libcurl client. Thread-safe: each send uses its own easy handle.
class CurlHttpClient final : public HttpClient {
public:
    HttpResponse send(const HttpRequest& request) override;
};

HttpClient& default_http_client();

// An address override from the environment is accepted only as https, or as plain http
// to a loopback host (127.0.0.0/8, localhost, [::1]).
bool override_url_allowed(std::string_view url);
// The host part of an http(s) URL, lower-cased, without port or brackets; "" when none.
std::string url_host_of(std::string_view url);
bool is_loopback_host(std::string_view host);

// A transport failure as the user is told it: a Chinese sentence saying what failed with
// `whom` (the program's server, the brand portal), then the client's own text, which is
// the system's (English) and stays whole for whoever must look into it:
// "无法连接到程序的服务器：Could not resolve host: …".
std::string transport_failure_text(std::string_view whom, const HttpResponse& res);

// The body length a response announced: its Content-Length of digits (several only when
// they agree), with or without a transfer coding beside it, so a download is held to
// what its sender said; nothing when none is announced or the announcement is unreadable
// (the download is then held to its own cap alone).
std::optional<std::uint64_t> announced_length(const HeaderList& headers);



}  // namespace quorin::platform
