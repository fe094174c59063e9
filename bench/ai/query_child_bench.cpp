// What a table question costs above its statement: the same statement (a count over
// 100,000 sales rows) run in this process (`run_readonly_query`, which opens the database
// read-only for it) and in the statement's own program (`run_query_in_child`: its
// temporary folder, the program's start under its limits, the rows back on a pipe). Run:
//   build/bench/ai/bench_ai_query [ROUNDS]
// The two take turns, ROUNDS times (15 by default), after a warm-up round; printed are the
// wall and CPU milliseconds of each (the program's side counting the started program's CPU
// time), min / median / max. Goal: the program's side at most 100 ms above the in-process
// side, the median of each round's difference. On a machine busy with other work the
// wall figures stretch; the CPU figures say what the start itself costs.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ai/query_child.hpp"
#include "ai/sql_guard.hpp"
#include "support/child_run.hpp"
#include "support/harness.hpp"
#include "support/sales_db.hpp"
#include "support/verdict.hpp"

using namespace quorin;

namespace {

constexpr int kRows = 100000;
constexpr const char* kStatement = "SELECT count(*) AS n FROM sales";

// CPU seconds of every child this process has waited for.
double children_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool counted_all(const ai::QueryResult& r) {
    if (!r.ok) std::fprintf(stderr, "statement failed: %s\n", r.error.c_str());
    return r.ok && r.rows.size() == 1 && r.rows[0].value("n", -1) == kRows;
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = quorin::bench::read_rounds(argc, argv, 15, "bench_ai_query [ROUNDS>=3]");
    if (!given) return 2;
    const int rounds = *given;
    test::TempDataDir dir;
    const auto db = bench::build_sales_database(dir.root(), kRows);
    ai::set_query_program(QUORIN_QUERY_PROGRAM);

    std::vector<double> own_cpu, child_cpu;
    auto measured = [](std::vector<double>& cpu, auto run) {
        return [&cpu, run] {
            const double before = bench::process_cpu_seconds() + children_cpu_seconds();
            const bool ok = run();
            cpu.push_back((bench::process_cpu_seconds() + children_cpu_seconds() - before) * 1000);
            return ok;
        };
    };
    std::vector<bench::Side> sides{
        {.name = "in process", .run = measured(own_cpu, [&] { return counted_all(ai::run_readonly_query(db, kStatement)); })},
        {.name = "its own program",
         .run = measured(child_cpu, [&] { return counted_all(ai::run_query_in_child(db, kStatement)); })},
    };
    bench::Verdict verdict;
    std::printf("\"%s\" over %d rows, %d rounds, the two sides taking turns; ms min / median / max\n", kStatement, kRows,
                rounds);
    if (!bench::alternate(sides, rounds, verdict)) return verdict.exit_code();
    own_cpu.erase(own_cpu.begin());  // the warm-up round
    child_cpu.erase(child_cpu.begin());
    std::vector<double> above, cpu_above;
    for (std::size_t i = 0; i < sides[0].ms.size(); ++i) {
        above.push_back(sides[1].ms[i] - sides[0].ms[i]);
        cpu_above.push_back(child_cpu[i] - own_cpu[i]);
    }
    for (std::size_t i = 0; i < sides.size(); ++i)
        std::printf("  %-16s wall %s, CPU %s\n", sides[i].name.c_str(), bench::min_median_max(sides[i].ms).c_str(),
                    bench::min_median_max(i ? child_cpu : own_cpu).c_str());
    std::printf("its own program above in process: wall %s ms, CPU %s ms\n", bench::min_median_max(above).c_str(),
                bench::min_median_max(cpu_above).c_str());
    verdict.goal(bench::median(above) <= 100, "a question's statement at most 100 ms above the same in process (median round, wall)");
    return verdict.exit_code();
}
