// The fake program server: the account endpoints (accounts in memory, random tokens),
// with scripted refusals, slow replies and malformed bodies on request.
//
// Account routes, replies wrapped as {"success": bool, "message": text, "data": {...}}:
//   POST /api/auth/register        {account, password}  200 {token, user} | 400 | 409 exists
//   POST /api/auth/login           {account, password}  200 {token, user} | 401
//   GET  /api/auth/me              bearer               200 {user} | 401
//   POST /api/auth/reset-password  {account, password}  200 | 400 | 404 no such account
//   POST /api/auth/change-password bearer {oldPassword, newPassword}  200 | 400 | 401
//   POST /api/auth/update-profile  bearer {nickname}    200 {user} | 400 | 401
// A user is {"account", "id", "nickname"}. Passwords are 6 to 32 characters.
//
// Control routes for tests that run quorin-fakes as a separate process (answer 200 {}
// unless said otherwise; 400 with {"error"} on a bad request):
//   POST /__fake/server/reset      forget accounts, tokens, scripts and the request log
//   POST /__fake/server/accounts   {account, password, nickname?}  adds an account
//   POST /__fake/server/config     {issueTokens: bool}
//   POST /__fake/server/script     {path, status?, body? (text) | json? (any value) |
//                                   bodyBase64? (raw bytes), contentType?, headers?
//                                   ({name: value}), delayMs?, times?}
//                                  answers the next `times` (default 1; 0 = always)
//                                  requests to `path` with that reply instead
//   GET  /__fake/server/requests   the request log: [{method, path, authorization?,
//                                   contentType?, bodySent, body}]
#include "fakes/server_api.hpp"

#include <httplib.h>
#include <openssl/rand.h>

#include <chrono>
#include <thread>

#include "core/text.hpp"
#include "fakes/fakes.hpp"

