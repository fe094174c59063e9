// The server request function against the fake server: the reply shapes, the unwrapping
// and error rules, what goes on the wire, and failures without a status.
#include "account/api.hpp"

#include "account_fixture.hpp"

namespace quorin::test {
namespace {

using account::api_request;

class ApiRequestTest : public AccountTest {};

// One scripted server answer and the reply it must become. The whole object is compared, so a
// member too many fails as well, such as an error on a 200 or a missing raw text.
struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    const char* content_type;
    json expected;  // the whole ServerReply
};

// The rows pin three rules. A body is unwrapped when it has a success member of any value and its
// data is an object; a data array stays inside its wrapper. On a failed status a message member
// wins over an error member even when it is null, and a value that is not text reads as empty.
// With neither member, or no object at all, the error is "HTTP " and the status.
TEST_F(ApiRequestTest, ReplyTable) {
    const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    // Gives that many opening brackets and as many closing ones, so nested(3) is [[[]]].
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The empty array is already one level and the loop wraps it 127 times, which makes the 128
    // levels of the deepest row that is still read as JSON. The next row has 129 and comes back as
    // raw text.
    json deepest = json::array();
    for (int i = 1; i < 128; ++i) deepest = json::array({deepest});
    const std::vector<ReplyCase> cases = {
        {"200 empty body", 200, "", "application/json", {{"ok", true}, {"status", 200}, {"data", {{"raw", ""}}}}},
        {"201 plain object", 201, R"({"a":1})", "application/json",
         {{"ok", true}, {"status", 201}, {"data", {{"a", 1}}}}},
        {"wrapped object is unwrapped", 200, R"({"success":true,"data":{"user":{"account":"x"}}})", "application/json",
         {{"ok", true}, {"status", 200}, {"data", {{"user", {{"account", "x"}}}}}}},
        {"wrapped array stays whole", 200, R"({"success":true,"data":[1,2]})", "application/json",
         {{"ok", true}, {"status", 200}, {"data", {{"success", true}, {"data", {1, 2}}}}}},
        {"success null still unwraps", 200, R"({"success":null,"data":{"k":"v"}})", "application/json",
         {{"ok", true}, {"status", 200}, {"data", {{"k", "v"}}}}},
        {"success false on 200 still ok", 200, R"({"success":false,"data":{"k":1}})", "application/json",
         {{"ok", true}, {"status", 200}, {"data", {{"k", 1}}}}},
        {"data without success stays whole", 200, R"({"data":{"k":1}})", "application/json",
         {{"ok", true}, {"status", 200}, {"data", {{"data", {{"k", 1}}}}}}},
        {"bare JSON text value", 200, R"("hello")", "application/json", {{"ok", true}, {"status", 200}, {"data", "hello"}}},
        {"message looked up after unwrapping", 400, R"({"success":false,"message":"bad","data":{"field":"x"}})",
         "application/json",
         {{"ok", false}, {"status", 400}, {"data", {{"field", "x"}}}, {"error", "HTTP 400"}}},
        {"message of the body", 401, R"({"success":false,"message":"账号或密码错误","data":null})", "application/json",
         {{"ok", false},
          {"status", 401},
          {"data", {{"success", false}, {"message", "账号或密码错误"}, {"data", nullptr}}},
          {"error", "账号或密码错误"}}},
        {"null message hides error", 401, R"({"message":null,"error":"token expired"})", "application/json",
         {{"ok", false}, {"status", 401}, {"data", {{"message", nullptr}, {"error", "token expired"}}}, {"error", ""}}},
        {"error when no message", 403, R"({"error":"forbidden"})", "application/json",
         {{"ok", false}, {"status", 403}, {"data", {{"error", "forbidden"}}}, {"error", "forbidden"}}},
        {"non-string error reads empty", 403, R"({"error":{"code":7}})", "application/json",
         {{"ok", false}, {"status", 403}, {"data", {{"error", {{"code", 7}}}}}, {"error", ""}}},
        {"HTML page", 502, html, "text/html",
         {{"ok", false}, {"status", 502}, {"data", {{"raw", html}}}, {"error", "HTTP 502"}}},
        {"array body on failure", 500, "[1]", "application/json",
         {{"ok", false}, {"status", 500}, {"data", {1}}, {"error", "HTTP 500"}}},
        {"empty body on failure", 503, "", "text/plain",
         {{"ok", false}, {"status", 503}, {"data", {{"raw", ""}}}, {"error", "HTTP 503"}}},
        {"not JSON", 200, "ok!", "text/plain", {{"ok", true}, {"status", 200}, {"data", {{"raw", "ok!"}}}}},
        {"truncated JSON", 200, R"({"a":)", "application/json", {{"ok", true}, {"status", 200}, {"data", {{"raw", R"({"a":)"}}}}},
        {"128 levels of nesting stay JSON", 200, nested(128), "application/json",
         {{"ok", true}, {"status", 200}, {"data", deepest}}},
        {"deeper nesting reads as text", 200, nested(129), "application/json",
         {{"ok", true}, {"status", 200}, {"data", {{"raw", nested(129)}}}}},
        {"nesting that would exhaust the stack", 500, nested(300000), "application/json",
         {{"ok", false}, {"status", 500}, {"data", {{"raw", nested(300000)}}}, {"error", "HTTP 500"}}},
        {"bytes that are not UTF-8", 200, std::string("ab\xff\xfe" "c"), "text/plain",
         {{"ok", true}, {"status", 200}, {"data", {{"raw", "ab\xEF\xBF\xBD\xEF\xBF\xBD" "c"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::ScriptedReply r;
        r.status = c.status;
        r.body = c.body;
        r.content_type = c.content_type;
        server().script("/api/auth/login", r);
        // What is sent does not matter here, because the scripted reply is given whatever the body
        // holds.
        json reply = api_request("POST", base() + "/api/auth/login", std::nullopt, json::object());
        EXPECT_EQ(reply, c.expected);
    }
}

// The Location points to another path of the same fake server, so following it would show up as a
// recorded request to /api/auth/me. The redirect itself counts as a failed status: 302 gives ok
// false and the error "HTTP 302".
TEST_F(ApiRequestTest, RedirectIsAnsweredNotFollowed) {
    for (int status : {301, 302, 307, 308}) {
        SCOPED_TRACE(status);
        // Clearing in each round keeps the check at the end of the loop about this status alone.
        server().clear_requests();
        fakes::ScriptedReply r;
        r.status = status;
        r.headers = {{"Location", base() + "/api/auth/me"}};
        server().script("/api/auth/login", r);
        json reply = api_request("POST", base() + "/api/auth/login", std::string("tok"));
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["status"], status);
        EXPECT_EQ(reply["error"], "HTTP " + std::to_string(status));
        EXPECT_TRUE(server().requests_to("/api/auth/me").empty());
    }
}

// Each row is one request and what the server must have received. A body that is absent and a body
// that is JSON null are different things: the first makes a POST send {}, the second sends the
// text null.
TEST_F(ApiRequestTest, WhatGoesOnTheWire) {
    struct WireCase {
        const char* name;
        std::string method;
        std::optional<std::string> token;
        std::optional<json> body;
        std::string path;
        std::string sent_method;
        std::optional<std::string> authorization;
        // Kept apart from the text, so that a GET must have sent no body at all, not just one that
        // reads as empty.
        bool body_sent;
        std::string sent_body;
    };
    // The GET row with a body shows that the body is dropped, not turned into a query. In the last
    // row the space makes the method invalid as an HTTP token, and the request still goes out with
    // its body, as a POST.
    const std::vector<WireCase> cases = {
        {"GET sends no body even when given one", "GET", "tok", json{{"x", 1}}, "/api/auth/me", "GET", "Bearer tok", false, ""},
        {"GET without token", "GET", std::nullopt, std::nullopt, "/api/auth/me", "GET", std::nullopt, false, ""},
        {"POST without body sends {}", "POST", std::nullopt, std::nullopt, "/api/auth/login", "POST", std::nullopt, true, "{}"},
        {"POST body is compact JSON with sorted keys", "POST", "t", json{{"b", 1}, {"a", "账号"}}, "/api/auth/login", "POST",
         "Bearer t", true, R"({"a":"账号","b":1})"},
        {"POST null body is sent as null", "POST", std::nullopt, json(), "/api/auth/login", "POST", std::nullopt, true, "null"},
        {"a method that is no token becomes POST", "BAD METHOD", std::nullopt, json{{"a", 1}}, "/api/auth/login", "POST",
         std::nullopt, true, R"({"a":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server().clear_requests();
        api_request(c.method, base() + c.path, c.token, c.body);
        auto reqs = server().requests();
        // Exactly one request per call; the assertion also guards the index used below.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, c.sent_method);
        EXPECT_EQ(reqs[0].path, c.path);
        // The content type is expected on every row, the GETs without a body included.
        EXPECT_EQ(reqs[0].content_type, std::optional<std::string>("application/json"));
        EXPECT_EQ(reqs[0].authorization, c.authorization);
        EXPECT_EQ(reqs[0].body_sent, c.body_sent);
        EXPECT_EQ(reqs[0].body, c.sent_body);
    }
}

// An empty token is not the same as no token: the optional holds a value, so the header is sent.
// Only an optional without a value leaves it out.
TEST_F(ApiRequestTest, EmptyTokenStillSendsTheHeader) {
    api_request("GET", base() + "/api/auth/me", std::string());
    auto reqs = server().requests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_TRUE(reqs[0].authorization.has_value());
    // The value is "Bearer " with nothing after it (a server may trim the space).
    EXPECT_EQ(reqs[0].authorization->rfind("Bearer", 0), 0u);
    // "Bearer " is 7 characters and "Bearer" is 6, so both forms pass and anything after the space
    // fails.
    EXPECT_LE(reqs[0].authorization->size(), 7u);
}

// When no HTTP answer arrives, the reply has status 0 and an error text but no data member, which
// tells it apart from any answered request.
TEST_F(ApiRequestTest, NoStatusMeansStatusZeroWithoutData) {
    ClosedPort closed;
    struct Case {
        const char* name;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"closed port", closed.url() + "/api/auth/me"},
        {"unusable URL", "not a url"},
        {"unsupported scheme", "ftp://127.0.0.1/api/auth/me"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The token is easy to recognise so that the last check can search the error text for it:
        // an error shown to a user must not carry the credential.
        json reply = api_request("GET", c.url, std::string("secret-token"));
        EXPECT_EQ(reply["ok"], false);
        EXPECT_EQ(reply["status"], 0);
        EXPECT_FALSE(reply.contains("data"));
        ASSERT_TRUE(reply["error"].is_string());
        EXPECT_FALSE(reply["error"].get<std::string>().empty());
        EXPECT_EQ(reply["error"].get<std::string>().find("secret-token"), std::string::npos);
    }
}

// The limit of 300 ms is a tenth of the scripted delay of 3000 ms, so the outcome does not hang on
// small timing differences. Running out of time looks like any other failure without a status.
TEST_F(ApiRequestTest, TimeLimitEndsASilentServer) {
    fakes::ScriptedReply slow;
    slow.status = 200;
    slow.body = R"({"late":true})";
    slow.delay_ms = 3000;
    server().script("/api/auth/me", slow);
    // The reply would arrive after 3 s as a 200; a short limit must give up before it.
    json reply = account::api_request_within(300, "GET", base() + "/api/auth/me", std::nullopt, std::nullopt);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["status"], 0);
    EXPECT_FALSE(reply.contains("data"));
    // The normal limit is only compared as a number, since waiting it out would take 15 seconds.
    EXPECT_EQ(account::kApiTimeoutMs, 15000);
}

// Needs no server, because only the choice of address is tested. An override is taken when it is
// https, or plain http to a loopback host; everything else, empty text included, falls back to the
// built-in address without an error.
TEST(ServerBaseUrl, BuiltInOrAllowedOverride) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::string expected;
    };
    const std::string builtin(account::kBuiltInServerUrl);
    const std::vector<Case> cases = {
        {"no override", std::nullopt, builtin},
        {"empty override", "", builtin},
        {"loopback http", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"trailing slashes dropped", "https://api.example.test//", "https://api.example.test"},
        {"localhost http", "http://localhost:9", "http://localhost:9"},
        {"plain http elsewhere refused", "http://api.example.test", builtin},
        {"other scheme refused", "ftp://127.0.0.1", builtin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round, so each row starts from the environment as it was before the loop.
        ScopedEnv env("QUORIN_SERVER_URL", c.env);
        EXPECT_EQ(account::server_base_url(), c.expected);
    }
    // The built-in address must keep to the rules set for overrides: https, and no slash at the
    // end, because request paths are appended with a slash of their own.
    EXPECT_EQ(builtin.rfind("https://", 0), 0u);
    EXPECT_NE(builtin.back(), '/');
}

}  // namespace
}  // namespace quorin::test
