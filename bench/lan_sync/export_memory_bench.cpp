// Memory of the LAN sync server while many phones read a large export slowly: 80,000
// customers (an export of about 9 MB), 50 holders of the token each asking for it and then
// reading one byte a second, with the server and the readers in this process (the readers
// hold only their sockets, with small receive buffers so the reply stays in the server).
// Every reader is sent the one shared reply, so the peak stays under 128 MB above idle
// (idle: before any export was made), and once they close the memory is back within
// 32 MB of idle (the cached reply itself is kept for the next sync). Two rounds, the second
// with a changed register so the export is made again and the first one let go.
// A third round runs while the register is committed to 20 times a second, so nearly every
// request finds a newer export than the last: 200 readers reading one byte a second and
// 100 that never read, arriving over 3 seconds and each given a copy made after it asked.
// Every one of them has its reply begin, or is cut off, within a phone's 15 s: none is
// left with nothing (the run counts them). The copies held for them stay within 128 MB
// together (readers of outdated copies give way), so the peak stays under 128 MB above
// idle. Run:
//   build/bench/lan_sync/bench_lan_sync_export_memory
// It exits 1 when a goal is missed or a side fails (a reader of the first rounds is not
// answered 200, or no reader of the third is).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "lan_sync/lan_bench.hpp"
#include "support/harness.hpp"
#include "support/loopback.hpp"
#include "support/memory.hpp"
#include "support/verdict.hpp"

using namespace quorin;