namespace quorin::fakes {

// Keeps accounts, tokens, scripted replies and a request log in memory behind one mutex, and
// serves them over HTTP. An API request is first recorded, then answered by the next scripted
// reply for its path if there is one, and otherwise passed to the route's own handler. Handlers
// read the recorded body, check its fields and call the state, whose methods each lock for
// themselves and return copies. Control routes are registered directly on the server, so they are
// neither logged nor open to scripting. The state must outlive the server's handlers, which hold
// it by reference.
json RecordedRequest::body_json() const {
    try {
        return json::parse(body);
    } catch (const json::exception&) {
        // Null stands for a malformed body. text_field() finds nothing in it, so a route refuses
        // it in the same way as a body with missing fields.
        return json();
    }
}

// ---------------------------------------------------------------- state

void ServerState::add_account(const std::string& account, const std::string& password, const std::string& nickname) {
    std::lock_guard lock(mutex);
    // Replaces an account of the same name, which then gets a new id: adding one name twice on a
    // fresh state gives id 1, then 2. Tokens map to the name, so earlier ones stay valid.
    accounts_[account] = Account{password, json{{"account", account}, {"id", next_id_++}, {"nickname", nickname}}};
}

// The check and the insertion share one lock, so of two simultaneous registrations of a name only
// one succeeds. `user_out` is left untouched on failure.
bool ServerState::create_account(const std::string& account, const std::string& password, json& user_out) {
    std::lock_guard lock(mutex);
    if (accounts_.count(account)) return false;
    user_out = json{{"account", account}, {"id", next_id_++}, {"nickname", ""}};
    accounts_[account] = Account{password, user_out};
    return true;
}

// Returns a copy, which stays valid after the lock is released even if the account changes.
std::optional<json> ServerState::user_of(const std::string& account) const {
    std::lock_guard lock(mutex);
    auto it = accounts_.find(account);
    if (it == accounts_.end()) return std::nullopt;
    return it->second.user;
}

std::optional<std::string> ServerState::password_of(const std::string& account) const {
    std::lock_guard lock(mutex);
    auto it = accounts_.find(account);
    if (it == accounts_.end()) return std::nullopt;
    return it->second.password;
}

// An unknown account and a wrong password give the same answer, so login cannot tell them apart.
bool ServerState::check_password(const std::string& account, const std::string& password) const {
    std::lock_guard lock(mutex);
    auto it = accounts_.find(account);
    return it != accounts_.end() && it->second.password == password;
}

// Tokens are not touched, so a session signed in before the change goes on working.
bool ServerState::set_password(const std::string& account, const std::string& password) {
    std::lock_guard lock(mutex);
    auto it = accounts_.find(account);
    if (it == accounts_.end()) return false;
    it->second.password = password;
    return true;
}

std::optional<json> ServerState::set_nickname(const std::string& account, const std::string& nickname) {
    std::lock_guard lock(mutex);
    auto it = accounts_.find(account);
    if (it == accounts_.end()) return std::nullopt;
    // Changes the stored user itself, so later calls of user_of() show the new nickname too.
    it->second.user["nickname"] = nickname;
    return it->second.user;
}

std::optional<std::string> ServerState::account_for_bearer(const std::optional<std::string>& authorization) const {
    // rfind with position 0 tests only the start of the text. The scheme is matched exactly,
    // including its case and the one space, 7 characters in all: "Bearer abc" leaves "abc".
    if (!authorization || authorization->rfind("Bearer ", 0) != 0) return std::nullopt;
    std::string credential = authorization->substr(7);
    std::lock_guard lock(mutex);
    // Issued tokens are looked up whatever the setting, so those given out before issuing was
    // turned off still work.
    if (auto it = tokens_.find(credential); it != tokens_.end()) return it->second;
    // While no tokens are issued, the account name itself serves as the credential: "Bearer alice"
    // is accepted if alice exists.
    if (!issue_tokens_ && accounts_.count(credential)) return credential;
    return std::nullopt;
}

void ServerState::set_issue_tokens(bool issue) {
    std::lock_guard lock(mutex);
    issue_tokens_ = issue;
}

// Gives 48 hex digits from 24 random bytes, or an empty text while issuing is off, which
// sign_in_reply takes as "send no token". Throws when the random source fails.
std::string ServerState::issue_token(const std::string& account) {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // The high half of the byte comes first: 0xA7 becomes "a7".
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    // Locked only now, so that drawing the random bytes does not hold up other requests. The
    // setting and the token map are then used under the same lock.
    std::lock_guard lock(mutex);
    if (!issue_tokens_) return "";
    tokens_[token] = account;
    return token;
}

void ServerState::script(const std::string& path, ScriptedReply reply) {
    std::lock_guard lock(mutex);
    // Replies for one path queue up and are used in the order they were added.
    scripts_[path].push_back(std::move(reply));
}

// Takes no lock itself, because script() locks the mutex, which is not recursive.
void ServerState::script_json(const std::string& path, int status, const json& body, int times) {
    ScriptedReply r;
    r.status = status;
    r.body = body.dump();
    r.times = times;
    script(path, std::move(r));
}

std::optional<ScriptedReply> ServerState::take_script(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = scripts_.find(path);
    if (it == scripts_.end() || it->second.empty()) return std::nullopt;
    ScriptedReply& front = it->second.front();
    // Copied before the pop below, which destroys the queue's entry.
    ScriptedReply out = front;
    // With times 2, the first call leaves 1 and keeps the entry, and the second reaches 0 and
    // removes it. An entry that starts at 0 is never counted down, so it answers until reset() and
    // anything queued behind it is not reached.
    if (front.times > 0 && --front.times == 0) it->second.pop_front();
    return out;
}

void ServerState::record(RecordedRequest r) {
    std::lock_guard lock(mutex);
    log_.push_back(std::move(r));
}

std::vector<RecordedRequest> ServerState::requests() const {
    std::lock_guard lock(mutex);
    // A copy, so a test can walk it while further requests are being recorded.
    return log_;
}

std::vector<RecordedRequest> ServerState::requests_to(const std::string& path) const {
    std::lock_guard lock(mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

void ServerState::clear_requests() {
    std::lock_guard lock(mutex);
    log_.clear();
}

// Old tokens stop working, ids start at 1 again and token issuing is back on. `halted` is left as
// it is.
void ServerState::reset() {
    std::lock_guard lock(mutex);
    accounts_.clear();
    tokens_.clear();
    scripts_.clear();
    log_.clear();
    issue_tokens_ = true;
    next_id_ = 1;
}

// The caller owns the returned object and gives it back through destroy().
ServerState* make_server_state() { return new ServerState(); }
void destroy(ServerState* s) { delete s; }
// Ends the waits in wait_unless_halted(). The flag is read there without the mutex.
void halt(ServerState& s) { s.halted = true; }

// ---------------------------------------------------------------- routes

namespace {

void send_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Wraps the data in the envelope that successful account routes share; refuse() is its
// counterpart, with `data` null.
void ok(httplib::Response& res, const json& data) {
    send_json(res, 200, json{{"success", true}, {"message", "ok"}, {"data", data}});
}

void refuse(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, json{{"success", false}, {"message", message}, {"data", nullptr}});
}

// Keeps an absent header apart from one sent empty, which get_header_value alone would both give
// as "".
std::optional<std::string> header_of(const httplib::Request& req, const char* name) {
    if (!req.has_header(name)) return std::nullopt;
    return req.get_header_value(name);
}

// Waits in small steps so that stopping the server is never held up by a slow reply.
void wait_unless_halted(const ServerState& state, int ms) {
    // Uses the steady clock, so a change of the system time cannot stretch or cut the wait. A halt
    // is noticed after about one 10 ms step, and zero or negative `ms` returns at once.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!state.halted.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A missing key, a value that is not text and a body that is not an object all give nothing, so
// callers need only one check. An empty text is still a value.
std::optional<std::string> text_field(const json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool password_ok(const std::string& p) {
    // Counted in characters, as the page counts them.
    size_t chars = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped. "密码" is 6 bytes but
    // counts as 2 characters, so it is too short.
    for (unsigned char c : p)
        if ((c & 0xC0) != 0x80) ++chars;
    return chars >= 6 && chars <= 32;
}

void install_account_routes(httplib::Server& server, ServerState& st) {
    // Shared by register and login. The handlers capture it by copy, because this local goes out
    // of scope once the routes are installed, while the state stays a reference.
    auto sign_in_reply = [&st](httplib::Response& res, const std::string& account) {
        json user = st.user_of(account).value_or(json());
        std::string token = st.issue_token(account);
        json data{{"user", user}};
        // Without a token the field is left out altogether rather than sent empty.
        if (!token.empty()) data["token"] = token;
        ok(res, data);
    };

    serve_api_route(server, st, "POST", "/api/auth/register",
                    [&st, sign_in_reply](const httplib::Request&, httplib::Response& res, const RecordedRequest& r) {
                        json body = r.body_json();
                        auto account = text_field(body, "account");
                        auto password = text_field(body, "password");
                        if (!account || account->empty()) return refuse(res, 400, "请输入手机号");
                        if (!password || !password_ok(*password)) return refuse(res, 400, "密码长度需为 6-32 位");
                        json user;
                        // create_account() itself decides whether the name is taken. Looking it up
                        // beforehand would leave a gap in which another request could register it.
                        if (!st.create_account(*account, *password, user)) return refuse(res, 409, "该手机号已注册");
                        sign_in_reply(res, *account);
                    });

    serve_api_route(server, st, "POST", "/api/auth/login",
                    [&st, sign_in_reply](const httplib::Request&, httplib::Response& res, const RecordedRequest& r) {
                        json body = r.body_json();
                        auto account = text_field(body, "account");
                        auto password = text_field(body, "password");
                        // The order of the conditions keeps the two optionals from being
                        // dereferenced while empty.
                        if (!account || !password || !st.check_password(*account, *password))
                            return refuse(res, 401, "账号或密码错误");
                        sign_in_reply(res, *account);
                    });

    serve_api_route(server, st, "GET", "/api/auth/me",
                    [&st](const httplib::Request&, httplib::Response& res, const RecordedRequest& r) {
                        auto account = st.account_for_bearer(r.authorization);
                        if (!account) return refuse(res, 401, "登录已失效，请重新登录");
                        ok(res, json{{"user", st.user_of(*account).value_or(json())}});
                    });

    serve_api_route(server, st, "POST", "/api/auth/reset-password",
                    [&st](const httplib::Request&, httplib::Response& res, const RecordedRequest& r) {
                        json body = r.body_json();
                        auto account = text_field(body, "account");
                        auto password = text_field(body, "password");
                        // The account is checked before the new password, so an unknown account
                        // gets 404 even when the password is also too short.
                        if (!account || !st.user_of(*account)) return refuse(res, 404, "账号不存在");
                        if (!password || !password_ok(*password)) return refuse(res, 400, "密码长度需为 6-32 位");
                        st.set_password(*account, *password);
                        ok(res, json::object());
                    });

    serve_api_route(server, st, "POST", "/api/auth/change-password",
                    [&st](const httplib::Request&, httplib::Response& res, const RecordedRequest& r) {
                        // The bearer is checked before the body is looked at, so a signed-out
                        // caller gets 401 whatever was sent.
                        auto account = st.account_for_bearer(r.authorization);
                        if (!account) return refuse(res, 401, "登录已失效，请重新登录");
                        json body = r.body_json();
                        auto old_password = text_field(body, "oldPassword");
                        auto new_password = text_field(body, "newPassword");
                        // A missing old password counts as a wrong one, and is reported before any
                        // fault in the new password.
                        if (!old_password || !st.check_password(*account, *old_password))
                            return refuse(res, 400, "原密码错误");
                        if (!new_password || !password_ok(*new_password)) return refuse(res, 400, "密码长度需为 6-32 位");
                        st.set_password(*account, *new_password);
                        ok(res, json::object());
                    });

    serve_api_route(server, st, "POST", "/api/auth/update-profile",
                    [&st](const httplib::Request&, httplib::Response& res, const RecordedRequest& r) {
                        auto account = st.account_for_bearer(r.authorization);
                        if (!account) return refuse(res, 401, "登录已失效，请重新登录");
                        auto nickname = text_field(r.body_json(), "nickname");
                        // Only a missing or non-text nickname is refused; an empty text is stored.
                        if (!nickname) return refuse(res, 400, "请输入昵称");
                        ok(res, json{{"user", st.set_nickname(*account, *nickname).value_or(json())}});
                    });
}

// ---------------------------------------------------------------- control routes

void install_control_routes(httplib::Server& server, ServerState& st) {
    auto bad = [](httplib::Response& res, const std::string& why) { send_json(res, 400, json{{"error", why}}); };
    auto parse = [](const httplib::Request& req) -> json {
        try {
            // An empty body counts as {}, so posting nothing to config succeeds and changes
            // nothing. Malformed text gives null instead, which the routes refuse.
            return json::parse(req.body.empty() ? std::string("{}") : req.body);
        } catch (const json::exception&) {
            return json();
        }
    };

    server.Post("/__fake/server/reset", [&st](const httplib::Request&, httplib::Response& res) {
        st.reset();
        send_json(res, 200, json::object());
    });

    server.Post("/__fake/server/accounts", [&st, bad, parse](const httplib::Request& req, httplib::Response& res) {
        json body = parse(req);
        auto account = text_field(body, "account");
        auto password = text_field(body, "password");
        if (!account || !password) return bad(res, "account and password are required");
        // The length rule for passwords is not applied here, so a test can add an account that
        // register would refuse.
        st.add_account(*account, *password, text_field(body, "nickname").value_or(""));
        send_json(res, 200, json::object());
    });

    server.Post("/__fake/server/config", [&st, bad, parse](const httplib::Request& req, httplib::Response& res) {
        json body = parse(req);
        if (!body.is_object()) return bad(res, "a JSON object is required");
        // A missing key leaves the setting as it was.
        if (auto it = body.find("issueTokens"); it != body.end()) {
            if (!it->is_boolean()) return bad(res, "issueTokens must be a boolean");
            st.set_issue_tokens(it->get<bool>());
        }
        send_json(res, 200, json::object());
    });

    server.Post("/__fake/server/script", [&st, bad, parse](const httplib::Request& req, httplib::Response& res) {
        json body = parse(req);
        auto path = text_field(body, "path");
        // This also rejects a body that is not an object, since no path is found in it. The
        // lookups with body.find() below rely on that.
        if (!path || path->empty() || (*path)[0] != '/') return bad(res, "path must begin with /");
        ScriptedReply r;
        // A value that is not an integer is treated as absent: "times": "3" or 1.5 gives the
        // fallback of 1.
        auto int_field = [&](const char* key, int fallback) {
            auto it = body.find(key);
            return it != body.end() && it->is_number_integer() ? it->get<int>() : fallback;
        };
        r.status = int_field("status", 200);
        r.delay_ms = int_field("delayMs", 0);
        r.times = int_field("times", 1);
        if (r.status < 100 || r.status > 599) return bad(res, "status must be 100 to 599");
        r.content_type = text_field(body, "contentType").value_or("application/json");
        if (auto h = body.find("headers"); h != body.end()) {
            if (!h->is_object()) return bad(res, "headers must be an object");
            // A bad header value ends the request here. The reply is queued only at the end, so a
            // refused script leaves nothing behind.
            for (const auto& [name, value] : h->items()) {
                if (!value.is_string()) return bad(res, "header values must be texts");
                r.headers.emplace_back(name, value.get<std::string>());
            }
        }
        // The first usable field wins: body, then json, then bodyBase64. An empty "body" text
        // counts as given, while one that is not text is passed over.
        if (auto b = text_field(body, "body")) {
            r.body = *b;
        } else if (body.contains("json")) {
            // Any JSON value is allowed, so "json": null sends the four characters null.
            r.body = body["json"].dump();
        } else if (auto b64 = text_field(body, "bodyBase64")) {
            // The way to script a body that JSON text cannot carry, such as invalid UTF-8.
            auto bytes = core::base64_decode(*b64);
            if (!bytes) return bad(res, "bodyBase64: " + bytes.error);
            r.body = *bytes.bytes;
        }
        st.script(*path, std::move(r));
        send_json(res, 200, json::object());
    });

    server.Get("/__fake/server/requests", [&st](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        for (const auto& r : st.requests()) {
            // Request bodies may hold any bytes, but dump() throws on invalid UTF-8, so the body
            // is made valid first.
            json item{{"method", r.method}, {"path", r.path}, {"bodySent", r.body_sent},
                      {"body", core::utf8_lossy(r.body)}};
            // Left out when the request had no such header, so a test can tell that from an empty
            // one.
            if (r.authorization) item["authorization"] = *r.authorization;
            if (r.content_type) item["contentType"] = *r.content_type;
            list.push_back(std::move(item));
        }
        send_json(res, 200, list);
    });
}

}  // namespace

void serve_api_route(httplib::Server& server, ServerState& state, const std::string& method, const std::string& path,
                     ApiHandler handler) {
    // The closure owns its copies of the path and the handler, because it runs long after this
    // call returns. The state is held by reference.
    auto wrapped = [&state, path, handler = std::move(handler)](const httplib::Request& req,
                                                                         httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.authorization = header_of(req, "Authorization");
        r.content_type = header_of(req, "Content-Type");
        // Tells a request that announced a body from one that did not: "Content-Length: 0" gives
        // true with an empty body.
        r.body_sent = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
        r.body = req.body;
        // Recorded before anything answers, so scripted and refused requests appear in the log
        // too. `r` is passed on to the handler afterwards, so it is not moved here.
        state.record(r);
        // Scripts are looked up by path alone, so a GET and a POST route on the same path draw
        // from one queue.
        if (auto scripted = state.take_script(path)) {
            // take_script() has already released the mutex, so a slow reply does not block other
            // requests.
            if (scripted->delay_ms > 0) wait_unless_halted(state, scripted->delay_ms);
            res.status = scripted->status;
            for (const auto& [name, value] : scripted->headers) res.set_header(name.c_str(), value);
            res.set_content(scripted->body, scripted->content_type);
            return;
        }
        handler(req, res, r);
    };
    // Other methods throw while the routes are being installed, so a mistyped one shows up at
    // start rather than as a missing route.
    if (method == "GET") server.Get(path, wrapped);
    else if (method == "POST") server.Post(path, wrapped);
    else if (method == "PUT") server.Put(path, wrapped);
    else if (method == "DELETE") server.Delete(path, wrapped);
    else throw std::logic_error("unsupported method " + method);
}

void install_server_api(httplib::Server& server, ServerState& state) {
    install_account_routes(server, state);
    install_control_routes(server, state);
}

}  // namespace quorin::fakes
