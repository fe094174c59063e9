// The page's pairing commands and the server the program starts for itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "core/app.hpp"
#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/text.hpp"
#include "lan_fixture.hpp"
#include "lan_sync/commands.hpp"
#include "platform/fakes.hpp"
#include "support/commands.hpp"
#include "update/install.hpp"
#include "update/state.hpp"

namespace quorin::test {
namespace {

using namespace std::chrono_literals;

bool lan_sync_state_running() { return lan_sync::lan_sync_state().running(); }

bool eventually(const std::function<bool()>& ok) { return test::wait_until(ok); }

// Holds 0.0.0.0:port as another program would.
class PortHolder {
public:
    explicit PortHolder(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 4) == 0;
    }
    ~PortHolder() { ::close(fd_); }
    bool bound() const { return bound_; }

private:
    int fd_ = -1;
    bool bound_ = false;
};

class LanCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Fixed for the process once the state is first used: a port of our own, so that
        // other programs on this machine keep 9101.
        port_ = free_loopback_port();
        ::setenv("QUORIN_LAN_PORT", std::to_string(port_).c_str(), 1);
    }
    LanCommands() {
        lan_sync::reset_lan_sync_for_tests();
        h.services->provide<platform::NetInterfaces>(interfaces);
        h.services->provide(setup);
        register_lan_sync_commands(*h.dispatcher, *h.services);
    }
    ~LanCommands() override { lan_sync::reset_lan_sync_for_tests(); }

    int guarded_status(const std::string& token) {
        return http_exchange(port_, "GET /api/credentials?token=" + token + " HTTP/1.1\r\n\r\n").status;
    }

    static int port_;
    CoreHarness h;
    platform::FakeNetInterfaces interfaces;
    core::SetupHooks setup;
};
int LanCommands::port_ = 0;

TEST_F(LanCommands, InfoListsLanAddressesAndChangesNothing) {
    interfaces.addresses = {"127.0.0.1", "192.168.1.20", "169.254.3.4", "10.0.0.5", "192.168.1.20",
                            "224.0.0.1", "255.255.255.0", "0.1.2.3", "172.16.0.1"};
    json first = h.value("lan_sync_info");
    EXPECT_EQ(first, json({{"running", false},
                           {"port", port_},
                           {"token", ""},
                           {"ips", {"192.168.1.20", "10.0.0.5", "0.1.2.3", "172.16.0.1"}}}));
    EXPECT_EQ(h.value("lan_sync_info"), first);
    EXPECT_FALSE(Socket(port_).connected());
}

TEST_F(LanCommands, AddressFilterTakesStrictDottedDecimalOnly) {
    struct Case {
        const char* text;
        bool kept;
    } cases[] = {{"192.168.1.20", true},  {"0.0.0.0", true},       {"223.255.255.255", true}, {"127.0.0.1", false},
                 {"169.254.1.1", false},  {"169.253.1.1", true},   {"224.0.0.1", false},      {"255.255.255.0", false},
                 {"192.168.01.2", false}, {"192.168.1", false},    {"192.168.1.2.3", false},  {"192.168.1.256", false},
                 {"192.168.1.2/24", false}, {"fe80::1", false},    {"1.2.3.4(首选)", false},  {"", false},
                 {"1..2.3", false},       {" 1.2.3.4", false},     {"1.2.3.4 ", false},       {"1234.1.1.1", false}};
    for (const auto& c : cases) EXPECT_EQ(lan_sync::lan_addresses({c.text}).size(), c.kept ? 1u : 0u) << c.text;
}

// Sixteen lower-case letters and digits.
bool is_token(const std::string& s) {
    return s.size() == 16 && s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos;
}

TEST_F(LanCommands, SetupStartsTheServerAndRestartRetiresTheOldToken) {
    setup.run_all();
    ASSERT_TRUE(eventually([&] { return h.value("lan_sync_info")["running"] == true; }));
    json info = h.value("lan_sync_info");
    std::string old_token = info["token"];
    EXPECT_TRUE(is_token(old_token)) << old_token;
    EXPECT_EQ(info["port"], port_);
    EXPECT_EQ(http_exchange(port_, "GET /api/ping HTTP/1.1\r\n\r\n").value()["port"], port_);
    EXPECT_EQ(guarded_status(old_token), 200);

    json restarted = h.value("lan_sync_restart");
    std::string new_token = restarted["token"];
    EXPECT_EQ(restarted["running"], true);
    EXPECT_NE(new_token, old_token);
    EXPECT_TRUE(is_token(new_token)) << new_token;
    EXPECT_EQ(guarded_status(old_token), 403);
    EXPECT_EQ(guarded_status(new_token), 200);

    // A second start while listening starts nothing and keeps the token.
    lan_sync::start_lan_sync();
    EXPECT_EQ(h.value("lan_sync_info")["token"], new_token);
}

