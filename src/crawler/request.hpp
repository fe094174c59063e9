// Every exchange with the portal goes through portal_request: paced per session, fixed
// browser-like headers, the session's cookies, retries on 429, server errors and
// transport failures within the profile's limits, and the body decoded to text.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "crawler/session.hpp"

namespace quorin::crawler {

struct PortalResponse {
    bool ok = false;
    std::uint16_t status = 0;  // when ok
    std::string body;          // when ok: the decoded text
    std::string error;         // when not ok
};

using Form = std::map<std::string, std::string>;

PortalResponse portal_request(PortalSession& session, std::string_view method, const std::string& url,
                              const std::optional<Form>& form = std::nullopt);

// Waits until the profile's interval has passed since the last attempt started, then
// records the start of this one.
void throttle_requests(PortalSession& session);
// Logs and sleeps the pause before a retry; `attempt` is the number (from 0) of the
// attempt that just failed.
void backoff_sleep(PortalSession& session, std::uint32_t attempt);

}  // namespace quorin::crawler
