// The widest question a view asks, through the program's own door: 客户数据 with a material
// chosen and every month shown asks `sales_view_sums` for twelve months by series, region and
// material, a reply of a row per dealer, month and material. A store of DEALERS dealers
// (1,000 by default) x 12 months x 120 sales lines is written straight with SQLite into the
// database `quorin --serve` made in a data folder of its own (kept in the temporary folder
// for the next run of that size). Once the workbook copy the start writes is done, two sides
// take turns: one such read, and three at once, each on a connection of its own. The
// program's resident memory is sampled every 5 ms from before the reads until the last
// answer, and again 10 s after it; printed are the peak and what is held then, above what
// it held before, with the machine's load.
// Goals: one read's peak <= +300 MB, three at once <= +900 MB, held 10 s after <= +50 MB.
//   build/bench/sales/bench_sales_wide_sums [--dealers N] [--rounds N]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "support/dealer_store.hpp"
#include "support/harness.hpp"
#include "support/memory.hpp"
#include "support/served_program.hpp"
#include "support/verdict.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

constexpr int kMonths = 12;

// The machine's load over the last minute, as /proc/loadavg gives it.
double load_now() {
    double load = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    int dealers = 1000, rounds = 2;
    if (!bench::read_count_flags(argc, argv, {{"--dealers", &dealers, 10}, {"--rounds", &rounds, 1}},
                                 "bench_sales_wide_sums [--dealers N] [--rounds N]"))
        return 2;
    bench::Verdict verdict;
    const auto store = bench::use_overlap_store(QUORIN_BIN, dealers, kMonths);
    const fs::path& root = store.root;
    const std::string& today = store.today;
    const int last_month = store.last_month;
    if (!store.ok) {
        verdict.fail("the program did not start on %s", root.c_str());
        return verdict.exit_code();
    }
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
    json months = json::array();
    for (int m = last_month - kMonths + 1; m <= last_month; ++m) months.push_back(bench::month_text(m));
    const std::string call =
        json{{"cmd", "sales_view_sums"},
             {"args", {{"periods", months}, {"by", {"series", "region", "material"}}, {"today", today}}}}
            .dump();

    struct Figures {
        std::vector<double> peak, held, mb;
    };
    Figures one, three;
    auto run = [&](Figures& into, int at_once) {
        const pid_t pid = program.pid;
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
        std::vector<std::future<std::size_t>> answers;
        for (int i = 0; i < at_once; ++i)
            answers.push_back(std::async(std::launch::async, [&] {
                const std::string body = bench::post_invoke(program.port, call).body;
                return body.find("\"ok\":true") == std::string::npos ? std::size_t(0) : body.size();
            }));
        bool ok = true;
        double mb = 0;
        for (auto& a : answers) {
            const std::size_t size = a.get();
            ok = ok && size > 0;
            mb = double(size) / (1 << 20);
        }
        done = true;
        sampler.join();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const double held = double(bench::status_kb("VmRSS", pid)) / 1024;
        into.peak.push_back(peak - before);
        into.held.push_back(held - before);
        into.mb.push_back(mb);
        std::printf("  %d at once: reply %.0f MB, before %6.0f MB  peak %+7.0f MB  held 10 s after %+6.0f MB  load %.1f\n",
                    at_once, mb, before, peak - before, held - before, load_now());
        if (!ok) verdict.fail("a read of the widest sums was not answered");
        return ok;
    };
    std::vector<bench::Side> sides = {
        {"one read of twelve months by series, region and material", [&] { return run(one, 1); }},
        {"three such reads at once", [&] { return run(three, 3); }},
    };
    const bool ran = bench::alternate(sides, rounds, verdict, false);
    bench::stop_served(program);
    if (!ran) return verdict.exit_code();
    std::printf("%d dealers x %d months: reply MB %s\n", dealers, kMonths, bench::min_median_max(one.mb).c_str());
    std::printf("one read: peak MB %s, held MB %s; three at once: peak MB %s, held MB %s\n",
                bench::min_median_max(one.peak).c_str(), bench::min_median_max(one.held).c_str(),
                bench::min_median_max(three.peak).c_str(), bench::min_median_max(three.held).c_str());
    verdict.goal(bench::median(one.peak) <= 300, "one widest read: peak <= +300 MB");
    verdict.goal(bench::median(three.peak) <= 900, "three widest reads at once: peak <= +900 MB");
    verdict.goal(bench::median(one.held) <= 50 && bench::median(three.held) <= 50, "held 10 s after <= +50 MB");
    return verdict.exit_code();
}
