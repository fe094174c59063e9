// Writing the sales master workbook from `sales` with write_sales_master against the same
// query and cells written by python3-openpyxl in write-only mode, in the same run, and
// the peak memory of each as the row count grows. Run:
//   build/bench/sales/bench_sales_master
// Each measurement runs in a child process of its own, which reports its own peak
// resident memory; the table at the end gives times, the speed-up and peak memory per size.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "sales/master_writer.hpp"
#include "support/child_run.hpp"
#include "support/sales_db.hpp"
#include "support/harness.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

using quorin::bench::build_sales_database;
using quorin::bench::ChildResult;
using quorin::bench::run_child;

fs::path g_self;
fs::path g_folder;
std::map<int, ChildResult> g_native, g_python;

void BM_WriteSalesMaster(benchmark::State& state) {
    const int rows = int(state.range(0));
    fs::path db = build_sales_database(g_folder, rows);
    ChildResult last;
    for (auto _ : state) {
        last = run_child({g_self.string(), "--write-master", db.string()});
        if (!last.ok) {
            state.SkipWithError("write_sales_master failed");
            return;
        }
        state.SetIterationTime(last.seconds);
    }
    g_native[rows] = last;
    state.counters["peak_rss_kb"] = double(last.peak_kb);
    state.SetItemsProcessed(state.iterations() * rows);
}

void BM_OpenpyxlWriteOnly(benchmark::State& state) {
    const int rows = int(state.range(0));
    fs::path db = build_sales_database(g_folder, rows);
    ChildResult last;
    for (auto _ : state) {
        last = run_child({"/usr/bin/python3", OPENPYXL_SCRIPT, db.string(), (g_folder / "peer.xlsx").string()});
        if (!last.ok) {
            state.SkipWithError("the openpyxl peer failed");
            return;
        }
        state.SetIterationTime(last.seconds);
    }
    g_python[rows] = last;
    state.counters["peak_rss_kb"] = double(last.peak_kb);
    state.SetItemsProcessed(state.iterations() * rows);
}

// The child side: writes the workbook from the given database and prints the time taken.
int write_master_child(const char* db_file) {
    auto conn = core::Connection::open(std::string(db_file));
    auto start = std::chrono::steady_clock::now();
    auto r = sales::write_sales_master(conn);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error.c_str());
        return 1;
    }
    std::printf("{\"seconds\": %.6f, \"peak_kb\": %ld}\n", secs, quorin::bench::peak_rss_kb());
    return 0;
}

// For master_read_door.sh: `rows` sales rows in the data folder that APPDATA names, and the
// master workbook written from them there, as a crawl leaves it.
int make_master(int rows) {
    fs::create_directories(core::data_dir());
    fs::path built = build_sales_database(core::data_dir(), rows);
    fs::copy_file(built, core::db_path(), fs::copy_options::overwrite_existing);
    fs::remove(built);
    auto conn = core::Connection::open(core::db_path());
    core::ensure_core_tables(conn);
    auto r = sales::write_sales_master(conn);
    if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error.c_str());
        return 1;
    }
    std::printf("%s\n", sales::master_path().c_str());
    return 0;
}

}  // namespace

BENCHMARK(BM_WriteSalesMaster)->Arg(25000)->Arg(100000)->Arg(400000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OpenpyxlWriteOnly)->Arg(25000)->Arg(100000)->Arg(400000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
    // The child writes into the data folder that APPDATA names (set by the parent).
    if (argc == 3 && std::strcmp(argv[1], "--write-master") == 0) return write_master_child(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--make-master") == 0) return make_master(std::atoi(argv[2]));

    test::TempDataDir dir;
    fs::create_directories(dir.data());
    g_folder = dir.data();
    g_self = fs::read_symlink("/proc/self/exe");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%8s %14s %14s %9s %16s %16s\n", "rows", "native ms", "openpyxl ms", "speed-up", "native peak KiB",
                "openpyxl peak KiB");
    for (const auto& [rows, n] : g_native) {
        auto p = g_python.find(rows);
        double py = p == g_python.end() ? 0 : p->second.seconds;
        long pk = p == g_python.end() ? 0 : p->second.peak_kb;
        std::printf("%8d %14.1f %14.1f %8.1fx %16ld %16ld\n", rows, n.seconds * 1000, py * 1000,
                    n.seconds > 0 ? py / n.seconds : 0.0, n.peak_kb, pk);
    }
    return 0;
}
