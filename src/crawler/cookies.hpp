// The session's cookie jar: which cookies a request carries and how a response's
// Set-Cookie lines are recorded.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "crawler/session.hpp"

namespace quorin::crawler {

// The text after the first "://" up to the next "/" (or a further "://", or the end);
// "*" when there is no "://". Port and letter case stay as written.
std::string url_host(std::string_view url);

// The Cookie header value for a request to `url`: every cookie of the host keys that
// apply ("*", the host itself, or a parent domain of it), "; "-joined; "" when none.
std::string cookie_header_for(const CookieJar& jar, std::string_view url);
inline std::string cookie_header_for(const PortalSession& s, std::string_view url) {
    return cookie_header_for(s.cookies, url);
}

// Records the name=value of each Set-Cookie line under the requested URL's host.
void store_response_cookies(CookieJar& jar, std::string_view url, const std::vector<std::string>& set_cookie);
inline void store_response_cookies(PortalSession& s, std::string_view url, const std::vector<std::string>& set_cookie) {
    store_response_cookies(s.cookies, url, set_cookie);
}

}  // namespace quorin::crawler
