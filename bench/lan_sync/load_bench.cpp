// Load on the LAN sync server: the server runs here over a data folder with a realistic
// register (200 customers, 300 product-series rows); the phone side runs as a second
// process (bench_lan_sync_client) over loopback, one request per connection as the phone
// makes them.
//
// What it compares: authenticated exports from our server against the loopback floor, a
// minimal server in this program (one blocking accept/read/send/close loop per thread)
// answering the very same reply bytes. Three runs each of 10,000 requests at 32
// connections, floor and ours taking turns (min / median / max), then our server on one
// connection and with 500 idle connections held open. A request whose reply is not the
// whole export fails the benchmark, and so does a missed goal: ours at 6,000 requests/s or
// more (median), within 4x of the floor's requests/s, and a p99 within 2x of the floor's
// p99 in the same run (the median of the runs' ratios): a loaded machine slows the floor's
// p99 as much as ours, so an absolute bound would measure the machine.
//   build/bench/lan_sync/bench_lan_sync_load [ROUNDS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/paths.hpp"
#include "lan_sync/lan_bench.hpp"
#include "support/loopback.hpp"
#include "support/verdict.hpp"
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
    int fd = quorin::bench::connect_loopback(port);
    std::string out;
    if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        char buf[65536];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
    }
    if (fd >= 0) ::close(fd);
    return out;
}

quorin::bench::Verdict verdict;
std::size_t reply_bytes = 0;  // the whole export, head and body, as each reply must be

// One client run; its JSON line, or null when the client failed (a failed side).
json client_run(const char* side, int port, const std::string& token, int requests, int connections, int idle) {
    std::string failure;
    json line = quorin::bench::run_load_client(LOAD_CLIENT, port, token, requests, connections, idle, reply_bytes, failure);
    if (line.is_null()) verdict.fail("requests to the %s failed: %s", side, failure.c_str());
    return line;
}

// Runs at 32 connections: requests per second and p99 latency of each.
struct Runs {
    std::vector<double> rps, p99;
    void print(const char* label) const {
        using quorin::bench::min_median_max;
        std::printf("%-28s req/s %-26s p99 ms %s\n", label, min_median_max(rps, "%.0f").c_str(),
                    min_median_max(p99, "%.2f").c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace quorin;
    test::TempDataDir dir;
    core::ensure_private_dir(dir.data());
    {
        auto conn = core::Connection::open(core::db_path());
        bench::seed_register(conn);
    }

    bench::LoopbackSyncServer server;
    if (!server.start()) {
        verdict.fail("the LAN sync server did not start");
        return verdict.exit_code();
    }

    // The floor answers exactly what our server answers.
    std::string reply = fetch(server.port(), "GET /api/credentials?token=" + server.token() + " HTTP/1.1\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) {
        verdict.fail("the export did not answer 200");
        return verdict.exit_code();
    }
    reply_bytes = reply.size();
    const auto given = quorin::bench::read_rounds(argc, argv, 3, "bench_lan_sync_load [ROUNDS>=3]");
    if (!given) return 2;
    const int rounds = *given;
    std::printf("reply: %zu bytes (200 customers, 300 series); 10,000 requests per run, one per connection; %d runs "
                "each, floor and ours taking turns; min / median / max\n",
                reply.size(), rounds);
    Runs floor_runs, ours_runs;
    std::vector<double> p99_ratio;  // ours over the floor's, run by run
    {
        FloorServer floor(reply, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
        for (int round = 0; round < rounds && !verdict.failed(); ++round) {
            json f = client_run("loopback floor", floor.port(), server.token(), 10000, 32, 0);
            json o = client_run("lan_sync server", server.port(), server.token(), 10000, 32, 0);
            if (f.is_null() || o.is_null()) break;
            floor_runs.rps.push_back(f["rps"].get<double>());
            floor_runs.p99.push_back(f["p99_ms"].get<double>());
            ours_runs.rps.push_back(o["rps"].get<double>());
            ours_runs.p99.push_back(o["p99_ms"].get<double>());
            p99_ratio.push_back(ours_runs.p99.back() / std::max(floor_runs.p99.back(), 0.001));
        }
    }
    floor_runs.print("loopback floor, 32 conns");
    ours_runs.print("lan_sync server, 32 conns");

    json one = client_run("lan_sync server", server.port(), server.token(), 2000, 1, 0);
    if (!one.is_null())
        std::printf("lan_sync server, 1 conn      req/s %7.0f   p99 ms %6.2f\n", one["rps"].get<double>(),
                    one["p99_ms"].get<double>());
    json idle = client_run("lan_sync server", server.port(), server.token(), 10000, 32, 500);
    if (!idle.is_null())
        std::printf("lan_sync server, 32 conns + 500 idle   req/s %7.0f   p99 ms %6.2f   idle still open %d\n",
                    idle["rps"].get<double>(), idle["p99_ms"].get<double>(), idle["idle_open_at_end"].get<int>());

    server.stop();
    if (verdict.failed()) return verdict.exit_code();

    using quorin::bench::median;
    const double ratio = median(floor_runs.rps) / median(ours_runs.rps);
    std::printf("floor / ours (median req/s): %.2fx; ours / floor p99 per run: %sx\n", ratio,
                quorin::bench::min_median_max(p99_ratio, "%.2f").c_str());
    verdict.goal(median(ours_runs.rps) >= 6000, ">= 6000 req/s (median)");
    verdict.goal(median(p99_ratio) <= 2, "p99 within 2x of the floor's p99 in the same run (median ratio)");
    verdict.goal(ratio <= 4, "within 4x of the floor (median req/s)");
    return verdict.exit_code();
}