namespace {

constexpr std::int64_t kMB = 1000;
constexpr int kReaders = 50;
constexpr int kSeconds = 5;

void add_customers(int from, int count, const std::string& district) {
    auto conn = core::Connection::open(core::db_path());
    core::Tx tx(conn);
    for (int i = from; i < from + count; ++i) {
        core::Stmt st(conn, "INSERT INTO customers (name, alias, district, account, credential, brand) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        st.bind(1, "经销商客户" + std::to_string(i)).bind(2, "别名" + std::to_string(i)).bind(3, district);
        st.bind(4, "acct" + std::to_string(100000 + i)).bind(5, "cGFzc3dvcmQxMjM0NTY=").bind(6, "molbrant").run();
    }
    tx.commit();
}

struct Round {
    std::int64_t peak = -1, after = -1;
    int answered = 0;
};

Round read_slowly(int port, const std::string& token, std::int64_t idle) {
    const std::string request = "GET /api/credentials?token=" + token + " HTTP/1.1\r\n\r\n";
    bench::reset_peak();
    std::vector<int> fds;
    for (int i = 0; i < kReaders; ++i) {
        int fd = bench::connect_loopback(port, 4096);
        if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
            std::fprintf(stderr, "reader %d could not connect or send\n", i);
            if (fd >= 0) ::close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    Round r;
    std::vector<std::string> got(fds.size());
    for (int second = 0; second < kSeconds; ++second) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            pollfd p{fds[i], POLLIN, 0};
            char c;
            // One byte a second; the first wait is for the answer to start.
            if (::poll(&p, 1, second == 0 ? 60000 : 0) > 0 && ::recv(fds[i], &c, 1, 0) == 1) got[i] += c;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
        // The status line is in what was read a byte a second; read the rest of it now.
        char buf[16];
        while (got[i].size() < 12) {
            ssize_t n = ::recv(fds[i], buf, 12 - got[i].size(), 0);
            if (n <= 0) break;
            got[i].append(buf, std::size_t(n));
        }
        r.answered += got[i].rfind("HTTP/1.1 200", 0) == 0;
    }
    r.peak = bench::peak_kb() - idle;
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the server notices and lets go
    r.after = bench::resident_kb() - idle;
    return r;
}

// Commits to the register 20 times a second until `stop`; the number made.
int commit_steadily(const std::atomic<bool>& stop) {
    auto conn = core::Connection::open(core::db_path());
    int n = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
        core::Stmt st(conn, "UPDATE customers SET alias = ?1 WHERE id = ?2");
        st.bind(1, "改" + std::to_string(n)).bind(2, std::int64_t(n % 80000 + 1)).run();
        ++n;
        next += std::chrono::milliseconds(50);
        std::this_thread::sleep_until(next);
    }
    return n;
}

struct WritesRound {
    std::int64_t peak = -1;
    int commits = 0;
    // Of every reader (200 slow, 100 still): a 200 reply began within its timeout; cut off
    // (reset or closed) within it, having read its start or not; neither: nothing at all.
    int began = 0, cut_off = 0, nothing = 0;
    double slowest_start_s = 0;  // the longest any reader waited for its reply to begin
};

// What one reader of round 3 saw.
struct Reader {
    int fd = -1;
    bool slow = true;
    std::chrono::steady_clock::time_point asked;
    std::string got;
    double began_s = -1, cut_s = -1;  // seconds after asking; -1: not (yet)
};

// 200 slow readers and 100 that never read, arriving over 3 s while commits go on, held
// for 8 s at least and until every reader has had its reply begin or been cut off, or
// its timeout has passed.
WritesRound read_under_commits(int port, const std::string& token, std::int64_t idle) {
    constexpr int kSlow = 200, kStill = 100, kHeld = 8;
    // A phone gives up on a reply that has not begun after this long; the server's own
    // time limits are as long.
    constexpr double kTimeout = 15;
    const std::string request = "GET /api/credentials?token=" + token + " HTTP/1.1\r\n\r\n";
    bench::reset_peak();
    std::atomic<bool> stop{false};
    WritesRound r;
    std::thread writer([&] { r.commits = commit_steadily(stop); });
    std::vector<Reader> readers;
    for (int i = 0; i < kSlow + kStill; ++i) {
        int fd = bench::connect_loopback(port, 4096);
        if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            readers.push_back(Reader{fd, i % 3 != 2, std::chrono::steady_clock::now(), {}, -1, -1});
        } else if (fd >= 0) {
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto start = std::chrono::steady_clock::now();
    auto seconds_since = [](std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    for (int tick = 0;; ++tick) {
        bool pending = false;
        for (auto& rd : readers) {
            if (rd.cut_s >= 0) continue;
            pollfd p{rd.fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                // The status line as soon as it comes (a still reader only peeks at it);
                // then a slow reader takes one byte a second.
                char buf[16];
                std::size_t want = rd.got.size() < 12 ? 12 - rd.got.size() : (tick % 10 == 0 && rd.slow ? 1 : 0);
                ssize_t n = want ? ::recv(rd.fd, buf, want, MSG_DONTWAIT | (rd.slow ? 0 : MSG_PEEK)) : 1;
                if (n > 0 && want) {
                    if (rd.slow) rd.got.append(buf, std::size_t(n));
                    else rd.got.assign(buf, std::size_t(n));
                    if (rd.began_s < 0 && rd.got.size() >= 12) rd.began_s = seconds_since(rd.asked);
                } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    rd.cut_s = seconds_since(rd.asked);
                } else if (!rd.slow && (p.revents & (POLLERR | POLLHUP))) {
                    rd.cut_s = seconds_since(rd.asked);
                }
            }
            if (rd.began_s < 0 && rd.cut_s < 0 && seconds_since(rd.asked) <= kTimeout) pending = true;
        }
        if (seconds_since(start) >= kHeld && !pending) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    writer.join();
    for (auto& rd : readers) {
        const bool began = rd.began_s >= 0 && rd.began_s <= kTimeout && rd.got.rfind("HTTP/1.1 200", 0) == 0;
        if (began) {
            ++r.began;
            r.slowest_start_s = std::max(r.slowest_start_s, rd.began_s);
        } else if (rd.cut_s >= 0 && rd.cut_s <= kTimeout) {
            ++r.cut_off;
        } else {
            ++r.nothing;
        }
    }
    r.peak = bench::peak_kb() - idle;
    for (auto& rd : readers) ::close(rd.fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // No flags: anything given is refused with the usage line, never measured.
    if (!quorin::bench::read_count_flags(argc, argv, {}, "bench_lan_sync_export_memory")) return 2;
    test::TempDataDir dir;
    core::ensure_private_dir(dir.data());
    {
        auto conn = core::Connection::open(core::db_path());
        core::ensure_core_tables(conn);
        core::ensure_program_tables(conn);
        conn.exec("PRAGMA journal_mode=WAL");  // as the program opens it
    }
    add_customers(0, 80000, "华东大区第一分区");

    bench::Verdict verdict;
    bench::LoopbackSyncServer server;
    if (!server.start()) {
        verdict.fail("the LAN sync server did not start");
        return verdict.exit_code();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::int64_t idle = bench::resident_kb();
    std::printf("idle: %.1f MB resident (80,000 customers, no export made yet)\n", double(idle) / kMB);

    for (int round = 0; round < 2; ++round) {
        if (round == 1) add_customers(80000, 10, "华南");  // a commit: the next export is made anew
        Round r = read_slowly(server.port(), server.token(), idle);
        std::printf("round %d: %d of %d readers answered 200 at 1 byte/s for %d s: peak %+.1f MB above idle, %+.1f MB once they closed\n",
                    round + 1, r.answered, kReaders, kSeconds, double(r.peak) / kMB, double(r.after) / kMB);
        if (r.answered != kReaders) verdict.fail("round %d: %d of %d readers answered 200", round + 1, r.answered, kReaders);
        verdict.goal(r.peak < 128 * kMB, "round " + std::to_string(round + 1) + ": peak under 128 MB above idle");
        verdict.goal(r.after < 32 * kMB, "round " + std::to_string(round + 1) + ": back within 32 MB of idle");
    }
    WritesRound w = read_under_commits(server.port(), server.token(), idle);
    std::printf("round 3: %d commits, 20 a second; of 300 readers (200 reading a byte a second, 100 never): "
                "%d began a 200 reply (the last after %.2f s), %d were cut off, %d got nothing within 15 s: "
                "peak %+.1f MB above idle\n",
                w.commits, w.began, w.slowest_start_s, w.cut_off, w.nothing, double(w.peak) / kMB);
    if (w.began == 0) verdict.fail("round 3: no reader was answered 200");
    verdict.goal(w.nothing == 0, "round 3: every reader answered or cut off within 15 s");
    verdict.goal(w.peak < 128 * kMB, "round 3: peak under 128 MB above idle while the register changes");
    server.stop();
    return verdict.exit_code();
}