TEST_F(LanCommands, RestartWhileAnotherProgramHoldsThePortAnswersAtOnceAndInfoTellsWhy) {
    {
        PortHolder other(port_);
        ASSERT_TRUE(other.bound());
        // The answer does not wait for the bind (retried for seconds while the port is
        // taken): it tells what is known now.
        json r = h.value("lan_sync_restart");
        EXPECT_EQ(r["running"], false);
        EXPECT_EQ(r["token"].get<std::string>().size(), 16u);
        EXPECT_TRUE(r.value("starting", false) || r.contains("error")) << r;  // never silent
        // lan_sync_info then says why: the bind's own failure, with the port.
        const std::string why = "无法监听端口 " + std::to_string(port_) + "：" + std::system_category().message(EADDRINUSE);
        ASSERT_TRUE(eventually([&] { return h.value("lan_sync_info").value("error", "") == why; }));
        json info = h.value("lan_sync_info");
        EXPECT_EQ(info["running"], false);
        EXPECT_EQ(info["token"], r["token"]);
    }
    // Once the port is free, the next restart binds, and the old failure is gone.
    json again = h.value("lan_sync_restart");
    ASSERT_TRUE(eventually([&] { return h.value("lan_sync_info")["running"] == true; }));
    EXPECT_EQ(guarded_status(again["token"]), 200);
    EXPECT_FALSE(h.value("lan_sync_info").contains("error"));
}

TEST_F(LanCommands, StartWaitsForThePortAStoppingVersionStillHolds) {
    // After an update the old version holds the port for a moment while it stops.
    auto old_version = std::make_unique<PortHolder>(port_);
    ASSERT_TRUE(old_version->bound());
    setup.run_all();
    std::this_thread::sleep_for(300ms);  // the first attempts find the port taken
    EXPECT_EQ(h.value("lan_sync_info")["running"], false);
    old_version.reset();
    ASSERT_TRUE(eventually([&] { return h.value("lan_sync_info")["running"] == true; }));
    EXPECT_EQ(guarded_status(h.value("lan_sync_info")["token"]), 200);
}

TEST_F(LanCommands, ListenerIsClosedBeforeAnUpdateStartsTheNewVersion) {
    setup.run_all();
    ASSERT_TRUE(eventually([&] { return h.value("lan_sync_info")["running"] == true; }));
    std::filesystem::path installer = h.dir.root() / "quorin-0.2.29.AppImage";
    ASSERT_TRUE(core::atomic_write(installer, "#!/bin/sh\n"));
    update::update_state_ready(installer.string(), core::base64_encode(*core::digest_of_file(core::Digest::Kind::sha512, installer)));

    FixedClock no_wait;
    struct Case {
        std::optional<int> start_error;
        bool serving_after;  // the program goes on when the installer could not start
    } cases[] = {{std::nullopt, false}, {ENOEXEC, true}};
    for (const auto& c : cases) {
        if (!lan_sync_state_running()) {
            lan_sync::start_lan_sync();
            ASSERT_TRUE(eventually([&] { return lan_sync_state_running(); }));
        }
        bool port_free_at_start = false;
        update::InstallSettings settings;
        settings.clock = &no_wait;
        // However long a busy machine takes to end the listener's thread.
        settings.listener_wait = std::chrono::minutes(5);
        settings.start = [&](int, const std::filesystem::path&) {
            // What the new version does first: bind the phone's port.
            PortHolder next_version(port_);
            port_free_at_start = next_version.bound();
            return c.start_error;
        };
        json r = update::update_quit_install(*h.app, settings);
        EXPECT_EQ(r["ok"], !c.start_error) << r;
        EXPECT_TRUE(port_free_at_start);
        if (c.serving_after) {
            ASSERT_TRUE(eventually([&] { return lan_sync_state_running(); }));
            EXPECT_EQ(http_exchange(port_, "GET /api/ping HTTP/1.1\r\n\r\n").status, 200);
        } else {
            EXPECT_FALSE(lan_sync_state_running());
        }
    }
    h.runtime.wait_idle();
    update::update_state_idle();
}

}  // namespace
}  // namespace quorin::test
