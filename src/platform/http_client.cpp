/*
 * Sends HTTP requests through libcurl and turns each outcome into a status, headers, body and kind
 * of failure. A send sets up its own handle and a Transfer on the stack; while curl_easy_perform
 * runs, libcurl calls on_header and on_write, which fill the response or hand the data to the
 * request's callbacks. Either one stops the transfer by returning 0 and leaves a flag, from which
 * send afterwards works out the error text. The remaining functions word failures for the user,
 * read announced lengths and judge URLs by their host.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "core/text.hpp"

namespace quorin::platform {

namespace {

void global_init() {
    // Concurrent first sends wait here until libcurl is set up, which has to happen before a
    // handle is made.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Points at locals of send, so it is valid only while that call runs; the callbacks are called
// from within curl_easy_perform.
struct Transfer {
    const HttpRequest* req;
    HttpResponse* res;
    CURL* handle = nullptr;
    bool aborted_by_caller = false;
    bool too_large = false;
    bool headers_done = false;  // the blank line after the latest response's headers came
};

size_t on_write(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    std::string_view chunk(ptr, n);
    // With on_body set, the response's body stays empty and max_body_bytes is not applied.
    if (t->req->on_body) {
        if (!t->req->on_body(chunk)) {
            t->aborted_by_caller = true;
            return 0;
        }
        return n;
    }
    // Checked before appending, so the body never passes the cap: with a cap of 10 and 6 bytes
    // held, a chunk of 4 fits and one of 5 stops the transfer. The bytes counted are those after
    // decompression.
    if (t->res->body.size() + n > t->req->max_body_bytes) {
        t->too_large = true;
        return 0;
    }
    t->res->body.append(chunk);
    return n;
}

size_t on_header(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * nmemb;
    std::string line(ptr, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or 100-continue): keep only the last one's headers.
        t->res->headers.clear();
        // Otherwise the blank line of a redirect would still count if the connection broke within
        // the next response's headers.
        t->headers_done = false;
        return n;
    }
    if (line.empty()) {
        t->headers_done = true;
        if (t->req->on_response) {
            // With redirects followed, the answers 100, 302, 200 lead to one call, with 200; with
            // following off, the 302 is itself the final response.
            long status = 0;
            curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
            // Interim answers (100 Continue) and redirects about to be followed are not
            // the response the caller waits for.
            bool final_response = status >= 200 && !(t->req->follow_redirects && status >= 300 && status < 400);
            if (final_response && !t->req->on_response(status, t->res->headers)) {
                t->aborted_by_caller = true;
                return 0;
            }
        }
        return n;
    }
    // Only the first colon splits, so a value such as a URL keeps its own; a line without one is
    // skipped.
    auto colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = line.substr(0, colon);
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    t->res->headers.emplace_back(name, line.substr(v));
    return n;
}

// Never answers TooSlow: libcurl reports its low-speed limit as an ordinary time-out, and send
// tells the two apart by the timings.
TransportFailure failure_kind(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return TransportFailure::Resolve;
        case CURLE_COULDNT_CONNECT: return TransportFailure::Connect;
        case CURLE_OPERATION_TIMEDOUT: return TransportFailure::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED: return TransportFailure::Tls;
        default: return TransportFailure::Other;
    }
}

}  // namespace

std::string transport_failure_text(std::string_view whom, const HttpResponse& res) {
    const std::string who(whom);
    std::string what;
    // Asked first because a stalled download can also have body_incomplete set, and the stall is
    // the more exact reason. An incomplete body in turn goes before the kind of failure, since the
    // other side did answer.
    if (res.failure == TransportFailure::TooSlow) {
        what = who + "长时间几乎没有传来数据，已停止等待";
    } else if (res.body_incomplete) {
        what = "没有收到" + who + "的完整应答";
    } else {
        switch (res.failure) {
            case TransportFailure::Resolve:
            case TransportFailure::Connect: what = "无法连接到" + who; break;
            case TransportFailure::Timeout: what = who + "没有在限定时间内应答"; break;
            case TransportFailure::Tls: what = "无法与" + who + "建立安全连接"; break;
            default: what = "与" + who + "的通信失败"; break;
        }
    }
    return res.error.empty() ? what : what + "：" + res.error;
}

std::optional<std::uint64_t> announced_length(const HeaderList& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
        if (!core::iequals_ascii(name, "Content-Length")) continue;
        const std::string_view v = core::trim_ws(value);
        // At most 18 digits always fit in 64 bits, so stoull cannot throw. A sign or a list such
        // as "5, 5" makes the length unreadable.
        if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), core::is_ascii_digit)) return std::nullopt;
        const std::uint64_t n = std::stoull(std::string(v));
        // Two headers of 10 give 10; 10 and 12 contradict each other and give nothing.
        if (length && *length != n) return std::nullopt;
        length = n;
    }
    return length;
}

// A header that is present but empty also gives ""; headers_named can tell the two cases apart.
std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (core::iequals_ascii(k, name)) return v;
    return "";
}

std::vector<std::string> HttpResponse::headers_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
        if (core::iequals_ascii(k, name)) out.push_back(v);
    return out;
}

HttpResponse CurlHttpClient::send(const HttpRequest& req) {
    global_init();
    HttpResponse res;
    CURL* h = curl_easy_init();
    if (!h) {
        res.error = "cannot create an HTTP handle";
        res.failure = TransportFailure::Other;
        return res;
    }
    Transfer t{&req, &res, h};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* hdrs = nullptr;
    // libcurl copies each string, so the temporary may go; the list itself must last until the
    // transfer is over.
    for (const auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
    // libcurl adds "Expect: 100-continue" to larger bodies; servers do not expect it.
    hdrs = curl_slist_append(hdrs, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time-outs, which does not go well with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
    if (req.low_speed_bytes > 0 && req.low_speed_seconds > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, req.low_speed_seconds);
    }
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, req.max_redirects);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // whatever libcurl can decode
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Proxies from the environment would send loopback test traffic elsewhere.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");

    if (req.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        // NOBODY, not a custom "HEAD", which would leave libcurl waiting for a body that never
        // comes.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method == "POST") {
        // The body options below make it a POST. A custom method string would stick to
        // every redirect, re-sending "POST" without its body where a 302/303 means GET.
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
        // libcurl keeps this pointer without copying, so the request must stay unchanged until the
        // transfer ends. The explicit size lets the body hold zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (req.method == "POST") {
        // Without an empty body set here, the handle would stay at its default method, GET.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* eff = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
    // The text belongs to the handle, so it is copied before the cleanup.
    if (eff) res.effective_url = eff;
    if (rc != CURLE_OK) {
        res.failure = failure_kind(rc);
        // A time-out on a connection that was made, before any total time limit, is the
        // low-speed limit's: the sender went (nearly) quiet.
        curl_off_t connected_us = 0, total_us = 0;
        // Times are in microseconds: with timeout_ms 15000, a stop at 9200000 is 9200 ms and so
        // TooSlow, while one at 15001000 stays Timeout. A connect time of 0 means no connection
        // was made.
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
        curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &total_us);
        if (res.failure == TransportFailure::Timeout && req.low_speed_bytes > 0 && req.low_speed_seconds > 0 &&
            connected_us > 0 && (req.timeout_ms <= 0 || total_us / 1000 < req.timeout_ms))
            res.failure = TransportFailure::TooSlow;
        // Our own two reasons come first, as libcurl would only report a failed write. Its buffer
        // may stay empty, hence the general text as a last resort.
        if (t.aborted_by_caller) res.error = "transfer stopped";
        else if (t.too_large) res.error = "body too large";
        else res.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // Keep the status when the response started before the failure (a cut-off body).
        res.status = status;
        // After too many redirects the complete headers are a redirect's, not a final response's;
        // a stop by the caller is not a cut-off.
        res.body_incomplete = t.headers_done && status != 0 && rc != CURLE_TOO_MANY_REDIRECTS && !t.aborted_by_caller;
    } else {
        res.status = status;
    }
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);
    return res;
}

HttpClient& default_http_client() {
    static CurlHttpClient client;
    return client;
}

std::string url_host_of(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return "";
    std::string_view rest = url.substr(scheme + 3);
    // Cut before looking for "@", so that one in the path or query is not taken for the end of the
    // user part.
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string host;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return "";
        // Brackets are handled apart because an IPv6 address has colons of its own: "[::1]:80"
        // gives "::1".
        host = std::string(authority.substr(1, close - 1));
    } else {
        host = std::string(authority.substr(0, authority.find(':')));
    }
    return core::ascii_lower(host);
}

// Expects the host as url_host_of returns it, lower-cased and without brackets; "LOCALHOST" or
// "[::1]" would not match.
bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 in dotted-quad form.
    auto quad = core::parse_ipv4(host);
    return quad && (*quad)[0] == 127;
}

bool override_url_allowed(std::string_view url) {
    const std::string lower = core::ascii_lower(url.substr(0, 8));
    if (lower.starts_with("https://")) return !url_host_of(url).empty();
    if (lower.starts_with("http://")) return is_loopback_host(url_host_of(url));
    return false;
}

}  // namespace quorin::platform
