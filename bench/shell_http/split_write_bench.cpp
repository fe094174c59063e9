// One kept-alive connection sending commands through the loopback door, as most HTTP
// clients do: head and body in two writes, Nagle left on. The second write waits for the
// door's ACK of the first, so a door that delays its ACKs caps such a client near 25
// requests/s. The floor it is compared with is the same client writing head and body at once
// (nothing to wait for): the split client should come close to it. Run:
//   build/bench/shell_http/bench_door_split_write [ROUNDS]
// The two clients take turns, ROUNDS runs of 200 requests each (20 by default), after a
// warm-up run. It fails (status 1) when a reply is not the command's whole answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/http/http_door.hpp"
#include "support/harness.hpp"
#include "support/verdict.hpp"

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

// A client that leaves Nagle on (no TCP_NODELAY), as ordinary clients do.
struct Client {
    int fd = -1;
    int served = 0;
    std::string pending;
    explicit Client(int port) { connect(port); }
    ~Client() { close(); }
    void connect(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
        served = 0;
        pending.clear();
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    bool send(const std::string& s) const { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // One whole reply: true when it is status 200 with a Content-Length its body fills and
    // that body is `expected`.
    bool read_reply(const std::string& expected) {
        char buf[4096];
        while (pending.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, std::size_t(n));
        }
        auto end = pending.find("\r\n\r\n") + 4;
        std::string head = pending.substr(0, end);
        auto at = head.find("Content-Length: ");
        if (at == std::string::npos) return false;
        std::size_t length = std::stoul(head.substr(at + 16));
        while (pending.size() < end + length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, std::size_t(n));
        }
        bool ok = head.rfind("HTTP/1.1 200 ", 0) == 0 && pending.compare(end, length, expected) == 0 && length == expected.size();
        pending.erase(0, end + length);
        return ok;
    }
};

constexpr int kRequestsPerRun = 200;

// kRequestsPerRun commands on one kept-alive connection, head and body in two writes or one.
bool run(Client& c, int port, bool split, const std::string& head, const std::string& body, const std::string& expected) {
    for (int i = 0; i < kRequestsPerRun; ++i) {
        // The door ends a connection after its 1,000th request: start a new one in time.
        if (c.fd < 0 || c.served == shell_http::HttpServer::kMaxRequestsPerConnection - 1) {
            c.close();
            c.connect(port);
            if (c.fd < 0) return false;
        }
        bool sent = split ? c.send(head) && c.send(body) : c.send(head + body);
        if (!sent || !c.read_reply(expected)) return false;
        ++c.served;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = quorin::bench::read_rounds(argc, argv, 20, "bench_door_split_write [ROUNDS>=3]");
    if (!given) return 2;
    const int rounds = *given;
    auto& w = world();
    const std::string body = R"({"cmd":"db_get_all","args":{}})";
    const std::string head = "POST /__mv/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) +
                             "\r\nX-MV-Token: bench\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const std::string expected = R"({"r":{"data":[],"ok":true}})";
    Client two(w.port), one(w.port);
    std::vector<quorin::bench::Side> sides{
        {.name = "head and body in two writes", .run = [&] { return run(two, w.port, true, head, body, expected); }},
        {.name = "head and body in one write", .run = [&] { return run(one, w.port, false, head, body, expected); }},
    };
    quorin::bench::Verdict verdict;
    std::printf("%d requests a run, %d rounds, the two clients taking turns; requests/s min / median / max\n",
                kRequestsPerRun, rounds);
    if (!quorin::bench::alternate(sides, rounds, verdict)) return verdict.exit_code();
    std::vector<double> ratio;
    for (auto& side : sides) {
        std::vector<double> rate;
        for (double ms : side.ms) rate.push_back(kRequestsPerRun / ms * 1000);
        std::printf("  %-28s %s\n", side.name.c_str(), quorin::bench::min_median_max(rate, "%.0f").c_str());
    }
    for (std::size_t i = 0; i < sides[0].ms.size(); ++i) ratio.push_back(sides[1].ms[i] / sides[0].ms[i]);
    std::printf("two writes' rate / one write's per round: %s\n", quorin::bench::min_median_max(ratio, "%.2f").c_str());
    // A page's fetch may send the head and the body apart; the door must not wait on the
    // second write to answer. A wait for a delayed acknowledgement would cost 40 ms a
    // request, far under a tenth of the rate; the second write's own turn costs some.
    verdict.goal(quorin::bench::median(ratio) >= 0.5, "head and body in two writes >= 0.5x the rate of one write (median)");
    return verdict.exit_code();
}
