// One kept-alive connection sending commands through the loopback door, as most HTTP
// clients do: head and body in two writes, Nagle left on. The second write waits for the
// door's ACK of the first, so a door that delays its ACKs caps such a client near 25
// requests/s. The floor it is compared with is the same client writing head and body at once
// (nothing to wait for): the split client should come close to it. Run:
//   build/bench/shell_http/bench_door_split_write
// It fails (status 1) when a request is not answered 200.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "shell/http/http_door.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::core;

namespace {

struct World {
    test::CoreHarness h;
    shell_http::EventHub hub;
    std::unique_ptr<shell_http::HttpServer> server;
    int port = -1;
    World() {
        // A command that costs next to nothing, so the figure is the door's.
        h.dispatcher->sync("db_get_all", [](Db&) { return json{{"data", json::array()}, {"ok", true}}; });
        server = std::make_unique<shell_http::HttpServer>(*h.dispatcher, hub, "bench");
        port = server->bind(0);
        server->start_background();
    }
};

World& world() {
    static World w;
    return w;
}

bool failed = false;

// A client that leaves Nagle on (no TCP_NODELAY), as ordinary clients do.
struct Client {
    int fd = -1;
    std::string pending;
    explicit Client(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd = -1;
    }
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
    bool send(const std::string& s) const { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // The status of one whole reply, 0 when none came.
    int read_status() {
        char buf[4096];
        while (pending.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return 0;
            pending.append(buf, std::size_t(n));
        }
        auto end = pending.find("\r\n\r\n") + 4;
        std::string head = pending.substr(0, end);
        auto at = head.find("Content-Length: ");
        if (at == std::string::npos) return 0;
        std::size_t length = std::stoul(head.substr(at + 16));
        while (pending.size() < end + length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return 0;
            pending.append(buf, std::size_t(n));
        }
        pending.erase(0, end + length);
        return std::stoi(head.substr(9, 3));
    }
};

void run(benchmark::State& state, bool split) {
    auto& w = world();
    const std::string body = R"({"cmd":"db_get_all","args":{}})";
    const std::string head = "POST /__mv/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) +
                             "\r\nX-MV-Token: bench\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    Client c(w.port);
    if (c.fd < 0) {
        failed = true;
        state.SkipWithError("cannot connect");
        return;
    }
    std::int64_t requests = 0;
    for (auto _ : state) {
        bool sent = split ? c.send(head) && c.send(body) : c.send(head + body);
        int status = sent ? c.read_status() : 0;
        if (status != 200) {
            failed = true;
            state.SkipWithError(("request " + std::to_string(requests) + " answered " + std::to_string(status)).c_str());
            return;
        }
        // The door ends a connection after its 1,000th request: start a new one in time.
        if (++requests % (shell_http::HttpServer::kMaxRequestsPerConnection - 1) == 0) {
            state.PauseTiming();
            c.~Client();
            new (&c) Client(w.port);
            state.ResumeTiming();
        }
    }
    state.counters["requests_per_s"] = benchmark::Counter(double(requests), benchmark::Counter::kIsRate);
}

void BM_HeadAndBodyInTwoWrites(benchmark::State& state) { run(state, true); }
void BM_HeadAndBodyInOneWrite(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_HeadAndBodyInTwoWrites)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HeadAndBodyInOneWrite)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (failed) {
        std::fprintf(stderr, "a request failed: the figures above do not count\n");
        return 1;
    }
    return 0;
}
