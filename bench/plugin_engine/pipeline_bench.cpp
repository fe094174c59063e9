// The plugin pipeline over sales rows, against pandas doing the same work, each pair of
// runs side by side in one run of this program:
//   e2e     the product's own plugin run (`run_plugin`, as the `plugin_run` command does)
//           of an installed plugin whose source is the whole `sales` table, its reply
//           written as the JSON text the door sends; pandas: read_sql + the same operations
//           (filter, compute with two formulas, group by two fields with sums, sort, format)
//           + to_json(records)
//   engine  the pipeline alone over the product's loaded table (`sales_total_rows`, best of
//           three); pandas: the same operations on a DataFrame already built
// pandas reads the five columns the pipeline reads, as the plugin run does. The floor of
// the e2e pair is printed beside it: a plain SQLite scan of those five columns, each value
// taken out once (`--child DB scan`), and the same scan of all sixteen columns
// (`--child DB scan-every`): a run leaves out every row holding a value of the wrong kind
// or a text that is not UTF-8 in any column, so it steps through every value of every row,
// and pandas over that scan is the most any run can be ahead.
// Each side runs in a child process of its own, which reports its wall time, its CPU time
// over the same span and its peak memory. Every measurement is repeated (--repeat, 3 by
// default), ours and pandas alternating, and printed as min / median / max. A failed child,
// an empty result or a disagreement in the result rows (the same rows in the same order, each
// field equal: texts and whole numbers exactly, amounts rounded to cents within a cent,
// other numbers within a billionth of their size) fails the benchmark, and so
// does a missed goal of the e2e pair, judged on medians: the plugin run at least 6x as fast
// as pandas in CPU seconds (the median of each pair's ratio) and peaking no higher (median
// peaks). The goals are set for 1,000,000 rows; with --rows they are judged at that size, as
// the goal lines say. The CPU ratio is an idle machine's figure: above a load average of the
// core count it is printed but not judged. The engine pair is printed only. Fewer than three
// rounds, or any other flag, is refused with the usage line.
//   build/bench/plugin_engine/bench_plugin_pipeline [--rows N] [--repeat N>=3] [--folder DIR]
// With --folder the database is built there once and kept for later runs.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/db.hpp"
#include "core/json.hpp"
#include "plugin/registry.hpp"
#include "plugin/run.hpp"
#include "plugin_engine/pipeline.hpp"
#include "support/child_run.hpp"
#include "support/sales_db.hpp"
#include "support/verdict.hpp"
#include "support/harness.hpp"

using namespace quorin;
using namespace quorin::plugin_engine;
namespace fs = std::filesystem;

