// Sign-in through the portal's login form and the saved sessions that spare it: the
// cookies of each portal account are kept for 24 hours after the sign-in that wrote them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "crawler/session.hpp"

namespace quorin::crawler {

struct PortalStatus {
    bool ok = true;
    std::string error;
    static PortalStatus failure(std::string text) { return {false, std::move(text)}; }
};

// The sign-in failure that means the portal refused the account's password.
inline constexpr const char* kWrongPasswordText = "登录失败：账号或密码错误";

// Restores a fresh saved session, or signs in.
PortalStatus ensure_session(PortalSession& session);
// Signs in afresh through the login form and saves the session.
PortalStatus portal_login(PortalSession& session);
// True when a saved session younger than 24 hours was loaded into `session` (no request).
bool restore_session(PortalSession& session);
// Writes the saved-session file (0600 in a 0700 folder); failures are silent.
void save_session(const std::string& brand, const std::string& username, const CookieJar& jar,
                  const std::string& customer_name);
// Removes the saved-session file of this brand and user, if any.
void delete_saved_session(const std::string& brand, const std::string& username);

// data_dir()/crawler-sessions/{brand}_{user}.json. A user name that is not a plain file
// name ([A-Za-z0-9._@-]+, not "." or "..") is written as "~" and the hex of its UTF-8
// bytes, so no name can leave the folder or collide with a plain one.
std::filesystem::path session_file_path(const std::string& brand, const std::string& username);
std::filesystem::path sessions_dir();

}  // namespace quorin::crawler
