// Four token holders sending a whole 4 MiB import at once, in each hostile shape: a list
// of empty objects, items of nested arrays, many small credentials without a name (all
// read and matched, then refused) and many small named ones (stored). The program's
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

// A body of exactly the largest size, filled with `item` (a list entry) as often as fits;
// or with `numbered(i)`, item i, when given.
std::string body_of(const std::string& item, std::string (*numbered)(int) = nullptr) {
    const std::size_t size = lan_sync::kBodyLimit;
    std::string body = R"({"credentials":[)";
    for (int i = 0;; ++i) {
        std::string next = (i ? "," : "") + (numbered ? numbered(i) : item);
        if (body.size() + next.size() + 2 > size) break;
        body += next;
    }
    body += "]}";
    return body + std::string(size - body.size(), ' ');
}

}  // namespace

int main(int argc, char** argv) {
    // No flags: anything given is refused with the usage line, never measured.
    if (!quorin::bench::read_count_flags(argc, argv, {}, "bench_lan_sync_hostile_imports")) return 2;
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
    // What each import is answered: an item with neither account nor name, and an account
    // the import would leave without a name, refuse the import as a failure to save (500);
    // an item that is not an object of texts refuses the body (400).
    struct Shape {
        const char* name;
        std::string body;
        int status;
    } shapes[] = {
        {"empty objects", body_of("{}"), 500},
        {"nested arrays", body_of("[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]"), 400},
        {"many small credentials", body_of("", [](int i) { return R"({"account":"h)" + std::to_string(i) + R"("})"; }),
         500},
        {"many small named ones", body_of("", [](int i) {
             const std::string n = std::to_string(i);
             return R"({"account":"h)" + n + R"(","name":"n)" + n + R"("})";
         }),
         200},
    };
    // Warm up: threads, the connection, the allocator's arenas.
    exchange(server.port(), head + shapes[0].body);
    core::give_back_free_memory();
    std::printf("shape                    round  before MB  peak +MB  after +MB\n");
    for (const auto& shape : shapes) {
        // One request the four senders share, made before measuring: the senders' own
        // copies are not the program's memory.
        const std::string request = head + shape.body;
        for (int round = 0; round < 3; ++round) {
            core::give_back_free_memory();
            const auto before = bench::resident_kb();
            if (!bench::reset_peak()) verdict.fail("the peak cannot be reset");
            std::vector<std::thread> senders;
            std::vector<int> statuses(4);
            for (int i = 0; i < 4; ++i)
                senders.emplace_back([&, i] { statuses[i] = exchange(server.port(), request); });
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
