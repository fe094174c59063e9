/*
 * Gets a portal session ready for use, from a saved file if possible and by signing in if not.
 * ensure_session tries restore_session first, and any reason to refuse the file leads to
 * portal_login, which saves the new cookies for the next run. There is one file per brand and user
 * name, and `restored_from_file` on the session tells which of the two ways was taken.
 */
#include "crawler/login.hpp"

#include <system_error>

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "crawler/request.hpp"

namespace quorin::crawler {

namespace fs = std::filesystem;

namespace {

// Decides whether a user name can be part of a file name as it is. Path separators are not in the
// allowed set, so a name cannot lead out of the sessions directory.
bool plain_file_name(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '@' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The saved time in milliseconds as the age check reads `savedAt`; nullopt skips the check.
std::optional<std::uint64_t> saved_time_ms(std::string text) {
    while (!text.empty() && text.back() == 'Z') text.pop_back();
    // With the zero milliseconds gone, "2024-05-01T08:30:00.000Z" splits into exactly six parts.
    // Other fractions leave a seventh part, which is ignored.
    if (text.ends_with(".000")) text.resize(text.size() - 4);
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == 'T' || c == '-' || c == ':' || c == '.') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    if (parts.size() < 6) return std::nullopt;
    std::int64_t v[6];
    for (int i = 0; i < 6; ++i) {
        auto r = core::parse_int(parts[size_t(i)]);
        if (!r) return std::nullopt;
        v[i] = *r;
    }
    // 64-bit wrap-around, as unsigned arithmetic gives it.
    auto u = [](std::int64_t x) { return static_cast<std::uint64_t>(x); };
    // For 1970-01-02T00:00:01 this is 1 * 86400 + 1 = 86401 seconds, returned as 86401000 ms.
    std::uint64_t secs = u(core::days_from_civil(v[0], v[1], v[2])) * 86400u + u(v[3]) * 3600u + u(v[4]) * 60u + u(v[5]);
    return secs * 1000u;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

fs::path sessions_dir() { return core::data_dir() / "crawler-sessions"; }

fs::path session_file_path(const std::string& brand, const std::string& username) {
    // "~" is not allowed in a plain name, so an encoded name can never equal the plain name of
    // another user.
    std::string user = plain_file_name(username) ? username : "~" + core::hex_lower(username);
    return sessions_dir() / (brand + "_" + user + ".json");
}

void save_session(const std::string& brand, const std::string& username, const CookieJar& jar,
                  const std::string& customer_name) {
    // Saving is best effort: without the directory nothing is written and the caller is not told,
    // so a sign-in still counts as successful.
    if (!core::ensure_private_dir(sessions_dir())) return;
    json cookies = json::object();
    for (const auto& [host, names] : jar) {
        json entry = json::object();
        for (const auto& [k, v] : names) entry[k] = v;
        cookies[host] = std::move(entry);
    }
    std::string cookie_text = core::to_json_text(cookies);
    // The jar is stored as base64 text of its own JSON, so restore_session has to decode and parse
    // a second time.
    json doc = {{"cookies", core::base64_encode(cookie_text)},
                {"customerName", customer_name},
                {"savedAt", core::utc_iso_ms(core::clock().now_ms())}};
    core::atomic_write(session_file_path(brand, username), core::to_json_text(doc), nullptr, 0600);
}

void delete_saved_session(const std::string& brand, const std::string& username) {
    remove_quietly(session_file_path(brand, username));
}

// Fills the session only after all checks have passed, so on false its cookies and customer name
// are unchanged. A file that is too old, or whose jar is not an object or is empty, is deleted;
// one that fails earlier to read, parse or decode stays until the next save overwrites it. The
// portal is not asked whether the cookies still work.
bool restore_session(PortalSession& session) {
    const std::string& brand = session.profile->code;
    fs::path path = session_file_path(brand, session.username);
    std::string text;
    if (!core::read_data_file(path, text, "crawler")) return false;
    auto parsed = core::parse_json_bounded(text);
    if (!parsed) return false;
    json& doc = *parsed;
    if (!doc.is_object() || !doc.contains("cookies") || !doc["cookies"].is_string()) return false;

    if (doc.contains("savedAt") && doc["savedAt"].is_string()) {
        // A time that cannot be read skips the age check, and the file is still used.
        if (auto saved = saved_time_ms(doc["savedAt"].get<std::string>())) {
            std::int64_t now = core::clock().now_ms();
            // Sessions live for 24 hours, which is 86400000 ms. The comparison keeps the
            // subtraction from going below zero, which would become a huge unsigned cutoff and
            // expire every file.
            std::uint64_t cutoff = now > 86400000 ? static_cast<std::uint64_t>(now - 86400000) : 0;
            if (*saved < cutoff) {
                remove_quietly(path);
                return false;
            }
        }
    }
    auto bytes = core::base64_decode(doc["cookies"].get<std::string>());
    if (!bytes) return false;
    auto jar_parsed = core::parse_json_bounded(core::utf8_lossy(*bytes.bytes));
    if (!jar_parsed) return false;
    json& jar_doc = *jar_parsed;
    if (!jar_doc.is_object()) {
        remove_quietly(path);
        return false;
    }
    CookieJar jar;
    for (const auto& [host, value] : jar_doc.items()) {
        // The host gets its entry before the type check, so a host whose value is not an object
        // still counts as present when the jar is tested for being empty.
        auto& entry = jar[host];
        if (!value.is_object()) continue;
        for (const auto& [name, v] : value.items())
            if (v.is_string()) entry[name] = v.get<std::string>();
    }
    if (jar.empty()) {
        remove_quietly(path);
        return false;
    }
    session.cookies = std::move(jar);
    if (doc.contains("customerName") && doc["customerName"].is_string())
        session.customer_name = doc["customerName"].get<std::string>();
    session.restored_from_file = true;
    session.write_log("恢复持久化会话");
    return true;
}

// Opens the entry page and then submits the form, both on the same session. If the first request
// fails, the password is never sent. Cookies are saved only after all checks on the answer have
// passed.
PortalStatus portal_login(PortalSession& session) {
    const BrandProfile& p = *session.profile;
    std::string entry = p.base_url + p.entry_path;
    session.write_log("访问登录入口页 " + entry);
    session.report("login", "访问登录入口页");
    auto first = portal_request(session, "GET", entry);
    if (!first.ok) return PortalStatus::failure(first.error);

    std::string login = p.base_url + p.login_path;
    Form form{{p.user_field, session.username}, {p.password_field, session.password}, {"asyncFlag", "true"}};
    session.write_log("提交登录 " + login + "（品牌: " + p.code + "）");
    session.report("login", "提交账号密码");
    auto answer = portal_request(session, p.login_method, login, form);
    if (!answer.ok) return PortalStatus::failure(answer.error);
    // The test for an empty marker is needed because find with an empty string always succeeds and
    // would turn every sign-in into a wrong password. This check comes before the status check, so
    // the clearer message wins when both apply.
    if (!p.login_error_marker.empty() && answer.body.find(p.login_error_marker) != std::string::npos)
        return PortalStatus::failure(kWrongPasswordText);
    // An error status means the portal did not accept the sign-in, whatever the body
    // says; its cookies must not be kept as a usable session.
    if (answer.status >= 400) return PortalStatus::failure("登录失败：HTTP " + std::to_string(answer.status));

    session.write_log("登录成功，会话已维持");
    session.report("login", "登录成功");
    // Clears the flag in case this session object was restored from a file earlier.
    session.restored_from_file = false;
    save_session(p.code, session.username, session.cookies, session.customer_name);
    return {};
}

PortalStatus ensure_session(PortalSession& session) {
    if (restore_session(session)) return {};
    return portal_login(session);
}

}  // namespace quorin::crawler
