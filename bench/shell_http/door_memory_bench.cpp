// Memory of the loopback door under hostile crowds, with the door and its clients in this
// process (the clients hold little: one shared send buffer, their sockets):
//   bodies: 24 clients without the token each send GET / announcing and sending 63 MiB;
//           the door refuses them and drops the bytes as they come, so the peak stays
//           under 64 MB above idle.
//   asset:  8,192 clients ask for the largest page file and never read; every connection
//           sends from the one shared copy, so the peak stays under 128 MB above idle,
//           and once they close the memory is back within 32 MB of idle.
//   heads:  8,000 clients each send a head that never ends, one byte past the 16 KiB the
//           door reads of a head (so each is answered 431 once the door has read it all);
//           once they close, the memory of their 8,000 head buffers is back within 32 MB
//           of idle.
// The three crowds take turns, twice each. Run:
//   build/bench/shell_http/bench_door_memory
// It exits 1 when a goal is missed or a crowd could not be set up or answered.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/assets.hpp"
#include "shell/http/http_door.hpp"
#include "shell/http/request_head.hpp"
#include "support/harness.hpp"
#include "support/loopback.hpp"
#include "support/memory.hpp"
#include "support/verdict.hpp"

using namespace quorin;

namespace {

constexpr std::int64_t kMB = 1000;  // in KiB-ish units of /proc: kB

bool send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        s.remove_prefix(std::size_t(n));
    }
    return true;
}

const core::Asset* largest_asset() {
    const core::Asset* best = nullptr;
    for (const auto& a : core::embedded_assets())
        if (!best || a.bytes.size() > best->bytes.size()) best = &a;
    return best;
}

bool settle(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// 24 tokenless bodies of 63 MiB at once; the peak above `idle`, or -1.
std::int64_t bodies_round(int port, std::int64_t idle) {
    constexpr std::size_t kBody = 63u << 20;
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    static const std::string chunk(1 << 20, 'x');
    bench::reset_peak();
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int i = 0; i < 24; ++i) {
        clients.emplace_back([&] {
            int fd = bench::connect_loopback(port);
            if (fd < 0) return;
            if (send_all(fd, head))
                for (std::size_t sent = 0; sent < kBody && send_all(fd, chunk); sent += chunk.size()) {
                }
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 12 && std::string_view(buf, std::size_t(n)).substr(9, 3) == "413") ++refused;
            ::close(fd);
        });
    }
    for (auto& t : clients) t.join();
    std::int64_t grown = bench::peak_kb() - idle;
    std::printf("bodies: 24 x 63 MiB without the token: %d refused, peak %+.1f MB above idle\n", refused.load(),
                double(grown) / kMB);
    return refused == 24 ? grown : -1;
}

struct AssetRound {
    std::int64_t peak = -1, after = -1;
};

