// A sales period crawl of 12 accounts x 12 months against the fake portal on 127.0.0.1
// (no added latency), the whole run measured: sign-ins, session pages, report pages,
// storage, fetch log, fetch-status files and the master workbook rewrite. The portal
// client leaves the profile's spacing between two requests of one session; a session's
// first request waits for nothing. Accounts are crawled one after another, each in a
// session of its own, so the run can be no faster than the pacing floor
// (requests made - sessions) x (spacing); `ratio` is the run's time over that floor, and a
// run faster than its floor (a floor counted wrong, or spacing not kept) fails.
//   build/bench/crawl/bench_crawl_period
// The argument is the spacing in milliseconds: 500 is the built-in profile's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "core/dispatcher.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "crawl/period_crawl.hpp"
#include "fakes/fakes.hpp"
#include "fakes/portal.hpp"
#include "support/harness.hpp"
#include "support/verdict.hpp"

using namespace quorin;

namespace {

constexpr int kAccounts = 12;
constexpr int kMonths = 12;
bench::Verdict g_verdict;
// By spacing: the run's seconds and its pacing floor, judged after every run.
std::map<std::uint64_t, std::pair<double, double>> g_runs;

void fail(benchmark::State& state, const char* why) {
    g_verdict.fail("spacing %lld ms: %s", static_cast<long long>(state.range(0)), why);
    state.SkipWithError(why);
}

void BM_SalesPeriodCrawl(benchmark::State& state) {
    const auto spacing = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        test::CoreHarness h;
        fakes::Fakes fakes;
        if (fakes.start() <= 0) {
            fail(state, "the fake portal did not start");
            return;
        }
        crawler::BrandProfile profile = *crawler::brand_profile_for("molbrant");
        profile.base_url = fakes.base_url();
        profile.request_interval_ms = spacing;
        {
            auto conn = h.open();
            core::Stmt st(conn, "INSERT INTO customers (name, account, credential) VALUES (?1, ?2, ?3)");
            for (int i = 0; i < kAccounts; ++i) {
                std::string user = "bench" + std::to_string(i);
                std::string name = "基准客户" + std::to_string(i);
                fakes::PortalAccount account;
                account.password = "pw" + std::to_string(i);
                account.customer = name;
                fakes.portal().add_account(user, account);
                st.bind(1, name).bind(2, user).bind(3, core::base64_encode("pw" + std::to_string(i)));
                st.run();
                st.reset();
            }
        }
        json months = json::array();
        for (int m = 1; m <= kMonths; ++m) months.push_back({{"y", 2024}, {"mo", m}});
        crawl::CrawlEnv env{*h.app, profile, core::clock()};
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        auto outcome = crawl::run_period_crawl(env, {{"months", months}}, crawl::CrawlKind::Sales, crawl::LockMode::Take,
                                               crawl::Asking::Unread);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        json reply = outcome.value() ? *outcome.value() : json();
        if (reply["data"]["successCount"] != kAccounts) {
            fail(state, "the crawl did not succeed for every account");
            return;
        }
        const auto log = fakes.portal().log();
        std::set<std::string> signed_in;
        for (const auto& r : log) {
            if (!r.account.empty()) signed_in.insert(r.account);
        }
        if (signed_in.size() != std::size_t(kAccounts)) {
            fail(state, "the portal did not see one session per account");
            return;
        }
        const double requests = double(log.size());
        const double sessions = double(kAccounts);
        const double floor = (requests - sessions) * double(spacing) / 1000.0;
        g_runs[spacing] = {seconds, floor};
        state.counters["sessions"] = sessions;
        state.counters["requests"] = requests;
        state.counters["rows"] = double(reply["data"]["totalInserted"].get<int>());
        state.counters["run_s"] = seconds;
        state.counters["floor_s"] = floor;
        state.counters["ratio"] = seconds / floor;
        state.ResumeTiming();
    }
}

}  // namespace

BENCHMARK(BM_SalesPeriodCrawl)->Arg(500)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
int main(int argc, char** argv) {
    std::printf("sales crawl of %d accounts x %d months against the fake portal: run time vs the pacing floor "
                "(requests - sessions) x spacing\n",
                kAccounts, kMonths);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) g_verdict.fail("unrecognised arguments");
    if (!g_verdict.failed()) benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [spacing, run] : g_runs)
        g_verdict.goal(run.first >= run.second, "spacing " + std::to_string(spacing) + " ms: the run no faster than its pacing floor");
    return g_verdict.exit_code();
}
