// The five views on a large store, through the program's own door. A store of DEALERS
// dealers (300 by default; 1,500 is the other named run) x 36 months up to the portal's
// current month x 120 sales lines and 120 invoice rows is written straight with SQLite into
// the database `quorin --serve` made in a data folder of its own (kept in the temporary
// folder for the next run of that size). The program is started on it and, once the
// workbook copy it writes at the start is done, each view's reads are posted to
// /__mv/invoke as the page asks them (客户数据, 达成情况 and 透视分析: the stored months,
// then the default month with its 上期 and 同期, sales and invoices together; 客户详情: one
// dealer's sales and invoices and the current month's bills, together; 计划值维护: the
// stored months, then the default month's sales): a step after the one it needs, the
// reads of a step at once, as the page's Promise.all. Against them the plain SQLite queries
// of the same rows from the same file, the reads of a step at once on a connection each,
// the two sides taking turns. Every reply must hold as many rows
// as the store. Then the page's JSON.parse of each view's replies in node, the program's
// peak memory above its idle size over the reads (VmHWM), and renames: db_update of one
// dealer while another dealer's rows are read again and again until the copy is rewritten,
// against the plain UPDATE of the same rows.
// Goals: at 300 dealers each view's reads and parse <= 1 s and the peak <= +256 MB; above
// 300 no view over 5 s and the peak <= +1 GB; at every size a rename answered <= 1 s and
// every read during the copy's rewrite answered <= 1 s.
//   build/bench/sales/bench_sales_views [--dealers 300|1500] [--rounds N]
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "support/child_run.hpp"
#include "support/dealer_store.hpp"
#include "support/harness.hpp"
#include "support/memory.hpp"
#include "support/served_program.hpp"
#include "support/verdict.hpp"

using namespace quorin;
namespace fs = std::filesystem;

namespace {

constexpr int kMonths = 36;
constexpr int kLines = bench::kStoreLines;
using bench::month_text;
const auto dealer = bench::store_dealer;

// One read a view makes: the command and its arguments, and the plain query of the same
// rows (?1 the months as a JSON list, ?2 the dealer).
struct Read {
    std::string cmd;
    json args;
    std::string sql{};  // empty: a read of the stored months, no rows
    long rows = 0;      // as the store holds them
};

const char* kSalesSql =
    "SELECT period, region, customer, materialCode, materialName, productSeries, qtyEA, qtyGiftEA, qtyNetWeight, "
    "taxableRevenue, tax, netRevenue FROM sales WHERE ";
const char* kBillsSql =
    "SELECT period, billDate, region, customer, invoiceNos, materialCode, materialName, qtyEA, totalAmount, "
    "receivable FROM sales_invoice WHERE ";

Read months_read() { return {"sales_read_master", {{"periods", json::array()}}, ""}; }
Read sales_of(const json& months) {
    return {"sales_read_master", {{"periods", months}},
            std::string(kSalesSql) + "period IN (SELECT value FROM json_each(?1)) ORDER BY period DESC, customer, materialCode"};
}
Read bills_of(const json& months) {
    return {"db_get_invoice_sales", {{"periods", months}},
            std::string(kBillsSql) + "period IN (SELECT value FROM json_each(?1)) ORDER BY period DESC, customer"};
}

// A view's reads: steps one after another, the reads of a step asked at once.
using Steps = std::vector<std::vector<Read>>;

struct View {
    std::string name;
    Steps steps;
    std::vector<std::string> replies{};  // the last door run's bodies, for the parse in node
    double parse_ms = 0;
    std::vector<Read*> reads() {
        std::vector<Read*> out;
        for (auto& step : steps)
            for (auto& r : step) out.push_back(&r);
        return out;
    }
};

// What the plain side read, so that no column's read is left out as unused.
std::atomic<std::size_t> g_read_bytes{0};

// Runs `read(i)` for each read of a step at once, a thread each beyond the first; true
// when every one was.
template <typename F>
bool all_at_once(std::size_t n, F read) {
    std::vector<char> ok(n, 0);
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < n; ++i) others.emplace_back([&, i] { ok[i] = read(i); });
    if (n) ok[0] = read(0);
    for (auto& t : others) t.join();
    return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; });
}

