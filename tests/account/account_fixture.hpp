// A real database and command layer with the account commands registered, talking to
// the fake program server on 127.0.0.1 through QUORIN_SERVER_URL.
#pragma once
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "account/commands.hpp"
#include "account/session.hpp"
#include "core/atomic_file.hpp"
#include "fakes/fakes.hpp"
#include "fakes/server_api.hpp"
#include "support/harness.hpp"

namespace quorin::test {

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
public:
    // The old value is copied before the variable changes, because the text that getenv points to
    // may not outlive setenv. Without a value the variable is removed, so a test can also run with
    // none set. Only the name's pointer is kept, so the name must outlive the object, as a literal
    // does.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        // No old value means the variable did not exist, so it is removed again rather than left
        // as empty text.
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A loopback address where nothing listens: a bound socket that never listens refuses.
class ClosedPort {
public:
    // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
    // back. The socket stays open for the object's life to keep that port occupied.
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

class AccountTest : public ::testing::Test {
protected:
    // The server has to run first, since its address goes into the variable.
    void SetUp() override {
        ASSERT_GT(fakes_.start(), 0);
        env_ = std::make_unique<ScopedEnv>("QUORIN_SERVER_URL", fakes_.base_url());
        h_ = std::make_unique<CoreHarness>();
        register_account_commands(*h_->dispatcher, *h_->services);
    }
    void TearDown() override {
        h_.reset();
        env_.reset();
    }

    fakes::ServerState& server() { return fakes_.server(); }
    std::string base() const { return fakes_.base_url(); }
    json call(const std::string& cmd, const json& args = json::object()) { return h_->value(cmd, args); }

    // The program starts again over the same data folder: nothing in memory survives.
    void restart() {
        h_->runtime.wait_idle();
        // The old dispatcher goes before the old services that its commands were registered with.
        h_->dispatcher = std::make_unique<core::Dispatcher>(*h_->app, h_->main);
        h_->services = std::make_unique<core::Services>(*h_->app);
        register_account_commands(*h_->dispatcher, *h_->services);
    }

    std::filesystem::path session_file() const { return h_->dir.data() / "auth_session.json"; }
    // No value means the file could not be read; an empty file gives empty text.
    std::optional<std::string> session_bytes() const {
        std::string text;
        if (!core::read_file(session_file(), text)) return std::nullopt;
        return text;
    }
    // A failed assertion here leaves only this helper, not the calling test.
    void write_session(const std::string& bytes) {
        ASSERT_TRUE(core::atomic_write(session_file(), bytes, nullptr, 0600));
    }
    // A missing file gives JSON null; bytes that do not parse throw.
    json session_json() const {
        auto b = session_bytes();
        return b ? json::parse(*b) : json();
    }
    static json login_payload(const std::string& account, const std::string& password, json remember = true) {
        return json{{"payload", {{"account", account}, {"password", password}, {"remember", remember}}}};
    }

    fakes::Fakes fakes_;
    std::unique_ptr<ScopedEnv> env_;
    std::unique_ptr<CoreHarness> h_;
};

}  // namespace quorin::test
