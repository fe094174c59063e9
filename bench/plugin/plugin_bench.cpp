// Installing a plugin package and running a plugin over the whole sales table. Run:
//   build/bench/plugin/bench_plugin
// Install: a 5 MB package of 1,000 small asset files, installed (and so updated) again on
// every iteration through the real extractor, copy and registry write.
// Run: 1,000,000 `sales` rows through a plugin whose pipeline groups them by customer and
// product series. The run happens in a child process of its own so its peak memory
// (VmHWM) is its own; the summary compares that peak with the size of the rows' JSON text.
// Goal: the run's peak (the highest of its iterations) below the rows' JSON text, as it
// holds the rows in its compact form and never as JSON. An install or a run that fails, or
// a run that gives another number of groups, fails the benchmark.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "plugin/install.hpp"
#include "plugin/registry.hpp"
#include "plugin/run.hpp"
#include "support/child_run.hpp"
#include "support/verdict.hpp"
#include "support/zip_builder.hpp"

namespace fs = std::filesystem;
using quorin::json;

namespace {

constexpr int kAssetFiles = 1000;
constexpr int kAssetBytes = 5 * 1024;
constexpr int kSalesRows = 1000000;

fs::path g_root;
fs::path g_self;
quorin::bench::Verdict g_verdict;

void fail(benchmark::State& state, const std::string& why) {
    g_verdict.fail("%s", why.c_str());
    state.SkipWithError(why.c_str());
}

json series_pipeline() {
    return json::parse(R"({"steps": [
        {"type": "group", "by": [{"field": "customer"}, {"field": "productSeries"}],
         "aggs": [{"fn": "sum", "field": "netRevenue", "as": "revenue"}, {"fn": "sum", "field": "qtyEA", "as": "qty"},
                  {"fn": "count", "as": "lines"}]},
        {"type": "compute", "field": "wan", "expr": "{revenue} / 10000"},
        {"type": "sort", "by": [{"field": "revenue", "desc": true}]},
        {"type": "format", "fields": [{"field": "wan", "format": "num", "digits": 2}]},
        {"type": "output", "sheet": "客户系列", "columns": ["customer", "productSeries", "wan", "qty", "lines"]}]})");
}

fs::path build_package() {
    fs::path zip = g_root / "big-plugin.zip";
    quorin::test::ZipBuilder z;
    z.stored();
    z.file("manifest.json", json{{"id", "big"}, {"name", "大插件"}, {"version", "1.0.0"}, {"source", "sales_total"}}.dump());
    z.file("config.json", series_pipeline().dump());
    std::mt19937 rng(7);
    for (int i = 0; i < kAssetFiles; ++i) {
        std::string body(kAssetBytes, '\0');
        for (auto& c : body) c = char(rng());
        z.file("assets/" + std::to_string(i % 10) + "/file" + std::to_string(i) + ".bin", body);
    }
    z.write(zip);
    return zip;
}

void BM_InstallPackage(benchmark::State& state) {
    static const fs::path zip = build_package();
    auto conn = quorin::core::Connection::open(quorin::core::db_path());
    quorin::core::ensure_program_tables(conn);
    quorin::core::Db db(std::move(conn));
    for (auto _ : state) {
        json reply = quorin::plugin::install_plugin_package(db, zip.string());
        if (reply["ok"] != true) {
            fail(state, reply.dump());
            return;
        }
    }
    state.counters["package_MB"] = double(fs::file_size(zip)) / (1 << 20);
}
BENCHMARK(BM_InstallPackage)->Unit(benchmark::kMillisecond)->Iterations(10);

// 1,000,000 rows: 300 customers, 12 series, 2 periods, a few NULLs as the portal leaves them.
// A customer always buys the same series (300 is a multiple of 12): 300 groups.
constexpr std::size_t kGroups = 300;
void fill_sales() {
    auto db = quorin::core::Connection::open(quorin::core::db_path());
    quorin::core::ensure_core_tables(db);
    quorin::core::ensure_program_tables(db);
    db.exec("DELETE FROM sales");
    quorin::core::Tx tx(db);
    quorin::core::Stmt st(db,
                          "INSERT INTO sales (period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, "
                          "qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, productSubcategory) "
                          "VALUES (?1, ?2, ?3, '王经理', ?4, ?5, ?6, 0, ?7, ?8, ?9, ?10, ?11, '乳品', ?12)");
    char buf[64];
    for (int i = 0; i < kSalesRows; ++i) {
        st.reset();
        st.bind(1, i % 2 ? "2025-05" : "2025-06");
        if (i % 50 == 0) st.bind_null(2);
        else st.bind(2, std::string("菏泽") + std::to_string(i % 9) + "区");
        std::snprintf(buf, sizeof buf, "经销商%03d商贸有限公司", i % 300);
        st.bind(3, buf);
        std::snprintf(buf, sizeof buf, "M%06d", i % 800);
        st.bind(4, buf);
        std::snprintf(buf, sizeof buf, "纯牛奶250ml*24-%d", i % 800);
        st.bind(5, buf);
        st.bind(6, double(i % 97));
        st.bind(7, 6.25 * (i % 11));
        st.bind(8, 113.5 + (i % 1000) * 0.37);
        st.bind(9, 13.1);
        st.bind(10, 100.4 + (i % 1000) * 0.33);
        st.bind(11, std::string("系列") + std::to_string(i % 12));
        if (i % 30 == 0) st.bind_null(12);
        else st.bind(12, "白奶");
        st.run();
    }
    tx.commit();
}

