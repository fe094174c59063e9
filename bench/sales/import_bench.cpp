// Storing one crawl's 50,000 sales rows through import_sales_rows (name matching, the
// group's stored lines read and replaced under a savepoint, one transaction) against plain INSERTs of the
// same rows into the same table in one transaction, in the same run. Run:
//   build/bench/sales/bench_sales_import [ROUNDS]
// The two take turns, ROUNDS times (5 by default), each on a fresh database; the last lines
// print the rate of import_sales_rows as a fraction of the plain rate, which must be at
// least 0.1. A side that leaves another number of rows, or a missed goal, fails the run.
//
// Then the same rows stored again, every line equal to the stored one (a month read twice),
// against reading the stored lines of the same 200 groups: the second read must cost at
// most 1.2 times the reading, in CPU time (the machine may be busy with other work), as it
// writes nothing. The two take turns on the same database, which neither changes.
// The database is opened as the program opens it (`open_database`: its file mode and
// write-ahead log).
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

#include "core/db.hpp"
#include "sales/row_store.hpp"
#include "support/child_run.hpp"
#include "support/harness.hpp"
#include "support/program_db.hpp"
#include "support/verdict.hpp"

using namespace quorin;
using core::Connection;
using core::Stmt;

namespace {

constexpr int kRows = 50000;
constexpr int kCustomers = 200;

// One crawl's worth of rows: 200 customers (half of them crawled under an alias) with
// 250 materials each, all in one period.
const std::vector<json>& crawled_rows() {
    static const std::vector<json> rows = [] {
        std::vector<json> out;
        out.reserve(kRows);
        for (int i = 0; i < kRows; ++i) {
            int c = i % kCustomers;
            std::string customer = (c % 2 ? "别名" : "经销商") + std::to_string(c);
            out.push_back(json{{"period", "2025-09"},
                               {"customer", customer},
                               {"materialCode", "M" + std::to_string(i / kCustomers)},
                               {"materialName", "纯牛奶250ml*24-" + std::to_string(i / kCustomers)},
                               {"qtyEA", i % 97},
                               {"qtyGiftEA", i % 5},
                               {"qtyNetWeight", 6.25 * (i % 11)},
                               {"taxableRevenue", 113.5 + i},
                               {"tax", 13.05},
                               {"netRevenue", 100.45 + i}});
        }
        return out;
    }();
    return rows;
}

// A fresh program database with the register filled in.
std::optional<Connection> fresh_database() {
    auto opened = quorin::bench::fresh_program_database();
    if (!opened) return std::nullopt;
    Connection& conn = *opened;
    core::Tx tx(conn);
    Stmt ins(conn, "INSERT INTO customers (name, alias) VALUES (?1, ?2)");
    for (int c = 0; c < kCustomers; ++c) {
        ins.reset();
        ins.bind(1, "经销商" + std::to_string(c)).bind(2, "别名" + std::to_string(c));
        ins.run();
    }
    tx.commit();
    return opened;
}

// The plain way: the same rows bound straight into one INSERT, in one transaction.
bool plain_inserts(Connection& conn, const std::vector<json>& rows) {
    core::Tx tx(conn);
    Stmt ins(conn,
             "INSERT INTO sales (period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, "
             "qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, "
             "productSubcategory) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)");
    for (const json& r : rows) {
        ins.reset();
        ins.bind(1, r["period"].get<std::string>()).bind(2, "").bind(3, r["customer"].get<std::string>());
        ins.bind(4, "").bind(5, r["materialCode"].get<std::string>());
        ins.bind(6, r["materialName"].get<std::string>()).bind(7, r["qtyEA"].get<double>());
        ins.bind(8, r["qtyGiftEA"].get<double>()).bind(9, r["qtyNetWeight"].get<double>());
        ins.bind(10, r["taxableRevenue"].get<double>()).bind(11, r["tax"].get<double>());
        ins.bind(12, r["netRevenue"].get<double>()).bind(13, "").bind(14, "").bind(15, "");
        ins.run();
    }
    tx.commit();
    return true;
}

std::int64_t stored_rows(Connection& conn) {
    Stmt count(conn, "SELECT COUNT(*) FROM sales");
    return count.step() ? count.int64(0) : -1;
}

// Reads the stored lines of every group the crawl names, each value as the store reads
// it; the number of lines read.
std::int64_t read_groups(Connection& conn) {
    Stmt st(conn,
            "SELECT materialCode, materialName, region, owner, productSeries, productCategory, productSubcategory, "
            "qtyEA, qtyGiftEA, qtyNetWeight, taxableRevenue, tax, netRevenue FROM sales WHERE period = ?1 AND "
            "customer = ?2 ORDER BY id");
    std::int64_t lines = 0;
    double sum = 0;
    for (int c = 0; c < kCustomers; ++c) {
        st.reset();
        st.bind(1, "2025-09").bind(2, "经销商" + std::to_string(c));
        while (st.step()) {
            std::size_t bytes = 0;
            for (int i = 0; i < 7; ++i) bytes += st.opt_text(i).value_or("").size();
            for (int i = 7; i < 13; ++i) sum += st.opt_number(i).value_or(0);
            lines += bytes > 0 && sum >= 0;
        }
    }
    return lines;
}

// A side measured in CPU time as well: `cpu` gets each run's CPU milliseconds.
std::function<bool()> with_cpu(std::function<bool()> run, std::vector<double>& cpu) {
    return [run = std::move(run), &cpu] {
        const double before = quorin::bench::process_cpu_seconds();
        const bool ok = run();
        cpu.push_back((quorin::bench::process_cpu_seconds() - before) * 1000);
        return ok;
    };
}

}  // namespace

