// Four token holders sending a whole 4 MiB import at once, in each hostile shape: a list
// of empty objects, items of nested arrays, and many small credentials. The program's
// memory (this process: the server on its own threads) must stay within 128 MB of what it
// held before them at their peak, and within 32 MB once they are answered. Each shape runs
// three rounds, so memory that is not given back shows as growth from round to round.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "lan_sync/wire.hpp"
#include "support/harness.hpp"
#include "support/memory.hpp"
#include "support/verdict.hpp"
#include "lan_sync/lan_bench.hpp"

namespace {

using namespace quorin;

// One request over a fresh loopback connection; the reply's status, 0 when none came.
int exchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    for (std::size_t sent = 0; sent < request.size();) {
        auto w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += std::size_t(w);
    }
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, std::size_t(n));
    ::close(fd);
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
    return std::stoi(reply.substr(9, 3));
}

// A body of exactly the largest size, filled with `item` (a list entry) as often as fits.
std::string body_of(const std::string& item, bool numbered) {
    const std::size_t size = lan_sync::kBodyLimit;
    std::string body = R"({"credentials":[)";
    for (int i = 0;; ++i) {
        std::string next = (i ? "," : "") + (numbered ? R"({"account":"h)" + std::to_string(i) + R"("})" : item);
        if (body.size() + next.size() + 2 > size) break;
        body += next;
    }
    body += "]}";
    return body + std::string(size - body.size(), ' ');
}

}  // namespace

int main() {
    quorin::bench::Verdict verdict;
    test::TempDataDir dir;
    core::ensure_private_dir(dir.data());
    {
        auto conn = core::Connection::open(core::db_path());
        core::use_write_ahead_log(conn);
        bench::seed_register(conn);
    }
    bench::LoopbackSyncServer server;
    if (!server.start()) return 1;
    const std::string head = "POST /api/credentials/import?token=" + server.token() +
                             " HTTP/1.1\r\nContent-Length: " + std::to_string(lan_sync::kBodyLimit) + "\r\n\r\n";
    struct Shape {
        const char* name;
        std::string body;
        int status;  // what each import is answered
    } shapes[] = {
        {"empty objects", body_of("{}", false), 200},
        {"nested arrays", body_of("[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]", false), 400},
        {"many small credentials", body_of("", true), 200},
    };
    // Warm up: threads, the connection, the allocator's arenas.
    exchange(server.port(), head + shapes[0].body);
    core::give_back_free_memory();
    std::printf("shape                    round  before MB  peak +MB  after +MB\n");
    for (const auto& shape : shapes) {
        for (int round = 0; round < 3; ++round) {
            core::give_back_free_memory();
            const auto before = bench::resident_kb();
            if (!bench::reset_peak()) verdict.fail("the peak cannot be reset");
            std::vector<std::thread> senders;
            std::vector<int> statuses(4);
            for (int i = 0; i < 4; ++i)
                senders.emplace_back([&, i] { statuses[i] = exchange(server.port(), head + shape.body); });
            for (auto& t : senders) t.join();
            const auto peak = bench::peak_kb();
            const auto after = bench::resident_kb();
            for (int s : statuses)
                if (s != shape.status) verdict.fail("%s: an import was answered %d, not %d", shape.name, s, shape.status);
            std::printf("%-24s %5d  %9.1f  %8.1f  %9.1f\n", shape.name, round + 1, before / 1024.0,
                        (peak - before) / 1024.0, (after - before) / 1024.0);
            verdict.goal(peak - before <= 128 * 1024, std::string(shape.name) + " round " + std::to_string(round + 1) +
                                                          ": peak within +128 MB");
            verdict.goal(after - before <= 32 * 1024, std::string(shape.name) + " round " + std::to_string(round + 1) +
                                                          ": after within +32 MB");
        }
    }
    server.stop();
    return verdict.exit_code();
}
