// Who is signed in.
//
// The session file `auth_session.json` in the data folder keeps a remembered sign-in
// across restarts: one compact JSON object {"refreshToken": "", "token": ..., "user": ...},
// where `token` is the bearer credential later requests send (the server's own token when
// it issued one, else the account name) and `user` the server's user object. It is written
// whole (temporary file + rename), mode 0600, in a 0700 folder, and may hold any JSON
// value: readers test the members they use.
//
// SessionStore adds the sign-in of this run: every accepted sign-in or registration
// becomes the current session whether or not it is remembered, so the commands act on the
// account that really signed in last, never on an older remembered one.
#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorin::account {

std::filesystem::path auth_session_path();  // data_dir() / "auth_session.json"; creates nothing
// None when the file is missing, unreadable, not UTF-8 or not JSON; otherwise any JSON value.
std::optional<json> load_auth_session();
// Writes the value as the whole file (creating the data folder when missing). Failures are
// logged without the content; answers whether the file was written, and sets `why` (when
// given) to the reason it was not, the system's words included.
bool save_auth_session(const json& value, std::string* why = nullptr);
void delete_auth_session();  // removes the file when present; errors are ignored

// The `token` member when `session` is an object holding it as a string.
std::optional<std::string> session_token(const std::optional<json>& session);

struct Session {
    std::string token;   // bearer credential
    std::string account; // account name the page knows the user by
    json user;           // the server's user object (any JSON value)
};

class SessionStore {
public:
    // An accepted sign-in or registration: becomes the current session. With `remember`
    // the file is replaced by it; without, a file remembering another account is removed.
    // Answers, in the user's words, why a sign-in to remember could not be remembered;
    // empty when it was, or was not to be.
    std::string signed_in(const Session& s, bool remember);
    void signed_out();  // forgets the current session and removes the file

    // The session the commands act on: the current one when there is one, else the
    // file's (its whole loaded value under `stored`), else none.
    struct Active {
        std::string token;
        json user;            // the user as known (null when none)
        bool from_file = false;
        json stored;          // the loaded file value when from_file
    };
    std::optional<Active> active() const;

    // After an accepted profile change made with `token`: the new user replaces the
    // current session's and the file's user, each only when it still holds that token.
    void replace_user(const std::string& token, const json& user);

private:
    mutable std::mutex mutex_;  // guards current_ and every write of the file
    std::optional<Session> current_;
};

}  // namespace quorin::account
