// Importing 10,000 customers through db_bulk_import (one transaction) against the same
// INSERT committed row by row, on the same kind of file, in the same run. Run:
//   build/bench/records/bench_records_bulk_import
// The last line prints both rates and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "core/db.hpp"
#include "core/schema.hpp"
#include "records/customers.hpp"
#include "support/harness.hpp"
#include "support/rate_reporter.hpp"

using namespace quorin;
using core::Connection;
using core::Stmt;

namespace {

constexpr int kRows = 10000;

// What the credentials view sends for a 10,000-line customer sheet.
const json& import_payload() {
    static const json payload = [] {
        json rows = json::array();
        for (int i = 0; i < kRows; ++i) {
            rows.push_back(json{{"account", "88" + std::to_string(1000000 + i)},
                                {"credential", "Pw" + std::to_string(i * 7919)},
                                {"name", "示例经销商" + std::to_string(i)},
                                {"contact_name", "联系人" + std::to_string(i % 97)},
                                {"contact_info", "138" + std::to_string(10000000 + i)},
                                {"status", "正常"},
                                {"balance", (i % 1000) * 1.25},
                                {"district", i % 2 ? "济宁" : "菏泽"},
                                {"brand", "molbrant"}});
        }
        return json{{"rows", rows}};
    }();
    return payload;
}

Connection fresh_database(const std::filesystem::path& file) {
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + "-journal");
    auto conn = Connection::open(file);
    core::ensure_core_tables(conn);
    return conn;
}

void BM_BulkImportOneTransaction(benchmark::State& state) {
    test::TempDataDir dir;
    std::int64_t stored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            core::Db db(fresh_database(dir.root() / "bench.db"));
            state.ResumeTiming();
            json r = records::db_bulk_import(db, import_payload());
            state.PauseTiming();
            stored = r["data"]["count"].get<std::int64_t>();
        }
        state.ResumeTiming();
    }
    if (stored != kRows) state.SkipWithError("not every row was stored");
    state.counters["rows_per_s"] = benchmark::Counter(double(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}

// The former way: the same statement and binds, each row committed on its own.
void BM_OneCommitARow(benchmark::State& state) {
    test::TempDataDir dir;
    const json& rows = import_payload()["rows"];
    for (auto _ : state) {
        state.PauseTiming();
        {
            auto conn = fresh_database(dir.root() / "bench.db");
            state.ResumeTiming();
            Stmt ins(conn,
                     "INSERT INTO customers (name, alias, district, owner, orders, kg, amt, status, account, credential, "
                     "contact_name, contact_info, balance, brand) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
            for (const json& r : rows) {
                ins.reset();
                ins.bind(1, r["name"].get<std::string>()).bind(2, "").bind(3, r["district"].get<std::string>()).bind(4, "");
                ins.bind(5, std::int64_t(0)).bind(6, 0.0).bind(7, 0.0).bind(8, r["status"].get<std::string>());
                ins.bind(9, r["account"].get<std::string>()).bind(10, core::encode_credential(r["credential"]));
                ins.bind(11, r["contact_name"].get<std::string>()).bind(12, r["contact_info"].get<std::string>());
                ins.bind(13, r["balance"].get<double>()).bind(14, r["brand"].get<std::string>());
                ins.run();
            }
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(state.iterations()) * kRows, benchmark::Counter::kIsRate);
}


}  // namespace

// Wall time: the cost of a commit is the wait for the disk, which CPU time leaves out.
BENCHMARK(BM_OneCommitARow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BulkImportOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    quorin::bench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double tx = reporter.rate("BM_BulkImportOneTransaction"), per_row = reporter.rate("BM_OneCommitARow");
    if (tx > 0 && per_row > 0)
        std::printf("db_bulk_import: %.0f rows/s, one commit a row: %.0f rows/s, %.1fx (required >= 20x)\n", tx, per_row,
                    tx / per_row);
    return 0;
}
