// The fake program server's state, for GoogleTest suites that drive it in-process.
// (The standalone quorin-fakes is scripted over HTTP instead; see server_api.cpp.)
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorin::fakes {

using quorin::json;

// One request that reached a program-server route, as it arrived.
struct RecordedRequest {
    std::string method;
    std::string path;
    std::optional<std::string> authorization;  // the header's value, when sent
    std::optional<std::string> content_type;
    bool body_sent = false;  // a Content-Length or Transfer-Encoding header came
    std::string body;
    json body_json() const;  // the body parsed, or null when it is not JSON
};

// A canned answer for the next `times` requests to one path (times <= 0: every request
// until the scripts are cleared). It replaces the route's own behaviour.
struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. a Location
    int delay_ms = 0;  // waits this long before answering (the client may give up first)
    int times = 1;
};

struct ServerState {
    // Accounts and tokens.
    void add_account(const std::string& account, const std::string& password, const std::string& nickname = "");
    std::optional<json> user_of(const std::string& account) const;
    std::optional<std::string> password_of(const std::string& account) const;
    // The account an "Authorization" header value stands for: a token this server issued,
    // or, while tokens are not issued, the account name itself.
    std::optional<std::string> account_for_bearer(const std::optional<std::string>& authorization) const;
    // When false, sign-in replies carry no token and the account name is the credential,
    // as older deployments of the service did. Default true.
    void set_issue_tokens(bool issue);

    // Scripts and the request log.
    void script(const std::string& path, ScriptedReply reply);
    void script_json(const std::string& path, int status, const json& body, int times = 1);
    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    void clear_requests();
    void reset();  // no accounts, no tokens, no scripts, empty log, tokens issued

    // Internals shared by the route helpers.
    std::optional<ScriptedReply> take_script(const std::string& path);
    void record(RecordedRequest r);
    std::string issue_token(const std::string& account);  // "" while tokens are not issued
    bool check_password(const std::string& account, const std::string& password) const;
    bool set_password(const std::string& account, const std::string& password);
    std::optional<json> set_nickname(const std::string& account, const std::string& nickname);
    bool create_account(const std::string& account, const std::string& password, json& user_out);

    mutable std::mutex mutex;
    std::atomic<bool> halted{false};  // set when the server stops: slow replies end at once

private:
    struct Account {
        std::string password;
        json user;
    };
    std::map<std::string, Account> accounts_;
    std::map<std::string, std::string> tokens_;  // token -> account
    std::map<std::string, std::deque<ScriptedReply>> scripts_;
    std::vector<RecordedRequest> log_;
    bool issue_tokens_ = true;
    int next_id_ = 1;
};

// Adds a program-server route whose requests are logged and may be answered by a script
// first. For the other routes of the program's server (product series and so on).
using ApiHandler = std::function<void(const httplib::Request&, httplib::Response&, const RecordedRequest&)>;
void serve_api_route(httplib::Server& server, ServerState& state, const std::string& method, const std::string& path,
                     ApiHandler handler);

}  // namespace quorin::fakes
