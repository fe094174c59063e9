// The first start after an update, on a data folder of the previous release: its dealer
// index of one column (sales_by_customer) and its bills' index of (month, dealer)
// (sales_invoice_group) instead of the (dealer, region) and (month, dealer, day, sum) ones.
// `quorin --serve` is started on a fresh copy of that folder and timed to its door (the
// port file written and a call answered), to the preparation's end (the store status no
// longer "preparing"), and, on another fresh copy, a SIGTERM in the middle of an index to
// the process's end, with what it left beside the database; then a start after that stop
// to its preparation's end.
//
//   bench_first_start [--dealers N] [--months M] [--folder DIR]
//
// The store is dealers x months x 120 lines and as many bills (1,500 x 36: 6.48 M each),
// built once under DIR (default: a folder in /var/tmp) and kept there for the next run.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "support/dealer_store.hpp"
#include "support/harness.hpp"
#include "support/served_program.hpp"

namespace fs = std::filesystem;
using namespace quorin;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The store status the program answers, or none when it did not answer.
std::optional<json> store_status(int port) {
    auto answer = bench::post_invoke(port, R"({"cmd":"app_get_store_status","args":{}})");
    if (!answer.whole()) return std::nullopt;
    try {
        auto v = json::parse(answer.body);
        if (v.contains("r")) return v["r"];
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

struct Start {
    bench::ServedProgram program;
    double to_door = -1;  // seconds to the port file and a first answer
};

Start start_timed(const fs::path& root) {
    Start s;
    const auto t0 = Clock::now();
    s.program = bench::start_served(QUORIN_BIN, root, test::free_loopback_port());
    if (s.program.port <= 0) return s;
    while (!store_status(s.program.port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s.to_door = seconds_since(t0);
    return s;
}

// Polls until the phase is no longer "preparing"; the seconds from `t0`, and the phase.
std::pair<double, std::string> until_prepared(int port, Clock::time_point t0) {
    for (;;) {
        auto s = store_status(port);
        if (s && (*s)["phase"] != "preparing") return {seconds_since(t0), (*s)["phase"].get<std::string>()};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The previous release's folder: the program made the schema of today on an empty folder,
// its indexes were turned back into the ones that release had, then the store was filled
// (through those indexes, as that release's crawls filled it).
bool ensure_old_store(const fs::path& root, int dealers, int months) {
    if (fs::exists(root / "old-schema-complete")) return true;
    fs::remove_all(root);
    fs::create_directories(root);
    ::setenv("APPDATA", root.c_str(), 1);
    auto made = bench::start_served(QUORIN_BIN, root, test::free_loopback_port());
    const bool served = made.port > 0;
    bench::stop_served(made);
    if (!served) return false;
    const auto t0 = Clock::now();
    auto conn = core::Connection::open(core::db_path());
    bench::build_dealer_store(conn, dealers, months, 2026 * 12 + 10, true, core::portal_today(core::clock()));
    // The builder leaves this version's indexes; the previous release had these instead.
    conn.exec("DROP INDEX IF EXISTS sales_by_customer_region; DROP INDEX IF EXISTS sales_invoice_bills;"
              "CREATE INDEX IF NOT EXISTS sales_by_customer ON sales (customer);"
              "CREATE INDEX IF NOT EXISTS sales_invoice_group ON sales_invoice (period, customer);");
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    conn.close();
    std::printf("store written in %.0f s\n", seconds_since(t0));
    std::FILE* f = std::fopen((root / "old-schema-complete").c_str(), "w");
    if (f) std::fclose(f);
    return true;
}

// A fresh copy of the folder's database under `work` (APPDATA for the program).
void fresh_copy(const fs::path& from, const fs::path& work) {
    fs::remove_all(work);
    fs::create_directories(work / "morvanta");
    fs::copy_file(from / "morvanta" / "customers.db", work / "morvanta" / "customers.db");
}

std::string mb(std::uintmax_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

}  // namespace

int main(int argc, char** argv) {
    int dealers = 1500, months = 36;
    fs::path folder;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--dealers") dealers = int(core::parse_int(argv[i + 1]).value_or(dealers));
        else if (a == "--months") months = int(core::parse_int(argv[i + 1]).value_or(months));
        else if (a == "--folder") folder = argv[i + 1];
    }
    if (folder.empty()) folder = fs::path("/var/tmp") / "quorin-first-start";
    const fs::path store = folder / ("old-" + std::to_string(dealers) + "x" + std::to_string(months));
    const fs::path work = folder / "work";
    if (!ensure_old_store(store, dealers, months)) {
        std::fprintf(stderr, "the program did not start on %s\n", store.c_str());
        return 1;
    }
    const auto db_bytes = fs::file_size(store / "morvanta" / "customers.db");
    std::printf("previous release's store: %d dealers x %d months x %d lines and bills, %s\n", dealers, months,
                bench::kStoreLines, mb(db_bytes).c_str());
    ::setenv("APPDATA", work.c_str(), 1);

    // A start that prepares the store to its end.
    fresh_copy(store, work);
    const auto t0 = Clock::now();
    Start first = start_timed(work);
    if (first.to_door < 0) return 1;
    auto before = store_status(first.program.port);
    auto [prepared, phase] = until_prepared(first.program.port, t0);
    bench::stop_served(first.program);
    std::printf("time to the door:                 %.2f s (status then: %s)\n", first.to_door,
                before ? (*before)["text"].get<std::string>().c_str() : "?");
    std::printf("time to the preparation's end:    %.2f s (%s); file now %s\n", prepared, phase.c_str(),
                mb(fs::file_size(work / "morvanta" / "customers.db")).c_str());

    // A stop in the middle of an index.
    fresh_copy(store, work);
    Start second = start_timed(work);
    if (second.to_door < 0) return 1;
    for (;;) {
        auto s = store_status(second.program.port);
        if (s && (*s)["phase"] == "preparing" && (*s)["step"].get<int>() >= 2) break;
        if (s && (*s)["phase"] != "preparing") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto stop_at = Clock::now();
    ::kill(second.program.pid, SIGTERM);
    int wstatus = 0;
    ::waitpid(second.program.pid, &wstatus, 0);
    const double stop = seconds_since(stop_at);
    const fs::path db = work / "morvanta" / "customers.db";
    std::printf("stop in the middle of an index:   %.2f s (exit %d; -wal %s, -shm %s)\n", stop,
                WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, fs::exists(db.string() + "-wal") ? "left" : "gone",
                fs::exists(db.string() + "-shm") ? "left" : "gone");

    // The start after that stop does what was left.
    const auto t1 = Clock::now();
    Start third = start_timed(work);
    if (third.to_door < 0) return 1;
    auto [again, phase_again] = until_prepared(third.program.port, t1);
    bench::stop_served(third.program);
    std::printf("next start: door %.2f s, preparation's end %.2f s (%s)\n", third.to_door, again, phase_again.c_str());
    fs::remove_all(work);
    return 0;
}