// 8,192 clients of the largest asset that never read.
AssetRound asset_round(shell_http::HttpServer& server, int port, const core::Asset& asset, std::int64_t idle) {
    constexpr int kClients = 8192;
    const std::string request = "GET " + std::string(asset.path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\n\r\n";
    bench::reset_peak();
    std::vector<pollfd> fds;
    fds.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        int fd = bench::connect_loopback(port, 4096);
        if (fd < 0 || !send_all(fd, request)) {
            std::fprintf(stderr, "asset: client %d could not connect or send\n", i);
            if (fd >= 0) ::close(fd);
            break;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    AssetRound r;
    // Every client has the start of its answer: the door holds all 8,192 replies in flight.
    std::vector<bool> started(fds.size(), false);
    std::size_t count = 0;
    bool all = settle([&] {
        ::poll(fds.data(), fds.size(), 0);
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (!started[i] && (fds[i].revents & POLLIN)) started[i] = true, ++count;
        return count == fds.size();
    });
    r.peak = bench::peak_kb() - idle;
    for (auto& p : fds) ::close(p.fd);
    bool closed = settle([&] { return server.open_connections() == 0; });
    r.after = bench::resident_kb() - idle;
    std::printf("asset: %zu clients of %s (%zu bytes) not reading: peak %+.1f MB above idle, %+.1f MB once they closed\n",
                fds.size(), std::string(asset.path).c_str(), asset.bytes.size(), double(r.peak) / kMB,
                double(r.after) / kMB);
    if (fds.size() != std::size_t(kClients) || !all || !closed) return {};
    return r;
}

// 8,000 clients each holding a head of 16 KiB + 1 that never ends; the memory once they
// closed above `idle`, or -1.
std::int64_t heads_round(shell_http::HttpServer& server, int port, std::int64_t idle) {
    constexpr int kClients = 8000;
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: ";
    head.resize(shell_http::kMaxHeadBytes + 1, 'x');
    std::vector<pollfd> fds;
    fds.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        int fd = bench::connect_loopback(port);
        if (fd < 0 || !send_all(fd, head)) {
            std::fprintf(stderr, "heads: client %d could not connect or send\n", i);
            if (fd >= 0) ::close(fd);
            break;
        }
        fds.push_back({fd, POLLIN, 0});
    }
    // The door has read every head whole once each client has its 431.
    std::vector<bool> answered(fds.size(), false);
    std::size_t count = 0;
    bool all = settle([&] {
        ::poll(fds.data(), fds.size(), 0);
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (!answered[i] && (fds[i].revents & (POLLIN | POLLHUP))) answered[i] = true, ++count;
        return count == fds.size();
    });
    for (auto& p : fds) ::close(p.fd);
    bool closed = settle([&] { return server.open_connections() == 0; });
    std::int64_t after = bench::resident_kb() - idle;
    std::printf("heads: %zu clients of a 16 KiB head that never ends: %+.1f MB above idle once they closed\n", fds.size(),
                double(after) / kMB);
    if (fds.size() != std::size_t(kClients) || !all || !closed) return -1;
    return after;
}

}  // namespace

int main(int argc, char** argv) {
    // No flags: anything given is refused with the usage line, never measured.
    if (!quorin::bench::read_count_flags(argc, argv, {}, "bench_door_memory")) return 2;
    bench::Verdict verdict;
    if (bench::raise_open_files(20000) < 2 * 8192 + 1024) {
        verdict.fail("needs %d open files", 2 * 8192 + 1024);
        return verdict.exit_code();
    }
    const core::Asset* asset = largest_asset();
    if (!asset) {
        verdict.fail("no page files are embedded in this build");
        return verdict.exit_code();
    }
    test::CoreHarness h;
    shell_http::EventHub hub;
    shell_http::HttpServer server(*h.dispatcher, hub, "bench-token");
    int port = server.bind(0);
    server.start_background();
    if (server.connection_cap() < 8192) {
        verdict.fail("the door's cap is %d", server.connection_cap());
        return verdict.exit_code();
    }
    // Idle: the door has served the page once (its shared copies exist).
    {
        int fd = bench::connect_loopback(port);
        send_all(fd, "GET " + std::string(asset->path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        char buf[65536];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int64_t idle = bench::resident_kb();
    std::printf("idle: %.1f MB resident\n", double(idle) / kMB);
    std::int64_t bodies_peak = 0, asset_peak = 0, asset_after = 0, heads_after = 0;
    for (int round = 0; round < 2 && !verdict.failed(); ++round) {
        std::int64_t bodies = bodies_round(port, idle);
        if (bodies < 0) verdict.fail("bodies round %d: not every body was refused 413", round + 1);
        bodies_peak = std::max(bodies_peak, bodies);
        AssetRound a = asset_round(server, port, *asset, idle);
        if (a.peak < 0) verdict.fail("asset round %d: not every client connected, was answered or closed", round + 1);
        asset_peak = std::max(asset_peak, a.peak);
        asset_after = std::max(asset_after, a.after);
        std::int64_t heads = heads_round(server, port, idle);
        if (heads < 0) verdict.fail("heads round %d: not every head was answered", round + 1);
        heads_after = std::max(heads_after, heads);
    }
    server.stop();
    if (!verdict.failed()) {
        verdict.goal(bodies_peak < 64 * kMB, "bodies: peak under 64 MB above idle (highest round)");
        verdict.goal(asset_peak < 128 * kMB, "asset: peak under 128 MB above idle (highest round)");
        verdict.goal(asset_after < 32 * kMB, "asset: back within 32 MB of idle once closed (highest round)");
        verdict.goal(heads_after < 32 * kMB, "heads: back within 32 MB of idle once closed (highest round)");
    }
    return verdict.exit_code();
}