namespace {

const char* kSteps = R"j([
  {"type":"filter","where":"{qtyEA} > 0"},
  {"type":"filter","where":"{netRevenue} > 100"},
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

constexpr const char* kPluginId = "bench_sales";

// The plugin as an installation leaves it: its folder under the data folder and its row.
void install_plugin(const fs::path& db, const json& steps) {
    auto conn = core::Connection::open(db);
    plugin::ensure_plugins_table(conn);
    plugin::upsert_plugin(conn, json{{"id", kPluginId}, {"name", "基准"}, {"version", "1.0.0"}, {"source", "sales_total"}});
    fs::path dir = quorin::plugin::plugin_dir(kPluginId);
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json", std::ios::binary)
        << json{{"id", kPluginId}, {"name", "基准"}, {"version", "1.0.0"}, {"source", "sales_total"}}.dump();
    std::ofstream(dir / "config.json", std::ios::binary) << json{{"steps", steps}}.dump();
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The five columns the pipeline reads, stepped through with each value taken out; with
// `every`, the other eleven too (a run must judge each row's every value, so no run can
// cost less than that scan).
std::size_t plain_scan(core::Connection& conn, bool every) {
    core::Stmt st(conn, every ? "SELECT customer, period, qtyEA, netRevenue, tax, id, region, owner, materialCode, "
                                "materialName, productSeries, productCategory, productSubcategory, qtyGiftEA, "
                                "qtyNetWeight, taxableRevenue FROM sales"
                              : "SELECT customer, period, qtyEA, netRevenue, tax FROM sales");
    const int texts_to = every ? 13 : 2;
    std::size_t rows = 0, bytes = 0;
    double sum = 0;
    while (st.step()) {
        for (int i = 0; i < 2; ++i) bytes += std::size_t(sqlite3_column_bytes(st.raw(), i)) + (sqlite3_column_text(st.raw(), i) != nullptr);
        for (int i = 2; i < 5; ++i) sum += sqlite3_column_double(st.raw(), i);
        if (every) {
            sum += double(sqlite3_column_int64(st.raw(), 5));
            for (int i = 6; i < texts_to; ++i) bytes += std::size_t(sqlite3_column_bytes(st.raw(), i)) + (sqlite3_column_text(st.raw(), i) != nullptr);
            for (int i = texts_to; i < 16; ++i) sum += sqlite3_column_double(st.raw(), i);
        }
        ++rows;
    }
    return bytes > 0 && sum != 0 ? rows : 0;
}

// The fields of the output rows, in the order both sides write them.
const char* const kResultFields[] = {"customer", "period", "rev", "qty", "margin", "price", "n"};

// Writes the result rows as a JSON array of arrays of kResultFields, for the comparison.
void write_result(const char* path, const std::vector<json>& rows) {
    if (!path) return;
    json out = json::array();
    for (const auto& row : rows) {
        json values = json::array();
        for (const char* f : kResultFields) values.push_back(row.contains(f) ? row[f] : json());
        out.push_back(std::move(values));
    }
    std::ofstream(path, std::ios::binary) << out.dump();
}

// Where the result rows of both sides differ, or an empty text when they agree.
std::string result_difference(const fs::path& ours_path, const fs::path& peer_path) {
    json ours, peer;
    try {
        ours = json::parse(std::ifstream(ours_path, std::ios::binary));
        peer = json::parse(std::ifstream(peer_path, std::ios::binary));
    } catch (const std::exception& e) {
        return std::string("result rows unreadable: ") + e.what();
    }
    if (!ours.is_array() || !peer.is_array() || ours.size() != peer.size())
        return "row counts differ: " + std::to_string(ours.size()) + " against " + std::to_string(peer.size());
    for (std::size_t r = 0; r < ours.size(); ++r) {
        for (std::size_t f = 0; f < std::size(kResultFields); ++f) {
            const json& a = ours[r][f];
            const json& b = peer[r][f];
            bool same = a == b;
            if (!same && a.is_number() && b.is_number()) {
                const double x = a.get<double>(), y = b.get<double>();
                const std::string name = kResultFields[f];
                // Sums added in another order may round to the other cent.
                const double cents = name == "rev" || name == "margin" ? 0.0100001 : 0;
                const bool whole = name == "qty" || name == "n";
                same = whole ? x == y : std::fabs(x - y) <= cents + 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
            }
            if (!same) return "row " + std::to_string(r) + " " + kResultFields[f] + ": " + a.dump() + " against " + b.dump();
        }
    }
    return {};
}

int child(const char* db, const char* mode, const char* result_path) {
    const json steps = json::parse(kSteps);
    double seconds = 0, cpu = 0;
    std::size_t rows = 0;
    auto conn = core::Connection::open(fs::path(db));
    if (std::strcmp(mode, "scan") == 0 || std::strcmp(mode, "scan-every") == 0) {
        auto start = std::chrono::steady_clock::now();
        double cpu_start = quorin::bench::process_cpu_seconds();
        rows = plain_scan(conn, std::strcmp(mode, "scan-every") == 0);
        seconds = since(start);
        cpu = quorin::bench::process_cpu_seconds() - cpu_start;
    } else if (std::strcmp(mode, "e2e") == 0) {
        plugin::ensure_plugins_table(conn);
        auto start = std::chrono::steady_clock::now();
        double cpu_start = quorin::bench::process_cpu_seconds();
        json reply = plugin::run_plugin(conn, kPluginId, "");
        std::string text = core::to_json_text(reply);
        seconds = since(start);
        cpu = quorin::bench::process_cpu_seconds() - cpu_start;
        if (reply["ok"] != true) {
            std::fprintf(stderr, "plugin run failed: %s\n", text.c_str());
            return 1;
        }
        rows = reply["rows"].size();
        write_result(result_path, reply["rows"].get<std::vector<json>>());
    } else {
        Table table = plugin::sales_total_rows(conn, pipeline_input_columns(steps));
        seconds = cpu = 1e9;
        for (int i = 0; i < 3; ++i) {
            auto start = std::chrono::steady_clock::now();
            double cpu_start = quorin::bench::process_cpu_seconds();
            TableRun run = run_pipeline(steps, table);
            seconds = std::min(seconds, since(start));
            cpu = std::min(cpu, quorin::bench::process_cpu_seconds() - cpu_start);
            rows = run.rows.rows();
            if (i == 2) write_result(result_path, run.rows.to_json());
        }
    }
    std::printf("{\"seconds\": %.6f, \"cpu_seconds\": %.6f, \"peak_kb\": %ld, \"rows\": %zu}\n", seconds, cpu,
                quorin::bench::peak_rss_kb(), rows);
    return 0;
}

struct Series {
    std::vector<double> wall, cpu, peak_mb, ratio, cpu_ratio, floor_cpu, every_cpu;
};

}  // namespace

int main(int argc, char** argv) {
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    int rows = 1000000, repeat = 3;
    fs::path folder;
    // The folder is a text flag: taken out first, the counts are read strictly after it.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) folder = argv[++i];
        else rest.push_back(argv[i]);
    }
    if (!quorin::bench::read_count_flags(int(rest.size()), rest.data(), {{"--rows", &rows, 1}, {"--repeat", &repeat, 3}},
                                         "bench_plugin_pipeline [--rows N] [--repeat N>=3] [--folder DIR]"))
        return 2;
    test::TempDataDir dir;  // the data folder (APPDATA) of this run and its children
    if (folder.empty()) folder = dir.root();
    fs::create_directories(folder);
    fs::path db = quorin::bench::build_sales_database(folder, rows);
    install_plugin(db, json::parse(kSteps));
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::printf("%d sales rows, %d runs of each side, alternating; min / median / max\n", rows, repeat);
    quorin::bench::Verdict verdict;
    for (const char* mode : {"e2e", "engine"}) {
        Series ours, peer;
        for (int i = 0; i < repeat && !verdict.failed(); ++i) {
            const bool e2e = std::strcmp(mode, "e2e") == 0;
            const fs::path ours_rows = dir.root() / "ours-rows.json", peer_rows = dir.root() / "pandas-rows.json";
            auto o = quorin::bench::run_child({self, "--child", db.string(), mode, ours_rows.string()});
            auto p = quorin::bench::run_child({"/usr/bin/python3", PANDAS_SCRIPT, db.string(), mode, peer_rows.string()});
            if (!o.ok || !p.ok || o.rows <= 0 || o.rows != p.rows || o.cpu_seconds <= 0 || p.cpu_seconds <= 0) {
                verdict.fail("%s: ours %s (%ld rows), pandas %s (%ld rows)", mode, o.ok ? "ran" : "failed", o.rows,
                             p.ok ? "ran" : "failed", p.rows);
                break;
            }
            if (auto diff = result_difference(ours_rows, peer_rows); !diff.empty()) {
                verdict.fail("%s: the result rows differ, %s", mode, diff.c_str());
                break;
            }
            if (e2e) {
                auto f = quorin::bench::run_child({self, "--child", db.string(), "scan"});
                if (!f.ok || f.rows != rows || f.cpu_seconds <= 0) {
                    verdict.fail("plain scan: %s (%ld rows of %d)", f.ok ? "ran" : "failed", f.rows, rows);
                    break;
                }
                ours.floor_cpu.push_back(f.cpu_seconds * 1000);
                auto every = quorin::bench::run_child({self, "--child", db.string(), "scan-every"});
                if (!every.ok || every.rows != rows || every.cpu_seconds <= 0) {
                    verdict.fail("plain scan of every column: %s (%ld rows of %d)", every.ok ? "ran" : "failed", every.rows, rows);
                    break;
                }
                ours.every_cpu.push_back(every.cpu_seconds * 1000);
            }
            ours.wall.push_back(o.seconds * 1000);
            ours.cpu.push_back(o.cpu_seconds * 1000);
            ours.peak_mb.push_back(o.peak_kb / 1024.0);
            peer.wall.push_back(p.seconds * 1000);
            peer.cpu.push_back(p.cpu_seconds * 1000);
            peer.peak_mb.push_back(p.peak_kb / 1024.0);
            ours.ratio.push_back(p.seconds / o.seconds);
            ours.cpu_ratio.push_back(p.cpu_seconds / o.cpu_seconds);
        }
        if (verdict.failed()) break;
        using quorin::bench::median;
        using quorin::bench::min_median_max;
        std::printf("%s (%s)\n", mode,
                    std::strcmp(mode, "e2e") == 0 ? "run_plugin + reply JSON text vs read_sql + pipeline + to_json"
                                                  : "pipeline on a loaded table vs pandas on a built DataFrame");
        std::printf("  ours   wall ms %-26s cpu ms %-26s peak MB %s\n", min_median_max(ours.wall).c_str(),
                    min_median_max(ours.cpu).c_str(), min_median_max(ours.peak_mb).c_str());
        std::printf("  pandas wall ms %-26s cpu ms %-26s peak MB %s\n", min_median_max(peer.wall).c_str(),
                    min_median_max(peer.cpu).c_str(), min_median_max(peer.peak_mb).c_str());
        std::printf("  pandas / ours: wall %sx, cpu %sx\n", min_median_max(ours.ratio, "%.2f").c_str(),
                    min_median_max(ours.cpu_ratio, "%.2f").c_str());
        if (std::strcmp(mode, "e2e") == 0) {
            std::vector<double> above;  // ours over the floor, per round
            for (std::size_t i = 0; i < ours.cpu.size(); ++i) above.push_back(ours.cpu[i] / ours.floor_cpu[i]);
            std::printf("  floor (plain SQLite scan of the 5 columns) cpu ms %s; ours / floor: cpu %sx\n",
                        min_median_max(ours.floor_cpu).c_str(), min_median_max(above, "%.2f").c_str());
            std::vector<double> above_every, pandas_over_every;
            for (std::size_t i = 0; i < ours.cpu.size(); ++i) {
                above_every.push_back(ours.cpu[i] / ours.every_cpu[i]);
                pandas_over_every.push_back(peer.cpu[i] / ours.every_cpu[i]);
            }
            std::printf("  scan of all 16 columns (every row's values are judged) cpu ms %s; ours / it: cpu %sx; "
                        "pandas / it: cpu %sx\n",
                        min_median_max(ours.every_cpu).c_str(), min_median_max(above_every, "%.2f").c_str(),
                        min_median_max(pandas_over_every, "%.2f").c_str());
            const std::string at = std::to_string(rows) + " rows" + (rows == 1000000 ? "" : ", set for 1000000");
            // pandas' CPU time grows with the load far more than ours: an idle machine's ratio.
            verdict.idle_goal(median(ours.cpu_ratio) >= 6, "plugin run >= 6x pandas (median cpu ratio, " + at + ")");
            verdict.goal(median(ours.peak_mb) <= median(peer.peak_mb), "plugin run peak <= pandas' peak (medians, " + at + ")");
        }
    }
    return verdict.exit_code();
}
