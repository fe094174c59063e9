// Storing one crawl's 50,000 sales rows through import_sales_rows (name matching, the
// identity lookup, a savepoint per row, one transaction) against plain INSERTs of the
// same rows into the same table in one transaction, in the same run. Run:
//   build/bench/sales/bench_sales_import
// The last line prints the rate of import_sales_rows as a fraction of the plain rate.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "core/db.hpp"
#include "core/schema.hpp"
#include "sales/row_store.hpp"
#include "support/harness.hpp"
#include "support/rate_reporter.hpp"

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

// A fresh database with the register filled in.
Connection fresh_database(const std::filesystem::path& file) {
    std::filesystem::remove(file);
    auto conn = Connection::open(file);
    core::ensure_core_tables(conn);
    core::Tx tx(conn);
    Stmt ins(conn, "INSERT INTO customers (name, alias) VALUES (?1, ?2)");
    for (int c = 0; c < kCustomers; ++c) {
        ins.reset();
        ins.bind(1, "经销商" + std::to_string(c)).bind(2, "别名" + std::to_string(c));
        ins.run();
    }
    tx.commit();
    return conn;
}

void BM_ImportSalesRows(benchmark::State& state) {
    test::TempDataDir dir;
    const auto& rows = crawled_rows();
    std::int64_t stored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto conn = fresh_database(dir.root() / "bench.db");
            state.ResumeTiming();
            json s = sales::import_sales_rows(conn, rows, false);
            state.PauseTiming();
            stored = s["inserted"].get<std::int64_t>();
        }
        state.ResumeTiming();
    }
    if (stored != kRows) state.SkipWithError("not every row was stored");
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["rows_per_s"] = benchmark::Counter(double(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

void BM_PlainInserts(benchmark::State& state) {
    test::TempDataDir dir;
    const auto& rows = crawled_rows();
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto conn = fresh_database(dir.root() / "bench.db");
            state.ResumeTiming();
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
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
    state.counters["rows_per_s"] = benchmark::Counter(double(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

// Keeps each benchmark's measured rate so that main can print the ratio of the same run.

}  // namespace

BENCHMARK(BM_PlainInserts)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ImportSalesRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quorin::bench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double g_import_rate = reporter.rate("BM_ImportSalesRows"), g_plain_rate = reporter.rate("BM_PlainInserts");
    if (g_import_rate > 0 && g_plain_rate > 0)
        std::printf("import_sales_rows: %.0f rows/s, plain INSERTs: %.0f rows/s, ratio %.3f (required >= 0.100)\n",
                    g_import_rate, g_plain_rate, g_import_rate / g_plain_rate);
    return 0;
}
