/*
 * Creates a portal session and keeps its cookies, which the jar groups by the host of the URL that
 * set them. A response's lines are filed under url_host of the request, and a later request
 * collects the groups whose key matches its own host, so both sides must derive the host in the
 * same way.
 */
#include "crawler/cookies.hpp"

#include "core/text.hpp"

namespace quorin::crawler {

// The session keeps only a pointer to `profile`, so the profile must outlive it.
PortalSession new_portal_session(const BrandProfile& profile, std::string username, std::string password,
                                 std::string name, LogFn log, ProgressFn progress) {
    PortalSession s;
    s.username = std::move(username);
    s.password = std::move(password);
    s.name = std::move(name);
    s.profile = &profile;
    s.log = std::move(log);
    s.progress = std::move(progress);
    return s;
}

std::string url_host(std::string_view url) {
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return "*";
    std::string_view rest = url.substr(scheme + 3);
    size_t end = rest.size();
    if (auto slash = rest.find('/'); slash != std::string_view::npos) end = slash;
    // A second "://" counts only when it comes before the first slash; one inside the path changes
    // nothing.
    if (auto again = rest.find("://"); again != std::string_view::npos && again < end) end = again;
    return std::string(rest.substr(0, end));
}

namespace {

bool key_applies(const std::string& key, const std::string& host) {
    if (key == "*" || key == host) return true;
    // A parent domain: the host ends with "." followed by the key.
    return host.ends_with("." + key);
}

// A line with one control or non-ASCII byte other than a tab is dropped whole by
// store_response_cookies.
bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (!((c >= 32 && c <= 126) || c == '\t')) return false;
    return true;
}

}  // namespace

std::string cookie_header_for(const CookieJar& jar, std::string_view url) {
    std::string host = url_host(url);
    std::string out;
    for (const auto& [key, cookies] : jar) {
        if (!key_applies(key, host)) continue;
        for (const auto& [name, value] : cookies) {
            if (!out.empty()) out += "; ";
            out += name;
            out += '=';
            out += value;
        }
    }
    return out;
}

void store_response_cookies(CookieJar& jar, std::string_view url, const std::vector<std::string>& set_cookie) {
    std::vector<std::string_view> lines;
    for (const auto& v : set_cookie)
        if (visible_ascii(v)) lines.push_back(v);
    // Leaves the jar untouched, with no empty host entry, when no line is usable.
    if (lines.empty()) return;
    auto& entry = jar[url_host(url)];
    for (std::string_view line : lines) {
        std::string_view pair = core::trim_ws(line.substr(0, line.find(';')));
        auto eq = pair.find('=');
        // Lines without "=" or without a name are skipped. Only the first "=" splits, so "a=b=c"
        // stores the value "b=c".
        if (eq == std::string_view::npos || eq == 0) continue;
        std::string name(core::trim_ws(pair.substr(0, eq)));
        std::string value(core::trim_ws(pair.substr(eq + 1)));
        // A repeated name replaces the earlier value.
        entry[name] = value;
    }
}

}  // namespace quorin::crawler

