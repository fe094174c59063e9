// Writing the sales master workbook from `sales` with write_sales_master against the same
// query and cells written by python3-openpyxl in write-only mode, in the same run, and
// the peak memory of each as the row count grows. Run:
//   build/bench/sales/bench_sales_master [--rounds N] [--rows N]...
// (3 rounds; 25,000, 100,000 and 400,000 rows unless --rows is given). Each measurement
// runs in a child process of its own, which reports its own peak resident memory; per
// size the two sides take turns, and the table at the end gives min / median / max of the
// times, of the speed-up of each round and of the peak memory. Each side must write every
// row of the table (the native workbook is read back with sales_read_master): a side that
// fails or writes another number of rows fails the run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "sales/master_reader.hpp"
#include "sales/master_writer.hpp"
#include "support/child_run.hpp"
#include "support/harness.hpp"
#include "support/sales_db.hpp"
#include "support/verdict.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

using quorin::bench::build_sales_database;
using quorin::bench::ChildResult;
using quorin::bench::min_median_max;
using quorin::bench::run_child;

struct Series {
    std::vector<double> ms, peak_mb;
    void add(const ChildResult& r) {
        ms.push_back(r.seconds * 1000);
        peak_mb.push_back(r.peak_kb / 1024.0);
    }
};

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
    long peak = quorin::bench::peak_rss_kb();  // before the read-back, which is not measured
    json back = json::parse(sales::read_master_workbook().text, nullptr, false);
    if (back.is_discarded() || back["ok"] != true || !back["data"].is_array()) {
        std::fprintf(stderr, "the written workbook does not read back\n");
        return 1;
    }
    std::printf("{\"seconds\": %.6f, \"peak_kb\": %ld, \"rows\": %zu}\n", secs, peak, back["data"].size());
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

int main(int argc, char** argv) {
    // The child writes into the data folder that APPDATA names (set by the parent).
    if (argc == 3 && std::strcmp(argv[1], "--write-master") == 0) return write_master_child(argv[2]);
    const char* usage = "bench_sales_master [--rounds N>=3] [--rows N]...";
    if (argc == 3 && std::strcmp(argv[1], "--make-master") == 0) {
        auto rows = quorin::bench::read_count("--make-master", argv[2], 1, usage);
        return rows ? make_master(*rows) : 2;
    }
    int rounds = 3;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if ((flag != "--rounds" && flag != "--rows") || i + 1 >= argc) {
            std::fprintf(stderr, "unknown argument: %s\nusage: %s\n", flag.c_str(), usage);
            return 2;
        }
        auto n = quorin::bench::read_count(flag, argv[++i], flag == "--rounds" ? 3 : 1, usage);
        if (!n) return 2;
        if (flag == "--rounds") rounds = *n;
        else sizes.push_back(*n);
    }
    if (sizes.empty()) sizes = {25000, 100000, 400000};

    test::TempDataDir dir;
    fs::create_directories(dir.data());
    const fs::path folder = dir.data();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    quorin::bench::Verdict verdict;

    std::printf("%d rounds per size, native and openpyxl taking turns; min / median / max\n", rounds);
    std::printf("%8s  %-26s %-26s %-20s %-22s %s\n", "rows", "native ms", "openpyxl ms", "speed-up", "native peak MiB",
                "openpyxl peak MiB");
    for (int rows : sizes) {
        fs::path db = build_sales_database(folder, rows);
        Series native, peer;
        std::vector<double> speedup;
        for (int round = 0; round < rounds && !verdict.failed(); ++round) {
            ChildResult n = run_child({self, "--write-master", db.string()});
            ChildResult p = run_child({"/usr/bin/python3", OPENPYXL_SCRIPT, db.string(), (folder / "peer.xlsx").string()});
            if (!n.ok || !p.ok || n.rows != rows || p.rows != rows || n.seconds <= 0) {
                verdict.fail("%d rows: write_sales_master %s (%ld rows), openpyxl %s (%ld rows)", rows,
                             n.ok ? "ran" : "failed", n.rows, p.ok ? "ran" : "failed", p.rows);
                break;
            }
            native.add(n);
            peer.add(p);
            speedup.push_back(p.seconds / n.seconds);
        }
        if (verdict.failed()) break;
        std::printf("%8d  %-26s %-26s %-20s %-22s %s\n", rows, min_median_max(native.ms).c_str(),
                    min_median_max(peer.ms).c_str(), (min_median_max(speedup, "%.1f") + "x").c_str(),
                    min_median_max(native.peak_mb).c_str(), min_median_max(peer.peak_mb).c_str());
        std::fflush(stdout);
        // The streaming writer was chosen for being many times faster than openpyxl with
        // flat memory; the goals hold it to that at every size.
        char what[160];
        std::snprintf(what, sizeof what, "%d rows: write_sales_master >= 10x openpyxl (median %.1fx)", rows,
                      quorin::bench::median(speedup));
        verdict.goal(quorin::bench::median(speedup) >= 10, what);
        std::snprintf(what, sizeof what, "%d rows: native peak <= openpyxl peak (median %.0f / %.0f MiB)", rows,
                      quorin::bench::median(native.peak_mb), quorin::bench::median(peer.peak_mb));
        verdict.goal(quorin::bench::median(native.peak_mb) <= quorin::bench::median(peer.peak_mb), what);
        fs::remove(db);
    }
    return verdict.exit_code();
}
