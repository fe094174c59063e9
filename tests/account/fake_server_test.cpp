// quorin-fakes as the page tests use it: a separate process on a free loopback port,
// scripted over its control routes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "account/api.hpp"
#include "account_fixture.hpp"

namespace quorin::test {
namespace {

using account::api_request;

// Runs the fakes binary as a child process and learns its address from the first line it prints.
// The child belongs to this object: terminate() reaps it, otherwise the destructor kills and reaps
// it.
class FakesProcess {
public:
    // Blocks until the child prints a line or closes its output. A failed pipe, fork or exec
    // leaves first_line_ empty, so base() returns "".
    FakesProcess() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        // The child leaves with _exit if exec fails, so the parent's exit handlers and copied
        // stdio buffers are not run or flushed twice.
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl(QUORIN_FAKES_BIN, QUORIN_FAKES_BIN, "--port", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
        // The parent's write end is closed by now; otherwise fgets would never see end of file
        // from a child that died silently.
        char line[256] = {0};
        if (out_ && std::fgets(line, sizeof line, out_)) first_line_ = line;
    }
    ~FakesProcess() {
        // Once terminate() has reaped the child its pid may be reused, so it must not be signalled
        // again.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_) std::fclose(out_);
    }
    const std::string& first_line() const { return first_line_; }
    std::string base() const {
        const std::string prefix = "listening on ";
        if (first_line_.rfind(prefix, 0) != 0) return "";
        std::string url = first_line_.substr(prefix.size());
        while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
        return url;
    }
    // Sends SIGTERM and waits up to `ms` for the exit; the exit status, or -1 when still running.
    int terminate(int ms) {
        ::kill(pid_, SIGTERM);
        // Polls every 10 ms without blocking: with ms = 5000 that is at most 501 checks.
        for (int waited = 0; waited <= ms; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A death by signal is told apart from a normal exit: an unhandled SIGTERM (15)
                // gives 143, not 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // exited_ stays false here, so the destructor still kills the child.
        return -1;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::string first_line_;
    bool exited_ = false;
};

json control(const std::string& base, const std::string& route, const json& body) {
    return api_request("POST", base + "/__fake/server/" + route, std::nullopt, body);
}

TEST(FakeServerProcess, ScriptedOverHttpAndStopsPromptly) {
    FakesProcess fakes;
    std::string base = fakes.base();
    ASSERT_FALSE(base.empty()) << fakes.first_line();
    EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u);

    // An account added over the control route signs in with a fresh token each time.
    EXPECT_EQ(control(base, "accounts", {{"account", "13800000000"}, {"password", "secret1"}, {"nickname", "甲"}})["ok"], true);
    json login = api_request("POST", base + "/api/auth/login", std::nullopt,
                             json{{"account", "13800000000"}, {"password", "secret1"}});
    ASSERT_EQ(login["ok"], true);
    EXPECT_EQ(login["data"]["user"], (json{{"account", "13800000000"}, {"id", 1}, {"nickname", "甲"}}));
    std::string token = login["data"]["token"];
    json again = api_request("POST", base + "/api/auth/login", std::nullopt,
                             json{{"account", "13800000000"}, {"password", "secret1"}});
    EXPECT_NE(again["data"]["token"], token);
    EXPECT_EQ(api_request("GET", base + "/api/auth/me", token)["ok"], true);
    // While tokens are issued, the bare account name is refused.
    EXPECT_EQ(api_request("GET", base + "/api/auth/me", std::string("13800000000"))["status"], 401);

    // Scripted bodies: raw bytes, extra headers, repeated replies.
    EXPECT_EQ(control(base, "script", {{"path", "/api/auth/login"}, {"status", 200}, {"bodyBase64", "/w=="}})["ok"], true);
    // Bytes that are not valid UTF-8 come back under "raw" as U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(api_request("POST", base + "/api/auth/login")["data"], (json{{"raw", "\xEF\xBF\xBD"}}));
    EXPECT_EQ(control(base, "script",
                      {{"path", "/api/auth/me"}, {"status", 418}, {"json", {{"message", "茶壶"}}}, {"times", 2}})["ok"],
              true);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(api_request("GET", base + "/api/auth/me")["error"], "茶壶");
    // Both scripted replies are used up, so the route's own answer to a missing token returns.
    EXPECT_EQ(api_request("GET", base + "/api/auth/me")["error"], "登录已失效，请重新登录");
    EXPECT_EQ(control(base, "script", {{"path", "no-slash"}})["status"], 400);

    // Without issued tokens the account name is the credential.
    EXPECT_EQ(control(base, "config", {{"issueTokens", false}})["ok"], true);
    json plain = api_request("POST", base + "/api/auth/login", std::nullopt,
                             json{{"account", "13800000000"}, {"password", "secret1"}});
    EXPECT_FALSE(plain["data"].contains("token"));
    EXPECT_EQ(api_request("GET", base + "/api/auth/me", std::string("13800000000"))["ok"], true);

    // The request log, then a reset.
    json log = api_request("GET", base + "/__fake/server/requests");
    ASSERT_TRUE(log["data"].is_array());
    // Five sign-ins or scripted replies up to the first 418, then two more "me" calls, the plain
    // login and its "me" make the rest; control requests are not logged.
    EXPECT_EQ(log["data"].size(), 10u);
    EXPECT_EQ(log["data"][0]["path"], "/api/auth/login");
    EXPECT_EQ(log["data"][0]["bodySent"], true);
    // Entry 2 follows the two logins: the first "me" call, sent with the token.
    EXPECT_EQ(log["data"][2]["authorization"], "Bearer " + token);
    EXPECT_EQ(control(base, "reset", json::object())["ok"], true);
    EXPECT_EQ(api_request("GET", base + "/__fake/server/requests")["data"], json::array());
    // The reset dropped the account too, so the same credentials now fail.
    EXPECT_EQ(api_request("POST", base + "/api/auth/login", std::nullopt,
                          json{{"account", "13800000000"}, {"password", "secret1"}})["status"],
              401);

    // A reply held back for a long time does not hold up the stop.
    control(base, "script", {{"path", "/api/auth/me"}, {"delayMs", 60000}});
    std::thread waiting([&] { api_request("GET", base + "/api/auth/me"); });
    // Gives the request time to reach the server, so the stop meets a reply already being held.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // EXPECT rather than ASSERT: returning early would destroy a joinable thread, which ends the
    // whole test process.
    EXPECT_EQ(fakes.terminate(5000), 0);
    waiting.join();
}

}  // namespace
}  // namespace quorin::test