int main(int argc, char** argv) {
    const auto given = quorin::bench::read_rounds(argc, argv, 5, "bench_sales_import [ROUNDS>=3]");
    if (!given) return 2;
    const int rounds = *given;
    test::TempDataDir dir;
    const auto& rows = crawled_rows();
    std::optional<Connection> conn;
    auto fresh = [&] {
        conn.reset();
        conn = fresh_database();
        return conn.has_value();
    };
    // Each side must leave every row in the table, or its time measures something else.
    auto all_stored = [&] { return stored_rows(*conn) == kRows; };
    std::vector<quorin::bench::Side> sides{
        {.name = "plain INSERTs", .run = [&] { return plain_inserts(*conn, rows); }, .prepare = fresh, .check = all_stored},
        {.name = "import_sales_rows",
         .run = [&] { return sales::import_sales_rows(*conn, rows)["inserted"] == kRows; },
         .prepare = fresh,
         .check = all_stored},
    };
    quorin::bench::Verdict verdict;
    std::printf("%d rows a run, %d rounds, the two sides taking turns; ms min / median / max\n", kRows, rounds);
    if (!quorin::bench::alternate(sides, rounds, verdict)) return verdict.exit_code();
    for (const auto& side : sides)
        std::printf("  %-18s %s ms\n", side.name.c_str(), quorin::bench::min_median_max(side.ms).c_str());
    std::vector<double> ratio;  // the rate of import_sales_rows over the plain rate, per round
    for (std::size_t i = 0; i < sides[0].ms.size(); ++i) ratio.push_back(sides[0].ms[i] / sides[1].ms[i]);
    const double plain_rate = kRows / quorin::bench::median(sides[0].ms) * 1000;
    const double import_rate = kRows / quorin::bench::median(sides[1].ms) * 1000;
    std::printf("import_sales_rows: %.0f rows/s, plain INSERTs: %.0f rows/s (medians); ratio per round %s\n", import_rate,
                plain_rate, quorin::bench::min_median_max(ratio, "%.3f").c_str());
    verdict.goal(quorin::bench::median(ratio) >= 0.1, "import_sales_rows at >= 0.100 of the plain rate (median round)");

    // The same month stored again.
    if (!fresh() || sales::import_sales_rows(*conn, rows)["inserted"] != kRows) {
        verdict.fail("the first read could not be stored");
        return verdict.exit_code();
    }
    std::vector<double> read_cpu, again_cpu;
    std::vector<quorin::bench::Side> again{
        {.name = "read the groups",
         .run = with_cpu([&] { return read_groups(*conn) == kRows; }, read_cpu),
         .check = all_stored},
        {.name = "store them again",
         .run = with_cpu([&] { return sales::import_sales_rows(*conn, rows)["skipped"] == kRows; }, again_cpu),
         .check = all_stored},
    };
    std::printf("the same %d rows stored again against reading their groups, %d rounds\n", kRows, rounds);
    if (!quorin::bench::alternate(again, rounds, verdict)) return verdict.exit_code();
    // The warm-up round's CPU figures go with it.
    read_cpu.erase(read_cpu.begin());
    again_cpu.erase(again_cpu.begin());
    for (std::size_t i = 0; i < again.size(); ++i)
        std::printf("  %-18s %s ms, CPU %s ms\n", again[i].name.c_str(), quorin::bench::min_median_max(again[i].ms).c_str(),
                    quorin::bench::min_median_max(i ? again_cpu : read_cpu).c_str());
    std::vector<double> cost;  // CPU of storing again over CPU of reading, per round
    for (std::size_t i = 0; i < read_cpu.size(); ++i) cost.push_back(again_cpu[i] / read_cpu[i]);
    std::printf("storing again / reading, CPU per round: %s\n", quorin::bench::min_median_max(cost, "%.2f").c_str());
    verdict.goal(quorin::bench::median(cost) <= 1.2, "storing equal lines again at <= 1.2x the CPU of reading their groups (median round)");
    return verdict.exit_code();
}
