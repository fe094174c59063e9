// The one way the back end talks JSON to the program's own server.
//
//   server_base_url()   the service's base address: the built-in https address, or the
//                       QUORIN_SERVER_URL override when it is https or plain http to a
//                       loopback host; never a trailing slash. Callers append a path that
//                       begins with "/".
//   api_request(...)    one exchange, never throws. It answers a ServerReply object:
//                         2xx               {"ok": true,  "status": N, "data": body}
//                         other status      {"ok": false, "status": N, "data": body, "error": text}
//                         no status at all  {"ok": false, "status": 0, "error": transport text}
//                       where body is the parsed reply (a body {"success": .., "data": {..}}
//                       is unwrapped to its inner object), or {"raw": text} when the reply
//                       is not JSON; error is the body's "message", else its "error" (the
//                       text when a string, else ""), else "HTTP N".
//
// Each call uses a fresh client: no redirects, TLS verification on, 15 seconds for the
// whole exchange. Blocking; call it from an async command task, never the main executor.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace quorin::account {

inline constexpr std::string_view kBuiltInServerUrl = "https://quorin.morvanta.com";
inline constexpr long kApiTimeoutMs = 15000;

std::string server_base_url();

json api_request(std::string_view method, const std::string& url, const std::optional<std::string>& token = std::nullopt,
                 const std::optional<json>& body = std::nullopt);

// The same exchange with another time limit; api_request uses kApiTimeoutMs.
json api_request_within(long timeout_ms, std::string_view method, const std::string& url,
                        const std::optional<std::string>& token, const std::optional<json>& body);

}  // namespace quorin::account
