// The phone side of the load run: `requests` authenticated exports over `connections`
// concurrent connections (one request per connection, as the server closes after each),
// optionally while `idle` further connections sit open without sending anything.
// Prints one JSON line. A reply counts only when it is whole: status 200, a Content-Length
// that the body fills exactly, the export's {"code":0,"data":...} and, in all, the size of
// the reply the server gave before the run (REPLY_BYTES).
//
//   bench_lan_sync_client PORT TOKEN REQUESTS CONNECTIONS IDLE REPLY_BYTES
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.hpp"
#include "support/verdict.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A reply that stalls fails its request rather than hanging the run.
int connect_to(int port) {
    int fd = quorin::bench::connect_loopback(port);
    if (fd < 0) return -1;
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

enum class Outcome { Ok, Forbidden, Error };

// The whole reply, head and body, as the export answers it; `expected_bytes` 0: of any size
// (the register changes while the client runs).
bool whole_export(const std::string& reply, std::size_t expected_bytes) {
    if ((expected_bytes != 0 && reply.size() != expected_bytes) || reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return false;
    auto end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string_view head(reply.data(), end + 2), body(reply.data() + end + 4, reply.size() - end - 4);
    auto at = head.find("\r\nContent-Length: ");
    if (at == std::string_view::npos) return false;
    char* stop = nullptr;
    unsigned long length = std::strtoul(head.data() + at + 18, &stop, 10);
    return stop && *stop == '\r' && length == body.size() && body.rfind("{\"code\":0,\"data\":{", 0) == 0 &&
           body.back() == '}';
}

Outcome one_request(int port, const std::string& request, std::size_t expected_bytes) {
    int fd = connect_to(port);
    if (fd < 0) return Outcome::Error;
    std::string reply;
    bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    char buf[16384];
    for (ssize_t n; sent && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
    ::close(fd);
    if (reply.rfind("HTTP/1.1 403", 0) == 0) return Outcome::Forbidden;
    return whole_export(reply, expected_bytes) ? Outcome::Ok : Outcome::Error;
}

}  // namespace

int main(int argc, char** argv) {
    const char* usage = "bench_lan_sync_client PORT TOKEN REQUESTS CONNECTIONS IDLE REPLY_BYTES";
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s\n", usage);
        return 2;
    }
    using quorin::bench::read_count;
    const auto port_given = read_count("PORT", argv[1], 1, usage), total_given = read_count("REQUESTS", argv[3], 1, usage),
               connections_given = read_count("CONNECTIONS", argv[4], 1, usage),
               idle_given = read_count("IDLE", argv[5], 0, usage), reply_given = read_count("REPLY_BYTES", argv[6], 0, usage);
    if (!port_given || *port_given > 65535 || !total_given || !connections_given || !idle_given || !reply_given) return 2;
    const int port = *port_given, total = *total_given, connections = *connections_given, idle_count = *idle_given;
    const std::size_t reply_bytes = std::size_t(*reply_given);
    std::string request = std::string("GET /api/credentials?token=") + argv[2] + " HTTP/1.1\r\nHost: bench\r\n\r\n";

    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    std::vector<int> idle;
    for (int i = 0; i < idle_count; ++i)
        if (int fd = connect_to(port); fd >= 0) idle.push_back(fd);

    std::atomic<int> next{0};
    std::atomic<int> ok{0}, forbidden{0}, errors{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&, t] {
            auto& mine = latencies[static_cast<std::size_t>(t)];
            while (next.fetch_add(1) < total) {
                auto t0 = Clock::now();
                Outcome o = one_request(port, request, reply_bytes);
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                (o == Outcome::Ok ? ok : o == Outcome::Forbidden ? forbidden : errors)++;
            }
        });
    }
    for (auto& th : threads) th.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    int idle_open = 0;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) ++idle_open;
        ::close(fd);
    }
    std::vector<double> all;
    for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * double(all.size())))]; };
    std::printf(
        "{\"requests\": %d, \"ok\": %d, \"forbidden\": %d, \"errors\": %d, \"seconds\": %.3f, \"rps\": %.0f, "
        "\"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.2f, \"idle_held\": %d, \"idle_open_at_end\": %d}\n",
        total, ok.load(), forbidden.load(), errors.load(), seconds, double(total) / seconds, pct(0.50), pct(0.99),
        all.empty() ? 0.0 : all.back(), int(idle.size()), idle_open);
    return errors.load() == 0 && forbidden.load() == 0 ? 0 : 1;
}
