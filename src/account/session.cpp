/*
 * Keeps the sign-in at two levels: the session of this run in memory, and an optional remembered
 * copy on disk. The free functions read, write and remove the file and take no lock; the
 * SessionStore methods call them while holding the mutex, so memory and file change together.
 * Lookups prefer memory and fall back to the file, which is how a remembered sign-in works after a
 * restart.
 */
#include "account/session.hpp"

#include "account/api.hpp"

#include <system_error>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quorin::account {

std::filesystem::path auth_session_path() { return core::data_dir() / "auth_session.json"; }

std::optional<json> load_auth_session() {
    std::error_code ec;
    auto path = auth_session_path();
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    std::string text;
    if (!core::read_data_file(path, text, "account")) return std::nullopt;
    // Checked before parsing, so a damaged file reads as no session at all rather than as an
    // error.
    if (!core::is_valid_utf8(text)) return std::nullopt;
    return core::parse_json_bounded(text);
}

bool save_auth_session(const json& value, std::string* why) {
    auto path = auth_session_path();
    if (!core::ensure_private_dir(path.parent_path())) {
        core::log_line("account", "sign-in not remembered: cannot create the data folder");
        if (why) *why = "无法创建数据文件夹";
        return false;
    }
    std::string err;
    if (!core::atomic_write(path, core::to_json_text(value), &err, 0600)) {
        core::log_line("account", "sign-in not remembered: " + err);
        if (why) *why = "auth_session.json 写入失败：" + err;
        return false;
    }
    return true;
}

void delete_auth_session() {
    std::error_code ec;
    std::filesystem::remove(auth_session_path(), ec);
}

std::optional<std::string> session_token(const std::optional<json>& session) {
    if (!session) return std::nullopt;
    return core::text_if_string(core::member(*session, "token"));
}

namespace {

// Whether a loaded file remembers the account of `s` (by its user's account name, or by
// a token that is that account name or the same credential).
bool file_remembers(const json& file, const Session& s) {
    auto token = session_token(file);
    // The account name counts too, because a server that issues no token leaves the name stored as
    // the credential.
    if (token && (*token == s.token || *token == s.account)) return true;
    if (file.is_object()) {
        auto u = file.find("user");
        if (u != file.end() && u->is_object()) {
            auto a = u->find("account");
            if (a != u->end() && a->is_string() && a->get<std::string>() == s.account) return true;
        }
    }
    return false;
}

}  // namespace

std::string SessionStore::signed_in(const Session& s, bool remember) {
    std::lock_guard lock(mutex_);
    // Set before the file is written, so a failed save still leaves the user signed in for this
    // run.
    current_ = s;
    if (remember) {
        std::string why;
        if (save_auth_session(json{{"token", s.token}, {"refreshToken", ""}, {"user", s.user}}, &why)) return "";
        return "已登录，但未能记住登录状态（" + why + "），下次启动需重新登录";
    }
    // Not remembered: an older remembered sign-in of somebody else must not come back
    // at the next start.
    auto file = load_auth_session();
    // With "ann" in the file, a sign-in as "bob" removes it, while "ann" signing in again keeps
    // it, old token included. A file that did not load is left alone.
    if (file && !file_remembers(*file, s)) delete_auth_session();
    return "";
}

void SessionStore::signed_out() {
    std::lock_guard lock(mutex_);
    current_.reset();
    delete_auth_session();
}

std::optional<SessionStore::Active> SessionStore::active() const {
    std::lock_guard lock(mutex_);
    if (current_) return Active{current_->token, current_->user, false, json()};
    auto file = load_auth_session();
    auto token = session_token(file);
    if (!token) return std::nullopt;
    // A token was found, so the file holds an object and can be asked for its members.
    json user = file->contains("user") ? (*file)["user"] : json();
    return Active{*token, std::move(user), true, *file};
}

void SessionStore::replace_user(const std::string& token, const json& user) {
    std::lock_guard lock(mutex_);
    // The request ran without this lock, so somebody else may have signed in meanwhile; comparing
    // tokens keeps one account's profile out of another's session.
    if (current_ && current_->token == token) current_->user = user;
    auto file = load_auth_session();
    // An empty optional equals no string, so a match also proves that the file loaded and is an
    // object.
    if (session_token(file) == token) {
        (*file)["user"] = user;
        save_auth_session(*file);
    }
}

}  // namespace quorin::account
