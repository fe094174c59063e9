// The account commands: registration, sign-in, the silent sign-in at start, the stored
// user, sign-out, password reset and change, profile change and the server's address.
//
// The bearer credential is the server's own token when its sign-in reply carries one, and
// the account name only for a server that issues none. The page is told the account name
// as its `token` (it only needs to know that somebody signed in); only when no account
// name is known does it get the credential, so that an accepted sign-in never reads as
// refused.
#include "account/commands.hpp"

#include <memory>

#include "account/api.hpp"
#include "account/session.hpp"

namespace quorin {

namespace {

using account::SessionStore;

const char* kNotSignedIn = "未登录，请先登录";

using core::member;
using core::text_if_string;

bool accepted(const json& reply) { return member(reply, "ok") == json(true); }

json no_token_with_error() { return json{{"ok", false}, {"reason", "no-token"}, {"error", kNotSignedIn}}; }

json sign_in(SessionStore& store, const char* path, const json& payload) {
    json reply = account::api_request("POST", account::server_base_url() + path, std::nullopt, payload);
    if (!accepted(reply)) return reply;
    json data = member(reply, "data");
    json user = member(data, "user");

    std::string name;
    if (auto a = text_if_string(member(user, "account"))) name = *a;
    else if (auto p = text_if_string(member(payload, "account"))) name = *p;

    std::string bearer = name;
    auto issued = text_if_string(member(data, "token"));
    if (issued && !issued->empty()) bearer = *issued;

    bool remember = member(payload, "remember") == json(true);
    const std::string not_remembered = store.signed_in(account::Session{bearer, name, user}, remember);

    std::string page_token = name.empty() ? bearer : name;
    json out = {{"ok", true},
                {"status", member(reply, "status")},
                {"data", {{"token", page_token}, {"refreshToken", ""}, {"user", user}}}};
    // Signed in all the same; the page says that the next start will ask again.
    if (!not_remembered.empty()) out["data"]["rememberError"] = not_remembered;
    return out;
}

json auth_get_server() { return core::reply_ok(account::server_base_url()); }

// The silent sign-in at start: only a remembered sign-in can be verified.
json auth_verify() {
    auto token = account::session_token(account::load_auth_session());
    if (!token) return json{{"ok", false}, {"reason", "no-token"}};
    json reply = account::api_request("GET", account::server_base_url() + "/api/auth/me", *token);
    json user = member(member(reply, "data"), "user");
    if (accepted(reply) && user.is_object()) return json{{"ok", true}, {"data", {{"valid", true}, {"user", user}}}};
    return json{{"ok", false}, {"reason", "invalid"}, {"data", member(reply, "data")}};
}

json auth_me(SessionStore& store) {
    auto active = store.active();
    json user = active ? active->user : json();
    return core::reply_ok(user.is_object() ? user : json());
}

json auth_logout(SessionStore& store) {
    store.signed_out();
    return core::reply_ok();
}

json auth_reset_password(const json& payload) {
    json reply =
        account::api_request("POST", account::server_base_url() + "/api/auth/reset-password", std::nullopt, payload);
    if (accepted(reply)) return core::reply_ok(member(reply, "data"));
    return json{{"ok", false},
                {"status", member(reply, "status")},
                {"error", core::text_or(core::member(reply, "error"), "密码重置失败")}};
}

json auth_change_password(SessionStore& store, const json& payload) {
    auto active = store.active();
    if (!active) return no_token_with_error();
    return account::api_request("POST", account::server_base_url() + "/api/auth/change-password", active->token,
                                payload);
}

json auth_update_profile(SessionStore& store, const json& payload) {
    auto active = store.active();
    if (!active) return no_token_with_error();
    json reply =
        account::api_request("POST", account::server_base_url() + "/api/auth/update-profile", active->token, payload);
    if (!accepted(reply)) return json{{"ok", false}, {"error", core::text_or(core::member(reply, "error"), "修改资料失败")}};
    json data = member(reply, "data");

    std::optional<json> new_user;
    json server_user = member(data, "user");
    if (server_user.is_object()) {
        new_user = server_user;
    } else {
        // A file without a user member starts from an empty user.
        json start = active->from_file && !(active->stored.is_object() && active->stored.contains("user"))
                         ? json::object()
                         : active->user;
        if (auto nick = text_if_string(member(data, "nickname"))) {
            if (!start.is_object()) start = json::object();
            start["nickname"] = *nick;
        }
        if (start.is_object()) new_user = start;
    }
    if (new_user) store.replace_user(active->token, *new_user);
    return core::reply_ok(data);
}

}  // namespace

// The bodies that use the session store are handed the one this registration provides.
void register_account_commands(core::Dispatcher& d, core::Services& s) {
    auto store = std::make_shared<SessionStore>();
    s.provide<SessionStore>(*store);

    d.async("auth_get_server", auth_get_server);
    d.async("auth_register", [store](json payload) { return sign_in(*store, "/api/auth/register", payload); });
    d.async("auth_login", [store](json payload) { return sign_in(*store, "/api/auth/login", payload); });
    d.async("auth_verify", auth_verify);
    d.async("auth_me", [store]() { return auth_me(*store); });
    d.async("auth_logout", [store]() { return auth_logout(*store); });
    d.async("auth_reset_password", auth_reset_password);
    d.async("auth_change_password", [store](json payload) { return auth_change_password(*store, payload); });
    d.async("auth_update_profile", [store](json payload) { return auth_update_profile(*store, payload); });
}

}  // namespace quorin
