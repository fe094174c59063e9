#include "lan_sync/commands.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>

#include "core/preparation.hpp"
#include "core/app.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "lan_sync/server.hpp"
#include "platform/net_interfaces.hpp"

namespace quorin::lan_sync {

namespace {

std::mutex g_server_mutex;
SyncServer* g_server = nullptr;  // the one binding or serving, while it does
// A server thread is binding (perhaps waiting for the port): no second one is started.
std::atomic<bool> g_starting{false};
// The server thread's word on its bind, for the pairing dialog to say why there is no
// service: the failure text, empty after a success or while a new thread has not yet
// spoken. The commands never wait for it: lan_sync_info tells it once it is there.
std::string g_bind_error;

void note_bind(const std::string& error) {
    std::lock_guard<std::mutex> g(g_server_mutex);
    g_bind_error = error;
}

bool usable_lan_address(std::string_view text) {
    auto parts = core::parse_ipv4(text);
    if (!parts || (*parts)[0] == 127 || (*parts)[0] >= 224) return false;
    return !((*parts)[0] == 169 && (*parts)[1] == 254);
}

}  // namespace

std::vector<std::string> lan_addresses(const std::vector<std::string>& candidates) {
    std::vector<std::string> out;
    for (const auto& a : candidates)
        if (usable_lan_address(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    return out;
}

void lan_sync_thread_main() {
    LanSyncState& state = lan_sync_state();
    auto forget = [](SyncServer* server) {
        std::lock_guard<std::mutex> g(g_server_mutex);
        if (g_server == server) g_server = nullptr;
    };
    try {
        ServerOptions options;
        options.port = configured_lan_port();
        // The version that started us may still hold the port for a moment after an update.
        options.bind_retry_ms = 10000;
        // The pairing dialog says why there is no service while the port stays taken.
        options.on_port_in_use = [port = options.port](const std::string& error) {
            note_bind("无法监听端口 " + std::to_string(port) + "：" + error);
        };
        SyncServer server(state, options);
        {
            std::lock_guard<std::mutex> g(g_server_mutex);
            g_server = &server;
        }
        auto err = server.bind();
        // The word is there before the thread stops counting as starting, so
        // lan_sync_info never finds neither.
        if (err) note_bind("无法监听端口 " + std::to_string(options.port) + "：" + *err);
        else state.set_listening(server.port());
        g_starting.store(false);
        if (err) {
            forget(&server);
            core::log_line("lan-sync", "bind 0.0.0.0:" + std::to_string(options.port) + " failed: " + *err);
            return;
        }
        note_bind("");
        core::log_line("lan-sync", "listening on 0.0.0.0:" + std::to_string(server.port()));
        try {
            server.run();
        } catch (...) {
            forget(&server);
            state.set_stopped();
            throw;
        }
        forget(&server);
        // The listener is closed now; a cleared flag lets the next restart bind again.
        state.set_stopped();
    } catch (const std::exception& e) {
        note_bind(std::string("无法启动同步服务：") + e.what());
        g_starting.store(false);
        core::log_line("lan-sync", std::string("runtime error: ") + e.what());
    }
}

void start_lan_sync() {
    LanSyncState& state = lan_sync_state();
    state.ensure_token();
    if (state.running() || g_starting.exchange(true)) return;
    note_bind("");  // what an earlier thread said no longer holds
    try {
        std::thread(lan_sync_thread_main).detach();
    } catch (const std::system_error& e) {
        g_starting.store(false);
        core::log_line("lan-sync", std::string("runtime error: ") + e.what());
    }
}

bool stop_lan_sync(std::chrono::milliseconds at_most) {
    bool was_serving = lan_sync_state().running() || g_starting.load();
    auto until = std::chrono::steady_clock::now() + at_most;
    while ((lan_sync_state().running() || g_starting.load()) && std::chrono::steady_clock::now() < until) {
        {
            // Asked again each time: a thread just started registers its server late.
            std::lock_guard<std::mutex> g(g_server_mutex);
            if (g_server) g_server->stop();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return was_serving;
}

json lan_sync_info(platform::NetInterfaces& interfaces) {
    LanSyncState& state = lan_sync_state();
    std::string token = state.token();
    json ips = lan_addresses(interfaces.ipv4_addresses());
    const bool running = state.running();
    json reply{{"running", running}, {"port", state.port()}, {"token", token}, {"ips", std::move(ips)}};
    if (!running) {
        // Why there is no service; or, while a server thread binds and has not yet
        // spoken, that the answer is still to come (the page asks again).
        std::lock_guard<std::mutex> g(g_server_mutex);
        if (!g_bind_error.empty()) reply["error"] = g_bind_error;
        else if (g_starting.load()) reply["starting"] = true;
    }
    return reply;
}

json lan_sync_restart(platform::NetInterfaces& interfaces) {
    LanSyncState& state = lan_sync_state();
    state.set_token(new_sync_token());
    // A synchronous command never waits for the bind (a port in use is retried for
    // seconds): the answer tells what is known now, and lan_sync_info the thread's word
    // once it has spoken.
    if (!state.running()) start_lan_sync();
    return lan_sync_info(interfaces);
}

void reset_lan_sync_for_tests() {
    // The next test starts from a closed port however long a busy machine takes.
    stop_lan_sync(std::chrono::minutes(5));
    {
        std::lock_guard<std::mutex> g(g_server_mutex);
        g_bind_error.clear();
    }
    lan_sync_state().set_token("");
    lan_sync_state().set_store_check({});
}

}  // namespace quorin::lan_sync

namespace quorin {

void register_lan_sync_commands(core::Dispatcher& d, core::Services& s) {
    // The interfaces are looked up at call time, so tests can provide a fake.
    d.sync("lan_sync_info", [&s]() { return lan_sync::lan_sync_info(platform::net_interfaces(s)); });
    d.sync("lan_sync_restart", [&s]() { return lan_sync::lan_sync_restart(platform::net_interfaces(s)); });
    if (auto* setup = s.find<core::SetupHooks>())
        setup->add(30, [&s] {
            lan_sync::lan_sync_state().set_database(s.db().state());
            // Started before the store is prepared: the phone is told so until it is.
            if (auto* preparation = s.find<core::StorePreparation>())
                lan_sync::lan_sync_state().set_store_check([preparation]() -> std::optional<std::string> {
                    if (preparation->settled()) return std::nullopt;
                    return "电脑端" + preparation->progress_text() + "，请稍后重试，未同步任何数据";
                });
            lan_sync::start_lan_sync();
        });
    // A reader still open would keep the write-ahead log beside the database after the stop.
    if (auto* stop = s.find<core::StopHooks>())
        stop->add(30, [] {
            lan_sync::stop_lan_sync(std::chrono::seconds(10));
            lan_sync::lan_sync_state().set_database({});
        });
}

}  // namespace quorin