// The plain side: every column of every row of the read (the two lists for a read of the
// stored months, which has no rows); the number of rows.
long plain_read(core::Connection& conn, const Read& r, const std::string& months, const std::string& customer) {
    std::size_t bytes = 0;
    if (r.sql.empty()) {
        for (const char* sql : {"SELECT DISTINCT period FROM sales", "SELECT DISTINCT customer FROM sales"}) {
            core::Stmt st(conn, sql);
            while (st.step()) bytes += st.text(0).size();
        }
        g_read_bytes += bytes;
        return 0;
    }
    core::Stmt st(conn, r.sql);
    if (r.sql.find("?1") != std::string::npos) st.bind(1, months);
    if (r.sql.find("?2") != std::string::npos) st.bind(2, customer);
    long rows = 0;
    while (st.step()) {
        ++rows;
        for (int i = 0; i < st.column_count(); ++i) bytes += st.column_type(i) == SQLITE_TEXT ? st.text(i).size() : 8;
    }
    g_read_bytes += bytes;
    return rows;
}

// The rows of a reply: each row has one "period" member, the month lists none.
long rows_of(const std::string& body) {
    long n = 0;
    for (auto at = body.find("\"period\":"); at != std::string::npos; at = body.find("\"period\":", at + 9)) ++n;
    return n;
}

std::string call_text(const Read& r) { return core::to_json_text(json{{"cmd", r.cmd}, {"args", r.args}}); }

