#include "account/api.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/http_client.hpp"

namespace quorin::account {

namespace {

// How the user knows the program's own server (sign-in, registration, the product series).
constexpr std::string_view kServerName = "程序的服务器";

// RFC 9110 token characters.
bool is_method_token(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string server_base_url() {
    const char* env = std::getenv("QUORIN_SERVER_URL");
    if (env && *env) {
        std::string url = env;
        while (!url.empty() && url.back() == '/') url.pop_back();
        if (platform::override_url_allowed(url)) return url;
        core::log_line("account", "QUORIN_SERVER_URL ignored: it must be https, or http to a loopback host");
    }
    return std::string(kBuiltInServerUrl);
}

json api_request(std::string_view method, const std::string& url, const std::optional<std::string>& token,
                 const std::optional<json>& body) {
    return api_request_within(kApiTimeoutMs, method, url, token, body);
}

json api_request_within(long timeout_ms, std::string_view method, const std::string& url,
                        const std::optional<std::string>& token, const std::optional<json>& body) {
    json reply;
    try {
        platform::HttpRequest req;
        req.method = is_method_token(method) ? std::string(method) : std::string("POST");
        req.url = url;
        req.headers.emplace_back("Content-Type", "application/json");
        if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
        if (method != "GET") req.body = core::to_json_text(body ? *body : json::object());
        req.timeout_ms = timeout_ms;
        req.connect_timeout_ms = std::min<long>(req.connect_timeout_ms, timeout_ms);
        req.follow_redirects = false;  // a redirect is answered as its own status

        platform::CurlHttpClient client;  // nothing is shared between calls
        platform::HttpResponse res = client.send(req);

        if (res.status == 0) {
            // Signing in or up with the server out of reach (no network, no name, a
            // refused port): the page shows this as it is, in the user's language first.
            if (res.error.empty()) res.error = "no response";
            return json{{"ok", false}, {"status", 0}, {"error", platform::transport_failure_text(kServerName, res)}};
        }
        // A status arrived; a body that could not be read whole counts as empty.
        std::string text = res.transport_ok() ? core::utf8_lossy(res.body) : std::string();
        auto parsed = core::parse_json_bounded(text);
        json data = parsed ? std::move(*parsed) : json{{"raw", text}};
        if (data.is_object() && data.contains("success")) {
            auto inner = data.find("data");
            if (inner != data.end() && inner->is_object()) {
                json unwrapped = *inner;
                data = std::move(unwrapped);
            }
        }
        bool ok = res.status >= 200 && res.status <= 299;
        reply = json{{"ok", ok}, {"status", res.status}, {"data", data}};
        if (!ok) {
            std::string error;
            if (data.is_object() && data.contains("message")) error = core::text_or_empty(data["message"]);
            else if (data.is_object() && data.contains("error")) error = core::text_or_empty(data["error"]);
            else error = "HTTP " + std::to_string(res.status);
            reply["error"] = error;
        }
    } catch (const std::exception& e) {
        // Out of memory and the like: still an answer, never an exception to the task.
        reply = json{{"ok", false}, {"status", 0}, {"error", e.what()}};
    }
    return reply;
}

}  // namespace quorin::account