// The JSON text the rows would take, row by row so that measuring needs no memory.
std::uint64_t rows_json_bytes() {
    auto db = quorin::core::Connection::open(quorin::core::db_path());
    std::uint64_t total = 2;  // "[" and "]"
    quorin::core::Stmt st(db, "SELECT * FROM sales ORDER BY id");
    std::vector<std::string> names;
    for (int i = 0; i < st.column_count(); ++i) names.push_back(st.column_name(i));
    std::uint64_t n = 0;
    while (st.step()) {
        json row = json::object();
        for (int i = 0; i < st.column_count(); ++i) {
            switch (st.column_type(i)) {
            case SQLITE_NULL: row[names[size_t(i)]] = nullptr; break;
            case SQLITE_INTEGER: row[names[size_t(i)]] = st.int64(i); break;
            case SQLITE_FLOAT: row[names[size_t(i)]] = st.number(i); break;
            default: row[names[size_t(i)]] = st.text(i); break;
            }
        }
        total += row.dump().size() + (n++ ? 1 : 0);
    }
    return total;
}

quorin::bench::ChildResult g_run;
long g_peak_kb = 0;  // the highest peak of the runs
std::uint64_t g_json_bytes = 0;

void BM_RunOverSalesTable(benchmark::State& state) {
    for (auto _ : state) {
        g_run = quorin::bench::run_child({g_self.string(), "--run"});
        if (!g_run.ok || g_run.rows != long(kGroups)) {
            fail(state, "the run failed or gave " + std::to_string(g_run.rows) + " rows, not " + std::to_string(kGroups));
            return;
        }
        state.SetIterationTime(g_run.seconds);
        g_peak_kb = std::max(g_peak_kb, g_run.peak_kb);
    }
    state.counters["peak_MB"] = double(g_run.peak_kb) / 1024;
    state.counters["rows_json_MB"] = double(g_json_bytes) / (1 << 20);
}
BENCHMARK(BM_RunOverSalesTable)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The child: one plugin run over the whole table, its time and its own peak memory.
int run_child() {
    auto db = quorin::core::Connection::open(quorin::core::db_path());
    auto start = std::chrono::steady_clock::now();
    json result = quorin::plugin::run_plugin(db, "big", "");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result["ok"] != true) {
        std::fprintf(stderr, "%s\n", result.dump().c_str());
        return 1;
    }
    std::printf("{\"seconds\": %.6f, \"peak_kb\": %ld, \"rows\": %zu}\n", seconds, quorin::bench::peak_rss_kb(),
                result["rows"].size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    g_self = fs::absolute(argv[0]);
    if (argc == 2 && std::string(argv[1]) == "--run") return run_child();
    // Any other flag than the library's is refused before the rows are filled.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        g_verdict.fail("unrecognised arguments");
        return g_verdict.exit_code();
    }

    g_root = fs::temp_directory_path() / ("quorin-plugin-bench-" + std::to_string(::getpid()));
    fs::create_directories(g_root);
    setenv("APPDATA", g_root.c_str(), 1);
    quorin::core::ensure_private_dir(quorin::core::data_dir());
    std::fprintf(stderr, "filling %d sales rows...\n", kSalesRows);
    fill_sales();
    g_json_bytes = rows_json_bytes();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ec;
    fs::remove_all(g_root, ec);
    if (!g_verdict.failed() && g_peak_kb > 0) {
        std::printf("\nrun over %d rows: %.2f s (last), peak %.1f MB (highest); the rows' JSON text %.1f MB; peak / JSON = %.2f\n",
                    kSalesRows, g_run.seconds, g_peak_kb / 1024.0, g_json_bytes / 1048576.0,
                    g_json_bytes ? g_peak_kb * 1024.0 / double(g_json_bytes) : 0.0);
        g_verdict.goal(double(g_peak_kb) * 1024 < double(g_json_bytes), "the run's peak below the rows' JSON text");
    }
    return g_verdict.exit_code();
}