bool ok_reply(const bench::DoorAnswer& a) {
    return a.whole() && a.body.starts_with("{\"r\":") && a.body.find("\"ok\":true") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    int dealers = 300, rounds = 3;
    if (!bench::read_count_flags(argc, argv, {{"--dealers", &dealers, 10}, {"--rounds", &rounds, 3}},
                                 "bench_sales_views [--dealers 300|1500] [--rounds N]"))
        return 2;
    const bool large = dealers > 300;
    const fs::path root = fs::temp_directory_path() / ("quorin-views-bench-" + std::to_string(dealers));
    ::setenv("APPDATA", root.c_str(), 1);  // the program's own paths, as it finds them
    bench::Verdict verdict;

    // The current month by the portal's calendar ends the store's 36 months.
    const std::string today = core::portal_today(core::clock());
    const int last_month = std::atoi(today.substr(0, 4).c_str()) * 12 + std::atoi(today.substr(5, 2).c_str()) - 1;

    if (!bench::ensure_dealer_store(QUORIN_BIN, root, dealers, kMonths, last_month, true)) {
        verdict.fail("the program did not start on %s", root.c_str());
        return verdict.exit_code();
    }
    auto conn = core::Connection::open(core::db_path());
    core::Stmt count(conn, "SELECT (SELECT COUNT(*) FROM sales), (SELECT COUNT(*) FROM sales_invoice)");
    count.step();
    std::printf("%d dealers x %d months x %d lines: %lld sales rows, %lld invoice rows; %s\n", dealers, kMonths, kLines,
                static_cast<long long>(count.int64(0)), static_cast<long long>(count.int64(1)), core::db_path().c_str());
    count.reset();

    const auto program_start = std::chrono::steady_clock::now();
    auto program = bench::start_served(QUORIN_BIN, root, test::free_loopback_port());
    if (program.port <= 0) {
        verdict.fail("the program did not start");
        bench::stop_served(program);
        return verdict.exit_code();
    }
    // The copy the start writes (the folder has none yet, or it is behind): its end is the
    // mark's end. Reads during it would measure the rewrite too.
    auto copy_behind = [&] {
        try {
            core::Stmt st(conn, "SELECT COUNT(*) FROM sales_master_copy");
            return st.step() && st.int64(0) > 0;
        } catch (const core::DbError&) {
            return false;
        }
    };
    auto wait_copy = [&](std::chrono::minutes guard) {
        const auto until = std::chrono::steady_clock::now() + guard;
        while (copy_behind() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return !copy_behind();
    };
    // The start's rewrite is asked after the door opens: the copy is there and not behind.
    const fs::path copy = core::data_dir() / "销售数据总表.xlsx";
    {
        const auto until = program_start + std::chrono::minutes(60);
        while (std::chrono::steady_clock::now() < until && (!fs::exists(copy) || copy_behind()))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!fs::exists(copy) || copy_behind()) verdict.fail("the workbook copy was not written within an hour of the start");
    else
        std::printf("workbook copy written at the start in %.1f s (%.0f MB)\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - program_start).count(),
                    double(fs::file_size(copy)) / 1048576);

    const std::string latest = month_text(last_month);
    const json shown = json::array({latest, month_text(last_month - 1), month_text(last_month - 12)});
    const std::string one = dealer(dealers / 2);
    Read one_sales{"sales_read_master", {{"customer", one}}, std::string(kSalesSql) + "customer = ?2 ORDER BY period DESC, materialCode"};
    Read one_bills{"db_get_invoice_sales", {{"customer", one}}, std::string(kBillsSql) + "customer = ?2 ORDER BY period DESC"};
    std::vector<View> views = {
        {"客户数据", {{months_read()}, {sales_of(shown), bills_of(shown)}}},
        {"客户详情", {{one_sales, one_bills, bills_of(json::array({latest}))}}},
        {"达成情况", {{months_read()}, {sales_of(shown), bills_of(shown)}}},
        {"透视分析", {{months_read()}, {sales_of(shown), bills_of(shown)}}},
        {"计划值维护", {{months_read()}, {sales_of(json::array({latest}))}}},
    };
    for (auto& v : views)
        for (Read* r : v.reads()) {
            const std::string months = r->args.contains("periods") ? r->args["periods"].dump() : "[]";
            r->rows = plain_read(conn, *r, months, one);
            if (!r->sql.empty() && r->rows == 0)
                verdict.fail("%s: the store holds no rows for %s", v.name.c_str(), r->args.dump().c_str());
        }
    // The plain side's connections, one for each read of a step.
    std::vector<core::Connection> plain_conns;
    for (int i = 0; i < 3; ++i) plain_conns.push_back(core::Connection::open(core::db_path()));

    // Memory from the idle program on.
    const long idle_kb = long(bench::status_kb("VmRSS", program.pid));
    std::ofstream(std::string("/proc/") + std::to_string(program.pid) + "/clear_refs") << "5";

    std::vector<bench::Side> sides;
    for (auto& v : views) {
        sides.push_back({.name = v.name + " through the door",
                         .run =
                             [&v, &program] {
                                 v.replies.clear();
                                 bool all = true;
                                 for (const auto& step : v.steps) {
                                     std::vector<std::string> bodies(step.size());
                                     all = all_at_once(step.size(), [&](std::size_t i) {
                                         const Read& r = step[i];
                                         auto a = bench::post_invoke(program.port, call_text(r));
                                         const long rows = rows_of(a.body);
                                         const bool ok = ok_reply(a) && rows == r.rows;
                                         if (!ok)
                                             std::fprintf(stderr, "%s %s: %ld rows of %ld, %.200s\n", r.cmd.c_str(),
                                                          r.args.dump().c_str(), rows, r.rows, a.body.c_str());
                                         bodies[i] = std::move(a.body);
                                         return ok;
                                     }) && all;
                                     for (auto& b : bodies) v.replies.push_back(std::move(b));
                                 }
                                 return all;
                             },
                         .check =
                             [&v, &root] {
                                 // Kept on disk for the parse, out of the next run's memory.
                                 for (std::size_t i = 0; i < v.replies.size(); ++i)
                                     std::ofstream(root / ("reply-" + std::to_string(i) + "-" + v.name + ".json"),
                                                   std::ios::binary)
                                         << v.replies[i];
                                 v.replies.clear();
                                 return true;
                             }});
        sides.push_back({.name = v.name + " plain SQLite",
                         .run =
                             [&v, &plain_conns, &one] {
                                 for (const auto& step : v.steps)
                                     if (!all_at_once(step.size(), [&](std::size_t i) {
                                             const Read& r = step[i];
                                             const std::string months =
                                                 r.args.contains("periods") ? r.args["periods"].dump() : "[]";
                                             return plain_read(plain_conns[i], r, months, one) == r.rows;
                                         }))
                                         return false;
                                 return true;
                             }});
    }
    std::printf("each view's reads, a step's reads at once, %d rounds, the sides taking turns; ms min / median / max\n",
                rounds);
    const bool ran = bench::alternate(sides, rounds, verdict);
    const long peak_kb = long(bench::status_kb("VmHWM", program.pid));
    const double peak_mb = double(peak_kb - idle_kb) / 1024;

    // The page's parse of each view's replies: JSON.parse in node, the median of three.
    const char* parse_js =
        "const fs = require('fs'); let total = 0;"
        "for (const f of process.argv.slice(1)) { const text = fs.readFileSync(f, 'utf8'); const ms = [];"
        "  for (let i = 0; i < 3; i++) { const t0 = process.hrtime.bigint(); const v = JSON.parse(text);"
        "    if (!v || !v.r) process.exit(3); ms.push(Number(process.hrtime.bigint() - t0) / 1e6); }"
        "  ms.sort((a, b) => a - b); total += ms[1]; }"
        "console.log(total.toFixed(1));";
    if (ran) {
        for (auto& v : views) {
            std::vector<std::string> args = {"/usr/bin/node", "-e", parse_js};
            for (std::size_t i = 0; i < v.reads().size(); ++i)
                args.push_back((root / ("reply-" + std::to_string(i) + "-" + v.name + ".json")).string());
            int status = 0;
            const std::string out = bench::run_child_output(args, status);
            if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) || out.empty()) {
                verdict.fail("%s: node did not parse the replies (status %d)", v.name.c_str(), status);
                continue;
            }
            v.parse_ms = std::atof(out.c_str());
            for (std::size_t i = 0; i < v.reads().size(); ++i)
                fs::remove(root / ("reply-" + std::to_string(i) + "-" + v.name + ".json"));
        }
        for (std::size_t i = 0; i < views.size(); ++i) {
            const auto& door = sides[2 * i];
            const auto& plain = sides[2 * i + 1];
            long rows = 0;
            for (const Read* r : views[i].reads()) rows += r->rows;
            std::printf("  %-12s %7ld rows  door %s ms  plain %s ms  page parse %.0f ms\n", views[i].name.c_str(), rows,
                        bench::min_median_max(door.ms, "%.0f").c_str(), bench::min_median_max(plain.ms, "%.0f").c_str(),
                        views[i].parse_ms);
            const double shown_ms = bench::median(door.ms) + views[i].parse_ms;
            if (large)
                verdict.goal(shown_ms <= 5000, views[i].name + " read and parsed <= 5 s at " + std::to_string(dealers) + " dealers");
            else
                verdict.goal(shown_ms <= 1000, views[i].name + " read and parsed <= 1 s at " + std::to_string(dealers) + " dealers");
        }
        std::printf("program peak %.0f MB above its idle %.0f MB over the reads\n", peak_mb, idle_kb / 1024.0);
        verdict.goal(peak_mb <= (large ? 1024 : 256), std::string("peak <= +") + (large ? "1 GB" : "256 MB") + " at " +
                                                        std::to_string(dealers) + " dealers");
    }

    // Renames: the program's db_update of one dealer, with another dealer's rows read again
    // and again from before it until its copy is rewritten; the plain side renames the same
    // rows back, as one transaction of UPDATEs.
    const std::string first = dealer(0), renamed = dealer(0) + "改";
    auto rename_back = [&] {
        core::Tx tx(conn, "BEGIN IMMEDIATE");
        // every table that names the dealer, as the program's rename moves them: a name left
        // holding a log or plans of its own is refused by the next rename
        for (const char* sql : {"UPDATE customers SET name = ?1 WHERE name = ?2", "UPDATE sales SET customer = ?1 WHERE customer = ?2",
                                "UPDATE sales_invoice SET customer = ?1 WHERE customer = ?2",
                                "UPDATE fetch_log SET customer = ?1 WHERE customer = ?2",
                                "UPDATE sales_plan SET customer = ?1 WHERE customer = ?2",
                                "UPDATE new_product_plan SET customer = ?1 WHERE customer = ?2",
                                "UPDATE task_group_customers SET customer = ?1 WHERE customer = ?2",
                                "UPDATE customer_region_override SET customer = ?1 WHERE customer = ?2"}) {
            core::Stmt st(conn, sql);
            st.bind(1, first).bind(2, renamed).run();
        }
        tx.commit();
        return true;
    };
    rename_back();  // a run cut short may have left the dealer renamed
    // the lines of the months the dealer read: all of them move with the name
    std::int64_t first_lines = -1;
    {
        core::Stmt st(conn, "SELECT COUNT(*) FROM sales WHERE customer = ?1");
        st.bind(1, first);
        if (st.step()) first_lines = st.int64(0);
    }
    std::vector<double> read_during_ms, rewrite_s;
    std::atomic<bool> stop_reading{false};
    std::thread reader;
    std::chrono::steady_clock::time_point asked;
    std::vector<bench::Side> renames{
        {.name = "db_update through the door",
         .run =
             [&] {
                 auto a = bench::post_invoke(program.port,
                                             core::to_json_text(json{{"cmd", "db_update"},
                                                                     {"args", {{"payload", {{"id", 1}, {"data", {{"name", renamed}}}}}}}}));
                 if (!ok_reply(a)) std::fprintf(stderr, "db_update: %.300s\n", a.body.c_str());
                 return ok_reply(a);
             },
         .prepare =
             [&] {
                 stop_reading = false;
                 reader = std::thread([&] {
                     const std::string call = call_text(one_sales);
                     while (!stop_reading) {
                         bool ok = false;
                         const double ms = bench::time_ms([&] { return ok_reply(bench::post_invoke(program.port, call)); }, ok);
                         if (!ok) verdict.fail("a read beside the rename failed");
                         read_during_ms.push_back(ms);
                     }
                 });
                 asked = std::chrono::steady_clock::now();
                 return true;
             },
         .check =
             [&] {
                 // The copy's rewrite, with the reads going on beside it.
                 const bool written = wait_copy(std::chrono::minutes(60));
                 rewrite_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
                 stop_reading = true;
                 reader.join();
                 core::Stmt st(conn, "SELECT COUNT(*) FROM sales WHERE customer = ?1");
                 st.bind(1, renamed);
                 return written && st.step() && first_lines > 0 && st.int64(0) == first_lines;
             }},
        {.name = "plain UPDATE back", .run = rename_back},
    };
    std::printf("renames, %d rounds, the sides taking turns; ms min / median / max\n", rounds);
    const bool renamed_all = bench::alternate(renames, rounds, verdict, false);
    if (reader.joinable()) {
        stop_reading = true;
        reader.join();
    }
    if (renamed_all) {
        std::printf("  %-28s %s ms\n  %-28s %s ms\n", renames[0].name.c_str(),
                    bench::min_median_max(renames[0].ms, "%.0f").c_str(), renames[1].name.c_str(),
                    bench::min_median_max(renames[1].ms, "%.0f").c_str());
        std::printf("  rename asked to copy rewritten: %s s\n", bench::min_median_max(rewrite_s).c_str());
        std::printf("  one dealer's sales read %zu times meanwhile: %s ms\n", read_during_ms.size(),
                    bench::min_median_max(read_during_ms, "%.0f").c_str());
        verdict.goal(*std::max_element(renames[0].ms.begin(), renames[0].ms.end()) <= 1000,
                     "every rename answered <= 1 s at " + std::to_string(dealers) + " dealers");
        verdict.goal(*std::max_element(read_during_ms.begin(), read_during_ms.end()) <= 1000,
                     "every read beside a rename and its copy's rewrite answered <= 1 s");
    }
    bench::stop_served(program);
    return verdict.exit_code();
}
