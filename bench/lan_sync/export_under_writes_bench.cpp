// The LAN export while the page writes: requests per second of authenticated exports at 32
// connections (one request per connection, from a second process as the phone makes them)
// while a second connection to the database commits 20 updates a second, against the same
// with no commits. The two sides alternate, three runs each, in one run of this program.
//
// The database is in write-ahead-log mode as the program keeps it: an export reading while
// a commit goes on neither waits for it nor makes it wait. Each commit changes the data
// version, so the export's cached reply is built again after it: that is the cost left.
//
// Goal: the median with commits within 1.5x of the median without. Exits non-zero when the
// goal is missed, a client run has failing requests, or a commit fails or falls behind.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/db.hpp"
#include "core/paths.hpp"
#include "lan_sync/lan_bench.hpp"
#include "support/harness.hpp"
#include "support/verdict.hpp"

namespace {

using quorin::json;
using namespace std::chrono_literals;

quorin::bench::Verdict verdict;

json client_run(int port, const std::string& token) {
    std::string failure;
    // The register changes under the client, so a whole export of any size counts.
    json line = quorin::bench::run_load_client(LOAD_CLIENT, port, token, 30000, 32, 0, 0, failure);
    if (line.is_null()) verdict.fail("client run had failing requests: %s", failure.c_str());
    return line;
}

// Commits one update every 50 ms on a connection of its own, as the page's writes do on
// the shared connection, for as long as it lives.
class Writer {
public:
    Writer() : thread_([this] { run(); }) {}
    ~Writer() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long commits() const { return commits_; }
    long failed() const { return failed_; }
    double seconds() const { return seconds_; }

private:
    void run() {
        auto conn = quorin::core::Connection::open(quorin::core::db_path());
        const auto start = std::chrono::steady_clock::now();
        auto next = start;
        for (long i = 0; !stop_; ++i) {
            try {
                quorin::core::Tx tx(conn);
                quorin::core::Stmt st(conn, "UPDATE customers SET alias = ?1 WHERE id = ?2");
                st.bind(1, "别名" + std::to_string(i)).bind(2, std::int64_t(i % 200 + 1)).run();
                tx.commit();
                ++commits_;
            } catch (const quorin::core::DbError& e) {
                std::fprintf(stderr, "commit failed: %s\n", e.what());
                ++failed_;
            }
            next += 50ms;
            std::this_thread::sleep_until(next);
        }
        seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::atomic<bool> stop_{false};
    std::atomic<long> commits_{0}, failed_{0};
    double seconds_ = 0;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    // No flags: anything given is refused with the usage line, never measured.
    if (!quorin::bench::read_count_flags(argc, argv, {}, "bench_lan_sync_export_writes")) return 2;
    using namespace quorin;
    test::TempDataDir dir;
    core::ensure_private_dir(dir.data());
    {
        auto conn = core::Connection::open(core::db_path());
        core::use_write_ahead_log(conn);
        bench::seed_register(conn);
    }
    // The program's shared connection stays open for the whole run, as it does.
    auto shared = core::Connection::open(core::db_path());

    bench::LoopbackSyncServer server;
    if (!server.start()) {
        verdict.fail("the LAN sync server did not start");
        return verdict.exit_code();
    }

    std::vector<double> quiet_rps, quiet_p99, busy_rps, busy_p99;
    long commits = 0, commit_failures = 0;
    double commit_seconds = 0;
    for (int round = 0; round < 3; ++round) {
        if (json r = client_run(server.port(), server.token()); !r.is_null()) {
            quiet_rps.push_back(r["rps"].get<double>());
            quiet_p99.push_back(r["p99_ms"].get<double>());
        }
        Writer writer;
        json r = client_run(server.port(), server.token());
        writer.stop();
        commits += writer.commits();
        commit_failures += writer.failed();
        commit_seconds += writer.seconds();
        if (!r.is_null()) {
            busy_rps.push_back(r["rps"].get<double>());
            busy_p99.push_back(r["p99_ms"].get<double>());
        }
    }
    server.stop();

    using quorin::bench::median;
    const double quiet = median(quiet_rps), busy = median(busy_rps);
    const double ratio = busy > 0 ? quiet / busy : 0;
    const double rate = commit_seconds > 0 ? double(commits) / commit_seconds : 0;
    std::printf("export, 32 conns, no commits      req/s median %7.0f (runs:", quiet);
    for (double v : quiet_rps) std::printf(" %.0f", v);
    std::printf(")   p99 ms median %6.2f\n", median(quiet_p99));
    std::printf("export, 32 conns, 20 commits/s    req/s median %7.0f (runs:", busy);
    for (double v : busy_rps) std::printf(" %.0f", v);
    std::printf(")   p99 ms median %6.2f\n", median(busy_p99));
    std::printf("commits: %ld in %.1f s (%.1f/s), %ld failed\n", commits, commit_seconds, rate, commit_failures);
    std::printf("no commits / with commits: %.2fx\n", ratio);
    if (commit_failures) verdict.fail("%ld commit(s) failed", commit_failures);
    verdict.goal(ratio > 0 && ratio <= 1.5, "with commits within 1.5x of without (median req/s)");
    // A writer that falls well behind 20 a second was made to wait.
    verdict.goal(rate >= 15, "commits kept up (>= 15 a second of the 20 asked)");
    return verdict.exit_code();
}
