// Overlapping month reads through the program's own door, as 客户数据 sends them: one
// `sales_read_master` per tick of its month selection. A store of DEALERS dealers (1,000 by
// default) x 12 months x 120 sales lines is written straight with SQLite into the database
// `quorin --serve` made in a data folder of its own (kept in the temporary folder for the
// next run of that size). Once the workbook copy the start writes is done, two sides take
// turns: the twelve month reads sent 50 ms apart, each on a connection of its own (they
// overlap), and the same twelve one after another. For each run the program's resident
// memory is sampled every 5 ms from before the first read until the last answer; printed
// are its peak and what it holds after, above what it held before the reads. Every reply
// must hold exactly the month's rows.
// Goals: overlapping, the peak <= +300 MB and what is held after <= +50 MB (median of the
// runs); one after another, the same.
//   build/bench/sales/bench_sales_overlap [--dealers N] [--rounds N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/period.hpp"
#include "support/dealer_store.hpp"
#include "support/harness.hpp"
#include "support/memory.hpp"
#include "support/served_program.hpp"
#include "support/verdict.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

constexpr int kMonths = 12;
constexpr int kLines = bench::kStoreLines;
using bench::month_text;
const auto dealer = bench::store_dealer;

// Rows in a reply: the "data" list's objects, counted by their opening braces past it.
long rows_in(const std::string& body) {
    auto at = body.find("\"data\":[");
    if (at == std::string::npos || body.find("\"ok\":true") == std::string::npos) return -1;
    long n = 0;
    for (std::size_t i = at + 8; i < body.size(); ++i)
        if (body[i] == '{') ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int dealers = 1000, rounds = 3;
    if (!bench::read_count_flags(argc, argv, {{"--dealers", &dealers, 10}, {"--rounds", &rounds, 1}},
                                 "bench_sales_overlap [--dealers N] [--rounds N]"))
        return 2;
    bench::Verdict verdict;
    const auto store = bench::use_overlap_store(QUORIN_BIN, dealers, kMonths);
    const fs::path& root = store.root;
    const int last_month = store.last_month;
    if (!store.ok) {
        verdict.fail("the program did not start on %s", root.c_str());
        return verdict.exit_code();
    }
    std::printf("%d dealers x %d months x up to %d lines a dealer and month; %s\n", dealers, kMonths, kLines,
                core::db_path().c_str());

    auto program = bench::start_served(QUORIN_BIN, root, test::free_loopback_port());
    if (program.port <= 0) {
        verdict.fail("the program did not start");
        bench::stop_served(program);
        return verdict.exit_code();
    }
    if (!bench::wait_for_master_copy(std::chrono::minutes(60))) {
        verdict.fail("the workbook copy was not written within an hour of the start");
        bench::stop_served(program);
        return verdict.exit_code();
    }

    // Each month's read answers the lines the store holds of it (a dealer that read a month
    // without lines, or failed to read it, has none).
    std::vector<std::string> calls;
    std::vector<long> month_rows;
    {
        auto conn = core::Connection::open(core::db_path());
        core::Stmt count(conn, "SELECT COUNT(*) FROM sales WHERE period = ?1");
        for (int m = last_month - kMonths + 1; m <= last_month; ++m) {
            calls.push_back(json{{"cmd", "sales_read_master"}, {"args", {{"periods", json::array({month_text(m)})}}}}.dump());
            count.reset();
            count.bind(1, month_text(m));
            month_rows.push_back(count.step() ? long(count.int64(0)) : -1);
        }
    }

    struct Figures {
        std::vector<double> peak, after;
    };
    Figures overlapped, sequential;
    // One run: the reads (`gap` apart, or each after the last answer when negative) with
    // the program's memory sampled meanwhile.
    auto run = [&](Figures& into, int gap_ms) {
        const pid_t pid = program.pid;
        // Settled: what the last run gave back is gone before this one is judged against it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double before = double(bench::status_kb("VmRSS", pid)) / 1024;
        std::atomic<bool> done{false};
        std::atomic<double> peak{before};
        std::thread sampler([&] {
            while (!done) {
                const double now = double(bench::status_kb("VmRSS", pid)) / 1024;
                if (now > peak) peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::vector<std::future<long>> answers;
        bool ok = true;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            auto ask = [port = program.port, call = calls[i]] { return rows_in(bench::post_invoke(port, call).body); };
            if (gap_ms < 0) {
                if (ask() != month_rows[i]) ok = false;
                continue;
            }
            answers.push_back(std::async(std::launch::async, ask));
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        }
        for (std::size_t i = 0; i < answers.size(); ++i)
            if (answers[i].get() != month_rows[i]) ok = false;
        done = true;
        sampler.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double after = double(bench::status_kb("VmRSS", pid)) / 1024;
        into.peak.push_back(peak - before);
        into.after.push_back(after - before);
        std::printf("  %-18s before %6.0f MB  peak %+7.0f MB  after %+6.0f MB\n", gap_ms < 0 ? "one after another" : "50 ms apart",
                    before, peak - before, after - before);
        if (!ok) verdict.fail("a month read did not answer the rows the store holds of it");
        return ok;
    };
    std::vector<bench::Side> sides = {
        {"twelve month reads 50 ms apart", [&] { return run(overlapped, 50); }},
        {"twelve month reads one after another", [&] { return run(sequential, -1); }},
    };
    const bool ran = bench::alternate(sides, rounds, verdict, false);
    bench::stop_served(program);
    if (!ran) return verdict.exit_code();
    for (auto [name, f] : {std::pair{"50 ms apart", &overlapped}, std::pair{"one after another", &sequential}}) {
        std::printf("%s: wall ms %s; peak above before MB %s; held after MB %s\n", name,
                    bench::min_median_max(name == std::string("50 ms apart") ? sides[0].ms : sides[1].ms).c_str(),
                    bench::min_median_max(f->peak).c_str(), bench::min_median_max(f->after).c_str());
        verdict.goal(bench::median(f->peak) <= 300, std::string("twelve reads ") + name + ": peak <= +300 MB at " +
                                                        std::to_string(dealers) + " dealers");
        verdict.goal(bench::median(f->after) <= 50, std::string("twelve reads ") + name + ": held after <= +50 MB");
    }
    return verdict.exit_code();
}
