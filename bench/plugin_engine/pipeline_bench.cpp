// The plugin pipeline over sales rows, against pandas doing the same work, in the same run:
//   e2e     rows read from a SQLite `sales` table of 1,000,000 rows, the pipeline (filter,
//           compute with two formulas, group by two fields with sums, sort, format), result
//           rows as JSON text; pandas: read_sql + the same operations + to_json(records)
//   engine  the pipeline alone over rows already in memory (best of three); pandas: the same
//           operations on a DataFrame already built
// Each side runs in a child process of its own, which reports its time and peak memory.
//   build/bench/plugin_engine/bench_plugin_pipeline [--rows N] [--folder DIR]
// With --folder the database is built there once and kept for later runs.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/db.hpp"
#include "core/json.hpp"
#include "plugin_engine/pipeline.hpp"
#include "support/child_run.hpp"
#include "support/sales_db.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::plugin_engine;
namespace fs = std::filesystem;

namespace {

const char* kSteps = R"j([
  {"type":"filter","where":"{qtyEA} > 0 and {netRevenue} > 100"},
  {"type":"compute","field":"price","expr":"{netRevenue} / {qtyEA}"},
  {"type":"compute","field":"margin","expr":"{netRevenue} - {tax}"},
  {"type":"group","by":[{"field":"customer"},{"field":"period"}],
   "aggs":[{"fn":"sum","field":"netRevenue","as":"rev"},{"fn":"sum","field":"qtyEA","as":"qty"},
           {"fn":"sum","field":"margin"},{"fn":"max","field":"price"},{"fn":"count","as":"n"}]},
  {"type":"sort","by":[{"field":"rev","desc":true}]},
  {"type":"format","fields":[{"field":"rev","format":"wan","digits":2},{"field":"margin","format":"num"},
                             {"field":"qty","format":"int"}]},
  {"type":"output","sheet":"结果","columns":["customer","period","rev","qty","margin","price","n"]}
])j";

// Reads every row of `sales` straight into the engine's compact table, keeping the members
// the pipeline can read.
Table load_sales(const fs::path& db, const json& steps) {
    auto conn = core::Connection::open(db);
    core::Stmt count(conn, "SELECT COUNT(*) FROM sales");
    count.step();
    core::Stmt st(conn, "SELECT * FROM sales");
    sqlite3_stmt* raw = st.raw();
    Table t;
    auto wanted = pipeline_input_columns(steps);
    std::vector<int> cols;  // by result column, -1 for one left out
    for (int i = 0; i < st.column_count(); ++i) {
        std::string name = st.column_name(i);
        bool keep = !wanted || std::find(wanted->begin(), wanted->end(), name) != wanted->end();
        cols.push_back(keep ? t.add_column(name) : -1);
    }
    t.resize(std::size_t(count.int64(0)));
    std::size_t r = 0;
    for (; st.step(); ++r) {
        if (r == t.rows()) t.append_row();
        for (int i = 0; i < int(cols.size()); ++i) {
            if (cols[std::size_t(i)] < 0) continue;
            Cell& c = t.at(cols[std::size_t(i)], r);
            switch (sqlite3_column_type(raw, i)) {
                case SQLITE_INTEGER: c = Cell::integer(sqlite3_column_int64(raw, i)); break;
                case SQLITE_FLOAT: {
                    double d = sqlite3_column_double(raw, i);
                    c = std::isfinite(d) ? Cell::real(d) : Cell::null();
                    break;
                }
                case SQLITE_TEXT:
                    c = t.text({reinterpret_cast<const char*>(sqlite3_column_text(raw, i)),
                                std::size_t(sqlite3_column_bytes(raw, i))});
                    break;
                default: c = Cell::null(); break;
            }
        }
    }
    t.resize(r);
    return t;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int child(const char* db, const char* mode) {
    const json steps = json::parse(kSteps);
    double seconds = 0;
    std::size_t rows = 0;
    if (std::strcmp(mode, "e2e") == 0) {
        auto start = std::chrono::steady_clock::now();
        TableRun run = run_pipeline(steps, load_sales(db, steps));
        std::string text = core::to_json_text(json(run.rows.to_json()));
        seconds = since(start);
        rows = run.rows.rows();
    } else {
        Table table = load_sales(db, steps);
        seconds = 1e9;
        for (int i = 0; i < 3; ++i) {
            auto start = std::chrono::steady_clock::now();
            TableRun run = run_pipeline(steps, table);
            seconds = std::min(seconds, since(start));
            rows = run.rows.rows();
        }
    }
    std::printf("{\"seconds\": %.6f, \"peak_kb\": %ld, \"rows\": %zu}\n", seconds, quorin::bench::peak_rss_kb(), rows);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
    int rows = 1000000;
    fs::path folder;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rows") == 0) rows = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--folder") == 0) folder = argv[i + 1];
    }
    test::TempDataDir dir;
    if (folder.empty()) folder = dir.root();
    fs::create_directories(folder);
    fs::path db = quorin::bench::build_sales_database(folder, rows);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::printf("%d sales rows\n%-8s %12s %12s %10s %14s %14s\n", rows, "run", "ours ms", "pandas ms", "ratio",
                "ours peak KiB", "pandas peak KiB");
    for (const char* mode : {"e2e", "engine"}) {
        auto ours = quorin::bench::run_child({self, "--child", db.string(), mode});
        auto peer = quorin::bench::run_child({"/usr/bin/python3", PANDAS_SCRIPT, db.string(), mode});
        if (!ours.ok || !peer.ok) {
            std::printf("%-8s failed (ours %d, pandas %d)\n", mode, ours.ok, peer.ok);
            continue;
        }
        std::printf("%-8s %12.1f %12.1f %9.2fx %14ld %14ld\n", mode, ours.seconds * 1000, peer.seconds * 1000,
                    peer.seconds / ours.seconds, ours.peak_kb, peer.peak_kb);
    }
    return 0;
}
