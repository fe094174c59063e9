// The nine account commands, called as the page calls them, against the fake server.
#include <sys/stat.h>

#include <thread>

#include "account/api.hpp"
#include "account_fixture.hpp"

namespace quorin::test {
namespace {

// Two accounts, so that tests can tell whose session is acted on. The password has 9 characters,
// inside the 6 to 32 that the server's refusal text names.
const std::string kPhone = "13800000000";
const std::string kOther = "13900000000";
const std::string kPassword = "secret123";

class AuthCommandsTest : public AccountTest {
protected:
    // The account must exist on the fake server, since the optional is read without a check. The
    // result is a copy and does not follow later changes, so tests fetch it after the call that
    // changes the user.
    json user_of(const std::string& account) { return *server().user_of(account); }
    std::vector<std::string> bearers_to(const std::string& path) {
        std::vector<std::string> out;
        for (const auto& r : server().requests_to(path)) out.push_back(r.authorization.value_or("<none>"));
        return out;
    }
    void script_json(const std::string& path, int status, const json& body) { server().script_json(path, status, body); }
};

// The address is the one the fixture put into the environment, and asking for it must not contact
// the server.
TEST_F(AuthCommandsTest, GetServerAnswersTheBaseAddressWithoutARequest) {
    EXPECT_EQ(call("auth_get_server"), (json{{"ok", true}, {"data", base()}}));
    EXPECT_TRUE(server().requests().empty());
}

// Two credentials are in play. The page gets the account name as its token, while the file gets
// the token the server issued; the test follows each of them, then starts the program again to see
// which one is sent.
TEST_F(AuthCommandsTest, RegisterRememberedWritesTheSessionWithTheServersToken) {
    json reply = call("auth_register", login_payload(kPhone, kPassword, true));
    // Read after the call, because the registration is what creates this user.
    json user = user_of(kPhone);
    EXPECT_EQ(reply, (json{{"ok", true},
                           {"status", 200},
                           {"data", {{"token", kPhone}, {"refreshToken", ""}, {"user", user}}}}));
    // The payload went to the server as it came, remember included.
    auto reqs = server().requests_to("/api/auth/register");
    ASSERT_EQ(reqs.size(), 1u);
    // The commands take their arguments inside a payload member, and only what is in it may reach
    // the server. Comparing parsed JSON leaves the order of members out of it.
    EXPECT_EQ(reqs[0].body_json(), login_payload(kPhone, kPassword, true)["payload"]);
    EXPECT_FALSE(reqs[0].authorization.has_value());

    // The file holds the server-issued token, never shown to the page.
    json file = session_json();
    // Asserted first, because turning a JSON value that is not text into a string would throw.
    ASSERT_TRUE(file["token"].is_string());
    std::string token = file["token"];
    // The fake server's tokens are 48 lowercase hex digits, which cannot be mistaken for an
    // 11-digit account name.
    EXPECT_EQ(token.size(), 48u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // The exact bytes are fixed: compact JSON, members in sorted order, an empty refreshToken and
    // the user as the server gave it.
    EXPECT_EQ(*session_bytes(), R"({"refreshToken":"","token":")" + token + R"(","user":)" + user.dump() + "}");
    struct stat st {};
    ASSERT_EQ(::stat(session_file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else, since the file holds a credential.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The whole reply is searched as text, so the token may not turn up in any member, the user
    // included.
    EXPECT_EQ(reply.dump().find(token), std::string::npos);

    // That token, not the account name, is what the next start verifies with.
    restart();
    json verify = call("auth_verify");
    EXPECT_EQ(verify, (json{{"ok", true}, {"data", {{"valid", true}, {"user", user}}}}));
    // A list of one entry also shows that the check took a single request.
    EXPECT_EQ(bearers_to("/api/auth/me"), std::vector<std::string>{"Bearer " + token});
}

// With a scripted token and user, the file can be compared with a literal instead of being built
// from what the server made up. The vip member shows that user members are stored without being
// picked over.
TEST_F(AuthCommandsTest, SessionFileBytesForAKnownServerReply) {
    script_json("/api/auth/login", 200,
                {{"success", true},
                 {"data", {{"token", "srv-token"}, {"user", {{"account", kPhone}, {"nickname", "王"}, {"vip", true}}}}}});
    call("auth_login", login_payload(kPhone, kPassword, true));
    EXPECT_EQ(session_bytes(),
              std::optional<std::string>(
                  R"({"refreshToken":"","token":"srv-token","user":{"account":"13800000000","nickname":"王","vip":true}})"));
}

TEST_F(AuthCommandsTest, ServerWithoutTokensGetsTheAccountNameAsCredential) {
    // The replies now carry no token, so the account name has to serve both as the page's token
    // and as the stored credential.
    server().set_issue_tokens(false);
    server().add_account(kPhone, kPassword, "老李");
    json reply = call("auth_login", login_payload(kPhone, kPassword, true));
    EXPECT_EQ(reply["data"]["token"], kPhone);
    EXPECT_EQ(session_json()["token"], kPhone);
    restart();
    EXPECT_EQ(call("auth_verify")["ok"], true);
    EXPECT_EQ(bearers_to("/api/auth/me"), std::vector<std::string>{"Bearer " + kPhone});
}

// Covers both commands with refusals that the fake server decides itself rather than scripted
// ones. The page gets status, body and message together.
TEST_F(AuthCommandsTest, SignInRefusalsComeBackUnchangedAndWriteNothing) {
    server().add_account(kPhone, kPassword);
    struct Case {
        const char* name;
        const char* command;
        json payload;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"wrong password", "auth_login", {{"account", kPhone}, {"password", "wrong-pass"}, {"remember", true}}, 401,
         "账号或密码错误"},
        {"unknown account", "auth_login", {{"account", kOther}, {"password", kPassword}, {"remember", true}}, 401,
         "账号或密码错误"},
        {"account exists", "auth_register", {{"account", kPhone}, {"password", kPassword}, {"remember", true}}, 409,
         "该手机号已注册"},
        {"password too short", "auth_register", {{"account", kOther}, {"password", "123"}, {"remember", true}}, 400,
         "密码长度需为 6-32 位"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json reply = call(c.command, {{"payload", c.payload}});
        // The body's data is null, so nothing is unwrapped and the full body stays under data,
        // with its message repeated as the error.
        EXPECT_EQ(reply, (json{{"ok", false},
                               {"status", c.status},
                               {"data", {{"success", false}, {"message", c.error}, {"data", nullptr}}},
                               {"error", c.error}}));
        // A refused sign-in may leave no trace on disk or in memory, so both are looked at after
        // each row.
        EXPECT_FALSE(session_bytes().has_value());
        EXPECT_EQ(call("auth_me"), (json{{"ok", true}, {"data", nullptr}}));
    }
}

TEST_F(AuthCommandsTest, SignInTransportFailureAnswersStatusZero) {
    ClosedPort closed;
    // Replaces the fixture's address for this test only. It takes effect although the commands are
    // already registered, so the address has to be read when a command runs.
    ScopedEnv env("QUORIN_SERVER_URL", closed.url());
    // What the sign-in page shows: that the program's server cannot be reached, in
    // Chinese, then the system's own words.
    const std::string said = "无法连接到程序的服务器：Failed to connect to 127.0.0.1 port " +
                             closed.url().substr(closed.url().rfind(':') + 1) + " ";
    // The three commands need no session, so each of them gets as far as the connection and must
    // report its failure in the same shape.
    for (const char* cmd : {"auth_login", "auth_register", "auth_reset_password"}) {
        SCOPED_TRACE(cmd);
        json reply = call(cmd, login_payload(kPhone, kPassword, true));
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["status"], 0);
        EXPECT_FALSE(reply.contains("data"));
        ASSERT_TRUE(reply["error"].is_string());
        // Only the start is compared, because what follows is the system's wording. The space at
        // the end of the expected text closes the port number, so 5432 would not pass for 54321.
        EXPECT_EQ(reply["error"].get<std::string>().rfind(said, 0), 0u) << reply["error"];
    }
    EXPECT_FALSE(session_bytes().has_value());
}

// The account name is the reply's user.account if that is text, even empty text, and otherwise the
// payload's account if that is text. When the name comes out empty, the page gets the server's
// token instead, as the last row shows with "srv". The user is passed on and stored as it came,
// whatever its type.
TEST_F(AuthCommandsTest, AccountNameAndUserFromTheReply) {
    struct Case {
        const char* name;
        json server_data;  // the reply's inner data
        json payload_account;
        // Also the token expected in the file: these replies carry no server token except in the
        // last row, where both are "srv".
        std::string page_token;
        json user;
    };
    const std::vector<Case> cases = {
        {"user's own account wins", {{"user", {{"account", "13700000000"}}}}, kPhone, "13700000000",
         {{"account", "13700000000"}}},
        {"no user: the payload's account", json::object(), kPhone, kPhone, nullptr},
        {"numeric account: the payload's", {{"user", {{"account", 137}}}}, kPhone, kPhone, {{"account", 137}}},
        {"user not an object", {{"user", "someone"}}, kPhone, kPhone, "someone"},
        {"empty account string is kept", {{"user", {{"account", ""}}}}, kPhone, "", {{"account", ""}}},
        {"no account anywhere", {{"user", nullptr}}, 42, "", nullptr},
        {"no account name but a server token", {{"token", "srv"}, {"user", {{"account", ""}}}}, kPhone, "srv",
         {{"account", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is scripted for each row, so no account has to exist and odd shapes can be
        // sent. Each sign-in is remembered and replaces the file of the row before.
        script_json("/api/auth/login", 200, {{"success", true}, {"data", c.server_data}});
        json reply = call("auth_login", {{"payload", {{"account", c.payload_account}, {"password", "x"}, {"remember", true}}}});
        EXPECT_EQ(reply, (json{{"ok", true},
                               {"status", 200},
                               {"data", {{"token", c.page_token}, {"refreshToken", ""}, {"user", c.user}}}}));
        json file = session_json();
        EXPECT_EQ(file["token"], c.page_token);
        EXPECT_EQ(file["user"], c.user);
        // A stored user that is not an object, such as "someone", is answered as null, although
        // the file keeps the original value.
        EXPECT_EQ(call("auth_me")["data"], c.user.is_object() ? c.user : json());
    }
}

// Only the JSON value true counts. Text "true", the number 1, false and a missing member all sign
// in without writing a file, and none of them is an error.
TEST_F(AuthCommandsTest, RememberMustBeTrueToWriteTheFile) {
    server().add_account(kPhone, kPassword);
    for (json remember : {json(false), json("true"), json(1), json()}) {
        SCOPED_TRACE(remember.dump());
        json payload = {{"account", kPhone}, {"password", kPassword}};
        // JSON null in the list stands for leaving the member out, not for sending null.
        if (!remember.is_null()) payload["remember"] = remember;
        json reply = call("auth_login", {{"payload", payload}});
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["data"]["token"], kPhone);
        EXPECT_FALSE(session_bytes().has_value());
    }
    // The page still counts the user as signed in for this run.
    EXPECT_EQ(call("auth_me")["data"], user_of(kPhone));
    // The session lived in memory alone, so after the restart there is no token to verify and no
    // user to show.
    restart();
    EXPECT_EQ(call("auth_verify"), (json{{"ok", false}, {"reason", "no-token"}}));
    EXPECT_EQ(call("auth_me"), (json{{"ok", true}, {"data", nullptr}}));
}

// A sign-in to remember whose file cannot be written (a folder stands at its name) still
// signs in, and its reply says that it was not remembered and why; one not to remember
// says nothing of it.
TEST_F(AuthCommandsTest, ASignInThatCannotBeRememberedSaysSo) {
    server().add_account(kPhone, kPassword);
    // The folder inside keeps the one at the session file's name from being empty, so it cannot
    // simply be replaced by a file.
    std::filesystem::create_directories(session_file() / "in the way");
    for (const char* command : {"auth_login", "auth_register"}) {
        SCOPED_TRACE(command);
        // Each command needs a different account: signing in works only with one the server knows,
        // registering only with one it does not.
        json reply = call(command, login_payload(std::string(command) == "auth_login" ? kPhone : kOther, kPassword, true));
        EXPECT_EQ(reply["ok"], true) << reply;
        // Without the member this gives empty text, so the checks below fail with a message
        // instead of throwing.
        const std::string said = reply["data"].value("rememberError", "");
        // The part between the fixed start and end is the reason for the failure, which depends on
        // the system and is not compared.
        EXPECT_TRUE(said.starts_with("已登录，但未能记住登录状态（auth_session.json 写入失败：")) << reply;
        EXPECT_TRUE(said.ends_with("），下次启动需重新登录")) << said;
    }
    // The registration came last, so its account is the current one even though neither sign-in
    // could be stored.
    EXPECT_EQ(call("auth_me")["data"], user_of(kOther));
    json plain = call("auth_login", login_payload(kPhone, kPassword, false));
    EXPECT_EQ(plain["ok"], true);
    EXPECT_FALSE(plain["data"].contains("rememberError")) << plain;
}

// A token counts only when it is text inside a JSON object in valid UTF-8. Every other file is
// treated like a missing one: no exception, no request and no attempt to repair or delete it.
TEST_F(AuthCommandsTest, NoStoredTokenSendsNoRequest) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt},
        {"numeric token", R"({"token":5,"user":{"account":"x"}})"},
        {"array", R"(["a"])"},
        {"bare string", R"("13800000000")"},
        {"not JSON", "garbage"},
        {"not UTF-8", "{\"token\":\"\xff\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that is not there is no error, so the first row needs no special care.
        std::filesystem::remove(session_file());
        if (c.file) write_session(*c.file);
        EXPECT_EQ(call("auth_verify"), (json{{"ok", false}, {"reason", "no-token"}}));
        EXPECT_EQ(call("auth_me"), (json{{"ok", true}, {"data", nullptr}}));
        // The two commands that need a session add an error text for the page; auth_verify above
        // gives the reason alone.
        json no_token = {{"ok", false}, {"reason", "no-token"}, {"error", "未登录，请先登录"}};
        EXPECT_EQ(call("auth_change_password", {{"payload", {{"oldPassword", "a"}, {"newPassword", "b"}}}}), no_token);
        EXPECT_EQ(call("auth_update_profile", {{"payload", {{"nickname", "n"}}}}), no_token);
        // The requests are never cleared in this test, so this holds for all rows so far, not just
        // the current one.
        EXPECT_TRUE(server().requests().empty());
        EXPECT_EQ(session_bytes(), c.file);  // left as it was
    }
}

// A remembered session survives every failed check, because a server that is down or answers
// nonsense says nothing final about the token. The reason is "invalid" each time, and data shows
// what the server said.
TEST_F(AuthCommandsTest, VerifyRefusedOrUnreachableKeepsTheFile) {
    const std::string file = R"({"refreshToken":"","token":"stale","user":{"account":"13800000000"}})";
    write_session(file);
    // The server does not know the token.
    EXPECT_EQ(call("auth_verify"),
              (json{{"ok", false},
                    {"reason", "invalid"},
                    {"data", {{"success", false}, {"message", "登录已失效，请重新登录"}, {"data", nullptr}}}}));
    // Accepted without a user object.
    script_json("/api/auth/me", 200, {{"success", true}, {"data", {{"user", "x"}}}});
    // A 200 is not enough: the answer must hold a user object, and here the user is text.
    EXPECT_EQ(call("auth_verify"), (json{{"ok", false}, {"reason", "invalid"}, {"data", {{"user", "x"}}}}));
    // An HTML error page.
    fakes::ScriptedReply html;
    html.status = 502;
    html.body = "<html>bad gateway</html>";
    html.content_type = "text/html";
    server().script("/api/auth/me", html);
    EXPECT_EQ(call("auth_verify"),
              (json{{"ok", false}, {"reason", "invalid"}, {"data", {{"raw", "<html>bad gateway</html>"}}}}));
    // Three checks have reached the server so far, each with the stored token, so none of the
    // failures made the program drop it.
    EXPECT_EQ(bearers_to("/api/auth/me"), (std::vector<std::string>(3, "Bearer stale")));
    {
        ClosedPort closed;
        ScopedEnv env("QUORIN_SERVER_URL", closed.url());
        // No answer means the server reply has no data member, which is given to the page as null.
        EXPECT_EQ(call("auth_verify"), (json{{"ok", false}, {"reason", "invalid"}, {"data", nullptr}}));
    }
    EXPECT_EQ(session_bytes(), std::optional<std::string>(file));
    // The stored user is answered as stored.
    EXPECT_EQ(call("auth_me"), (json{{"ok", true}, {"data", {{"account", kPhone}}}}));
}

// Signing out clears the current session and the file together. With just one of them gone,
// auth_me or auth_verify could still find the other, so both are asked afterwards.
TEST_F(AuthCommandsTest, LogoutForgetsEverything) {
    server().add_account(kPhone, kPassword);
    call("auth_login", login_payload(kPhone, kPassword, true));
    ASSERT_TRUE(session_bytes().has_value());
    EXPECT_EQ(call("auth_logout"), (json{{"ok", true}}));
    EXPECT_FALSE(session_bytes().has_value());
    EXPECT_EQ(call("auth_me"), (json{{"ok", true}, {"data", nullptr}}));
    EXPECT_EQ(call("auth_verify"), (json{{"ok", false}, {"reason", "no-token"}}));
    EXPECT_EQ(call("auth_update_profile", {{"payload", {{"nickname", "x"}}}})["reason"], "no-token");
    // Again, with nothing left to remove.
    EXPECT_EQ(call("auth_logout"), (json{{"ok", true}}));
    // The server is not told.
    for (const auto& r : server().requests()) EXPECT_EQ(r.path.find("logout"), std::string::npos);
}

// The reply is narrower than that of a sign-in: success gives ok and data without a status,
// failure gives ok, status and error without data. No session is needed, so no credential is sent.
TEST_F(AuthCommandsTest, ResetPassword) {
    server().add_account(kPhone, kPassword);
    json payload = {{"account", kPhone}, {"password", "newpass1"}};
    EXPECT_EQ(call("auth_reset_password", {{"payload", payload}}), (json{{"ok", true}, {"data", json::object()}}));
    EXPECT_EQ(server().password_of(kPhone), std::optional<std::string>("newpass1"));
    auto reqs = server().requests_to("/api/auth/reset-password");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].authorization.has_value());
    EXPECT_EQ(reqs[0].body_json(), payload);

    // The server's body is left out although it was JSON, and its message survives as the error.
    EXPECT_EQ(call("auth_reset_password", {{"payload", {{"account", kOther}, {"password", "newpass1"}}}}),
              (json{{"ok", false}, {"status", 404}, {"error", "账号不存在"}}));

    fakes::ScriptedReply html;
    html.status = 404;
    html.body = "<html><body>Not Found</body></html>";
    html.content_type = "text/html";
    // The scripted page is answered even though the account exists. It has no message to take, so
    // the error falls back to the status.
    server().script("/api/auth/reset-password", html);
    EXPECT_EQ(call("auth_reset_password", {{"payload", payload}}),
              (json{{"ok", false}, {"status", 404}, {"error", "HTTP 404"}}));

    // Accepted without a body member "data" of its own: the whole body is the data.
    script_json("/api/auth/reset-password", 200, {{"message", "done"}});
    EXPECT_EQ(call("auth_reset_password", {{"payload", payload}}), (json{{"ok", true}, {"data", {{"message", "done"}}}}));

    ClosedPort closed;
    ScopedEnv env("QUORIN_SERVER_URL", closed.url());
    json reply = call("auth_reset_password", {{"payload", payload}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["status"], 0);
    EXPECT_TRUE(reply["error"].is_string());
    EXPECT_FALSE(reply.contains("data"));
}

// Unlike a reset, the reply comes back with its status and, on failure, the full body.
TEST_F(AuthCommandsTest, ChangePasswordPassesTheServerReplyThrough) {
    server().add_account(kPhone, kPassword);
    call("auth_login", login_payload(kPhone, kPassword, true));
    // Taken before the first change, to be compared after both.
    std::string before = *session_bytes();
    std::string token = session_json()["token"];

    // The wrong password goes first, because the right one changes what the server accepts.
    json wrong = call("auth_change_password", {{"payload", {{"oldPassword", "nope-nope"}, {"newPassword", "another1"}}}});
    EXPECT_EQ(wrong, (json{{"ok", false},
                           {"status", 400},
                           {"data", {{"success", false}, {"message", "原密码错误"}, {"data", nullptr}}},
                           {"error", "原密码错误"}}));
    json right = call("auth_change_password", {{"payload", {{"oldPassword", kPassword}, {"newPassword", "another1"}}}});
    EXPECT_EQ(right, (json{{"ok", true}, {"status", 200}, {"data", json::object()}}));
    EXPECT_EQ(server().password_of(kPhone), std::optional<std::string>("another1"));
    // Both requests carry the server's token rather than the account name shown to the page.
    EXPECT_EQ(bearers_to("/api/auth/change-password"), (std::vector<std::string>(2, "Bearer " + token)));
    // A changed password does not touch the remembered session.
    EXPECT_EQ(session_bytes(), std::optional<std::string>(before));
}

TEST_F(AuthCommandsTest, UpdateProfileReplacesTheStoredUser) {
    // A remembered session from an earlier run, with a member of its own.
    server().set_issue_tokens(false);
    server().add_account(kPhone, kPassword, "old");
    // Nobody signs in during this test, so the session can only come from this file. Its extra
    // member must survive the rewrite, while the user's level must go, because the server's answer
    // replaces the whole user.
    write_session(R"({"extra":[1],"refreshToken":"","token":"13800000000","user":{"account":"13800000000","level":3,"nickname":"old"}})");

    // The server answers the whole user: it replaces the stored one.
    json reply = call("auth_update_profile", {{"payload", {{"nickname", "新名字"}}}});
    // Fetched after the call, so it has the new nickname.
    json user = user_of(kPhone);
    EXPECT_EQ(reply, (json{{"ok", true}, {"data", {{"user", user}}}}));
    EXPECT_EQ(*session_bytes(),
              R"({"extra":[1],"refreshToken":"","token":"13800000000","user":)" + user.dump() + "}");
    EXPECT_EQ(bearers_to("/api/auth/update-profile"), std::vector<std::string>{"Bearer " + kPhone});

    // The server answers only the nickname: the other user members stay.
    write_session(R"({"token":"13800000000","user":{"account":"13800000000","level":3}})");
    // A reply without a user member but with a nickname is merged: level 3 and the account stay,
    // and the nickname is added. The page still gets the server's data as it came, not the merged
    // user.
    script_json("/api/auth/update-profile", 200, {{"success", true}, {"data", {{"nickname", "阿明"}}}});
    EXPECT_EQ(call("auth_update_profile", {{"payload", {{"nickname", "阿明"}}}}),
              (json{{"ok", true}, {"data", {{"nickname", "阿明"}}}}));
    EXPECT_EQ(*session_bytes(), R"({"token":"13800000000","user":{"account":"13800000000","level":3,"nickname":"阿明"}})");
    EXPECT_EQ(call("auth_me")["data"], (json{{"account", kPhone}, {"level", 3}, {"nickname", "阿明"}}));
}

// What happens to the stored user when the reply has none. A nickname that is text is set in it,
// starting from an empty object if the stored user is null. With no usable nickname, a null or
// text user stays as it is, but a missing one is written as {}.
TEST_F(AuthCommandsTest, UpdateProfileWithoutANewUser) {
    server().set_issue_tokens(false);
    server().add_account(kPhone, kPassword);
    struct Case {
        const char* name;
        std::string file;
        json server_data;
        std::string expected_file;  // "" = unchanged
    };
    const std::vector<Case> cases = {
        {"null user, no nickname: unchanged", R"({"token":"13800000000","user":null})", {{"done", true}}, ""},
        {"null user, nickname: a new user", R"({"token":"13800000000","user":null})", {{"nickname", "n"}},
         R"({"token":"13800000000","user":{"nickname":"n"}})"},
        {"no user member, no nickname: empty user", R"({"token":"13800000000"})", {{"done", true}},
         R"({"token":"13800000000","user":{}})"},
        {"text user, numeric nickname: unchanged", R"({"token":"13800000000","user":"x"})", {{"nickname", 5}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_session(c.file);
        script_json("/api/auth/update-profile", 200, {{"success", true}, {"data", c.server_data}});
        // The page's reply is the server's data in every row, whatever happened to the file.
        EXPECT_EQ(call("auth_update_profile", {{"payload", {{"nickname", "n"}}}}), (json{{"ok", true}, {"data", c.server_data}}));
        EXPECT_EQ(*session_bytes(), c.expected_file.empty() ? c.file : c.expected_file);
    }
    // Accepted with a body that is not JSON: data is the raw text object.
    write_session(R"({"token":"13800000000","user":null})");
    // The body is left at its default, which arrives as empty text and so counts as not JSON.
    fakes::ScriptedReply empty;
    empty.status = 200;
    server().script("/api/auth/update-profile", empty);
    EXPECT_EQ(call("auth_update_profile", {{"payload", {{"nickname", "n"}}}}), (json{{"ok", true}, {"data", {{"raw", ""}}}}));
}

// A refusal gives ok and error alone, with neither status nor data, and the stored session stays
// even when the server calls the token expired.
TEST_F(AuthCommandsTest, UpdateProfileRefused) {
    const std::string file = R"({"token":"unknown-token","user":{"nickname":"a"}})";
    write_session(file);
    EXPECT_EQ(call("auth_update_profile", {{"payload", {{"nickname", "b"}}}}),
              (json{{"ok", false}, {"error", "登录已失效，请重新登录"}}));
    fakes::ScriptedReply html;
    html.status = 500;
    html.body = "<h1>oops</h1>";
    html.content_type = "text/html";
    server().script("/api/auth/update-profile", html);
    EXPECT_EQ(call("auth_update_profile", {{"payload", {{"nickname", "b"}}}}), (json{{"ok", false}, {"error", "HTTP 500"}}));
    EXPECT_EQ(session_bytes(), std::optional<std::string>(file));
}

// The account that signed in last is the one acted on; an older remembered account of
// somebody else never comes back.
TEST_F(AuthCommandsTest, StaleRememberedAccountIsNeverActedOn) {
    server().add_account(kPhone, kPassword, "甲");
    server().add_account(kOther, kPassword, "乙");
    call("auth_login", login_payload(kPhone, kPassword, true));
    ASSERT_TRUE(session_bytes().has_value());

    // Signing in as somebody else without remember removes the first account's file. Otherwise the
    // next start would bring back kPhone although kOther signed in last.
    call("auth_login", login_payload(kOther, kPassword, false));
    EXPECT_FALSE(session_bytes().has_value());  // the other account's file is gone
    EXPECT_EQ(call("auth_me")["data"], user_of(kOther));

    // With no file left, the credential has to come from the session in memory. Checking both
    // passwords shows that it belonged to kOther.
    call("auth_change_password", {{"payload", {{"oldPassword", kPassword}, {"newPassword", "changed1"}}}});
    EXPECT_EQ(server().password_of(kOther), std::optional<std::string>("changed1"));
    EXPECT_EQ(server().password_of(kPhone), std::optional<std::string>(kPassword));

    json reply = call("auth_update_profile", {{"payload", {{"nickname", "乙二"}}}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(user_of(kOther)["nickname"], "乙二");
    EXPECT_EQ(user_of(kPhone)["nickname"], "甲");
    // The new nickname also reaches the session in memory, not just the server.
    EXPECT_EQ(call("auth_me")["data"]["nickname"], "乙二");
    EXPECT_FALSE(session_bytes().has_value());  // nothing remembered, nothing written

    restart();
    EXPECT_EQ(call("auth_verify"), (json{{"ok", false}, {"reason", "no-token"}}));
}

// The counterpart of the test above: when the same account signs in again without remember, its
// file is kept byte for byte, and the token in it still verifies after a restart.
TEST_F(AuthCommandsTest, SameAccountWithoutRememberKeepsItsFile) {
    server().add_account(kPhone, kPassword);
    call("auth_login", login_payload(kPhone, kPassword, true));
    std::string before = *session_bytes();
    call("auth_login", login_payload(kPhone, kPassword, false));
    EXPECT_EQ(session_bytes(), std::optional<std::string>(before));
    restart();
    EXPECT_EQ(call("auth_verify")["ok"], true);
}

TEST_F(AuthCommandsTest, CurrentSessionComesBeforeTheFile) {
    server().add_account(kPhone, kPassword, "甲");
    server().add_account(kOther, kPassword, "乙");
    // A file remembering kPhone whose user the server no longer matches; then kPhone signs
    // in again, remembered, and kOther after it without: the file goes.
    call("auth_login", login_payload(kPhone, kPassword, true));
    // From here the session exists only in memory, so the answers below cannot come from a file.
    call("auth_login", login_payload(kOther, kPassword, false));
    EXPECT_EQ(call("auth_me")["data"]["account"], kOther);
    // Logging out and back in as kPhone without remember: nothing on disk, current session used.
    call("auth_logout");
    call("auth_login", login_payload(kPhone, kPassword, false));
    EXPECT_EQ(call("auth_me")["data"]["account"], kPhone);
    // Succeeds only if the credential is that of the new session, since the sign-out removed the
    // earlier one.
    EXPECT_EQ(call("auth_change_password", {{"payload", {{"oldPassword", kPassword}, {"newPassword", "changed1"}}}})["ok"],
              true);
    EXPECT_EQ(server().password_of(kPhone), std::optional<std::string>("changed1"));
}

// A profile change writes back only while the session it started from still stands: a
// sign-in that lands during its request is kept.
TEST_F(AuthCommandsTest, ProfileChangeDoesNotOverwriteALaterSignIn) {
    server().add_account(kPhone, kPassword, "甲");
    server().add_account(kOther, kPassword, "乙");
    call("auth_login", login_payload(kPhone, kPassword, true));

    fakes::ScriptedReply slow;
    slow.status = 200;
    slow.body = json{{"success", true}, {"data", {{"user", {{"account", kPhone}, {"nickname", "慢"}}}}}}.dump();
    // Leaves time for the other sign-in to finish while this request is still waiting for its
    // answer.
    slow.delay_ms = 800;
    server().script("/api/auth/update-profile", slow);

    // Written by the thread and read only after the join, so the two never touch it at the same
    // time.
    json profile_reply;
    std::thread profile([&] { profile_reply = call("auth_update_profile", {{"payload", {{"nickname", "慢"}}}}); });
    // The sign-in may start only once the profile request has reached the server. By then the
    // change has read kPhone's session, which is the case under test; earlier, it might start from
    // kOther's session instead.
    test::wait_until([&] { return !server().requests_to("/api/auth/update-profile").empty(); });
    ASSERT_FALSE(server().requests_to("/api/auth/update-profile").empty());
    call("auth_login", login_payload(kOther, kPassword, true));
    // Taken before the join, while the slow reply is still to come, so a late write by the profile
    // change would show as a difference.
    std::string other_file = *session_bytes();
    profile.join();

    // The server did accept the change, so the page is told so, even though the local session no
    // longer belongs to it and is left alone.
    EXPECT_EQ(profile_reply["ok"], true);
    EXPECT_EQ(session_bytes(), std::optional<std::string>(other_file));
    EXPECT_EQ(call("auth_me")["data"], user_of(kOther));
}

// Here the whole data folder is missing and a plain file has its name, so not even a temporary
// file can be made in it. The session in memory must work all the same.
TEST_F(AuthCommandsTest, RememberedSignInSucceedsWhenTheFileCannotBeWritten) {
    server().add_account(kPhone, kPassword);
    std::filesystem::remove_all(h_->dir.data());
    {
        // The stream is a temporary, so the file is written and closed when this statement ends.
        std::ofstream(h_->dir.data()) << "in the way";
    }
    json reply = call("auth_login", login_payload(kPhone, kPassword, true));
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["data"]["token"], kPhone);
    EXPECT_EQ(call("auth_me")["data"], user_of(kPhone));
    // Takes the plain file away again before the harness is torn down.
    std::filesystem::remove(h_->dir.data());
}

// Failed replies whose bodies cannot be read as JSON. The error comes from the status alone, and
// nothing from the body, such as the title of the HTML page, is taken for a message.
TEST_F(AuthCommandsTest, MalformedServerBodies) {
    server().add_account(kPhone, kPassword);
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* type;
    };
    const std::vector<Case> cases = {
        {"empty 500", 500, "", "text/plain"},
        {"HTML 503", 503, "<html><title>维护中</title></html>", "text/html"},
        {"not UTF-8 400", 400, std::string("\xc0\xc1\xfe", 3), "text/plain"},
        {"not JSON 401", 401, "Unauthorized", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::ScriptedReply r;
        r.status = c.status;
        r.body = c.body;
        r.content_type = c.type;
        r.times = 0;  // every request
        for (const char* path : {"/api/auth/login", "/api/auth/register", "/api/auth/reset-password"})
            server().script(path, r);
        std::string http = "HTTP " + std::to_string(c.status);
        for (const char* cmd : {"auth_login", "auth_register"}) {
            json reply = call(cmd, login_payload(kPhone, kPassword, true));
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(reply["status"], c.status);
            EXPECT_EQ(reply["error"], http);
            // Checked only for its type, because bytes that are not UTF-8 do not come back as they
            // were sent.
            EXPECT_TRUE(reply["data"]["raw"].is_string());
        }
        // The reset reply has no data member, so the unreadable body is dropped here, while the
        // sign-in commands above pass it on as raw.
        EXPECT_EQ(call("auth_reset_password", {{"payload", {{"account", kPhone}, {"password", "abcdef"}}}}),
                  (json{{"ok", false}, {"status", c.status}, {"error", http}}));
        EXPECT_FALSE(session_bytes().has_value());
        // Scripts without a limit would otherwise last into the next row. The reset takes the
        // accounts as well, so the account is added again.
        server().reset();
        server().add_account(kPhone, kPassword);
    }
}

}  // namespace
}  // namespace quorin::test
