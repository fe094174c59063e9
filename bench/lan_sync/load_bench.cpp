// Load on the LAN sync server: the server runs here over a data folder with a realistic
// register (200 customers, 300 product-series rows); the phone side runs as a second
// process (bench_lan_sync_client) over loopback, one request per connection as the phone
// makes them.
//
// What it compares: authenticated exports from our server against the loopback floor, a
// minimal server in this program (one blocking accept/read/send/close loop per thread)
// answering the very same reply bytes. Three runs each of 10,000 requests at 32
// connections (min / median / max), then our server on one connection and with 500 idle
// connections held open. Any failed request fails the benchmark.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "lan_sync/server.hpp"
#include "support/child_run.hpp"
#include "support/harness.hpp"

namespace {

using quorin::json;

// The floor: the least a server must do per request on this machine.
class FloorServer {
public:
    FloorServer(std::string reply, int threads) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, SOMAXCONN) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("floor server cannot listen");
        port_ = ntohs(addr.sin_port);
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~FloorServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked accepts
        for (auto& t : threads_) t.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    void serve() {
        char buf[8192];
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string head;
            ssize_t n;
            while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
                head.append(buf, std::size_t(n));
            for (std::size_t sent = 0; sent < reply_.size();) {
                n = ::send(c, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += std::size_t(n);
            }
            ::close(c);
        }
    }
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

std::string fetch(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return out;
}

int failures = 0;

// One client run; its JSON line, or null when the client failed (counted).
json client_run(int port, const std::string& token, int requests, int connections, int idle) {
    int status = 0;
    std::string out = quorin::bench::run_child_output(
        {LOAD_CLIENT, std::to_string(port), token, std::to_string(requests), std::to_string(connections),
         std::to_string(idle)},
        status);
    json line = json::parse(out, nullptr, false);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) || line.is_discarded()) {
        std::fprintf(stderr, "FAILED REQUESTS on port %d: %s\n", port, out.empty() ? "client failed" : out.c_str());
        ++failures;
        return nullptr;
    }
    return line;
}

struct Spread {
    double min = 0, median = 0, max = 0;
};
Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Three runs at 32 connections: requests per second and p99 latency.
std::pair<Spread, Spread> three_runs(const char* label, int port, const std::string& token) {
    std::vector<double> rps, p99;
    for (int run = 0; run < 3; ++run) {
        json r = client_run(port, token, 10000, 32, 0);
        if (r.is_null()) continue;
        rps.push_back(r["rps"].get<double>());
        p99.push_back(r["p99_ms"].get<double>());
    }
    auto a = spread(rps), b = spread(p99);
    std::printf("%-28s req/s min %7.0f  median %7.0f  max %7.0f   p99 ms min %6.2f  median %6.2f  max %6.2f\n", label,
                a.min, a.median, a.max, b.min, b.median, b.max);
    return {a, b};
}

}  // namespace

int main() {
    using namespace quorin;
    test::TempDataDir dir;
    core::ensure_private_dir(dir.data());
    {
        auto conn = core::Connection::open(core::db_path());
        core::ensure_core_tables(conn);
        core::ensure_program_tables(conn);
        core::Tx tx(conn);
        for (int i = 0; i < 200; ++i) {
            core::Stmt st(conn, "INSERT INTO customers (name, alias, district, account, credential, brand) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            st.bind(1, "客户" + std::to_string(i)).bind(2, "别名").bind(3, "华东").bind(4, "acct" + std::to_string(i));
            st.bind(5, "cGFzc3dvcmQ=").bind(6, "molbrant").run();
        }
        for (int i = 0; i < 300; ++i) {
            core::Stmt st(conn, "INSERT INTO product_series (material, series, l1) VALUES (?1, ?2, ?3)");
            st.bind(1, "M" + std::to_string(i)).bind(2, "系列" + std::to_string(i % 20)).bind(3, "常温").run();
        }
        tx.commit();
    }

    lan_sync::LanSyncState state;
    state.set_token("benchtoken012345");
    lan_sync::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    lan_sync::SyncServer server(state, options);
    if (auto err = server.bind()) {
        std::fprintf(stderr, "bind failed: %s\n", err->c_str());
        return 1;
    }
    std::thread serving([&] { server.run(); });

    // The floor answers exactly what our server answers.
    std::string reply = fetch(server.port(), "GET /api/credentials?token=" + state.token() + " HTTP/1.1\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) {
        std::fprintf(stderr, "FAILED: the export did not answer 200\n");
        server.stop();
        serving.join();
        return 1;
    }
    std::printf("reply: %zu bytes (200 customers, 300 series); 10,000 requests per run, one per connection\n",
                reply.size());
    auto [floor_rps, floor_p99] = [&] {
        FloorServer floor(reply, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
        return three_runs("loopback floor, 32 conns", floor.port(), state.token());
    }();
    auto [ours_rps, ours_p99] = three_runs("lan_sync server, 32 conns", server.port(), state.token());

    json one = client_run(server.port(), state.token(), 2000, 1, 0);
    if (!one.is_null())
        std::printf("lan_sync server, 1 conn      req/s %7.0f   p99 ms %6.2f\n", one["rps"].get<double>(),
                    one["p99_ms"].get<double>());
    json idle = client_run(server.port(), state.token(), 10000, 32, 500);
    if (!idle.is_null())
        std::printf("lan_sync server, 32 conns + 500 idle   req/s %7.0f   p99 ms %6.2f   idle still open %d\n",
                    idle["rps"].get<double>(), idle["p99_ms"].get<double>(), idle["idle_open_at_end"].get<int>());

    server.stop();
    serving.join();

    double ratio = ours_rps.median > 0 ? floor_rps.median / ours_rps.median : 0;
    std::printf("floor / ours (median req/s): %.2fx   goals: >= 6000 req/s %s, p99 <= 10 ms %s, within 4x of floor %s\n",
                ratio, ours_rps.median >= 6000 ? "met" : "MISSED", ours_p99.median <= 10 ? "met" : "MISSED",
                ratio > 0 && ratio <= 4 ? "met" : "MISSED");
    if (failures) std::fprintf(stderr, "FAILED: %d client run(s) had failing requests\n", failures);
    return failures ? 1 : 0;
}
