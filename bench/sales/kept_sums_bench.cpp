// What keeping the month views' sums costs: a month of every dealer stored again through
// import_sales_rows (every group replaced, as a crawl of the current month with changed
// figures does) on a store that keeps the sums and on a copy that does not, taking turns;
// the whole build of the sums for the store; and the room the kept sums take in the file.
// Run:
//   build/bench/sales/bench_sales_kept_sums [DEALERS [MONTHS [ROUNDS]]]   (1500 12 3)
// The store (DEALERS x MONTHS x 120 lines, a dictionary of 8 series x 3 categories over its
// 120 materials) is written in a folder of its own under the system's temporary folder and
// removed at the end.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/schema.hpp"
#include "sales/kept_sums.hpp"
#include "sales/row_store.hpp"
#include "sales/view_sums.hpp"
#include "support/child_run.hpp"
#include "support/dealer_store.hpp"
#include "support/verdict.hpp"

using namespace quorin;

namespace {

// The steady clock isn't moved by changes to the system time, so a clock correction during a run
// can't distort a duration.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads the first column of the first row. A query without rows gives 0 too, so a caller can't
// tell that from a stored zero.
std::int64_t integer(core::Connection& conn, const std::string& sql) {
    core::Stmt st(conn, sql);
    return st.step() ? st.int64(0) : 0;
}

// A month of every dealer as a crawl brings it, its figures changed by `round`.
std::vector<json> month_rows(int dealers, const std::string& period, int round) {
    std::vector<json> rows;
    // The cast comes before the multiplication, so the product is worked out in size_t rather than
    // int.
    rows.reserve(std::size_t(dealers) * bench::kStoreLines);
    for (int d = 0; d < dealers; ++d)
        for (int l = 0; l < bench::kStoreLines; ++l) {
            const double q = 1 + (d * 7 + l * 13 + round * 5) % 97;
            rows.push_back({{"period", period},
                            {"customer", bench::store_dealer(d)},
                            {"materialCode", "M" + std::to_string(100000 + l)},
                            {"materialName", "纯牛奶250ml*24-" + std::to_string(l)},
                            {"region", "菏泽-东区"},
                            {"productSeries", l % 3 ? "常温奶" : "低温奶"},
                            {"qtyEA", q},
                            {"qtyGiftEA", l % 5},
                            {"qtyNetWeight", 6.25 * q},
                            {"taxableRevenue", 113.5 * q},
                            {"tax", 13.05 * q},
                            {"netRevenue", 100.45 * q}});
        }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that isn't a number, so such an argument ends in the usage message
    // below.
    const int dealers = argc > 1 ? std::atoi(argv[1]) : 1500;
    const int months = argc > 2 ? std::atoi(argv[2]) : 12;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (dealers < 1 || months < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [DEALERS [MONTHS [ROUNDS]]]\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    // The process id keeps two runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("quorin-kept-sums-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path kept_file = dir / "kept.db", plain_file = dir / "plain.db";
    // Months are counted as year * 12 + month - 1, so this is 24317, June 2026. Being fixed, it
    // gives the same periods whatever day the run is made.
    const int last_month = 2026 * 12 + 5;
    {
        auto conn = core::Connection::open(plain_file);
        conn.exec("PRAGMA journal_mode = WAL");
        core::ensure_core_tables(conn);
        core::ensure_program_tables(conn);
        core::Tx tx(conn);
        core::Stmt entry(conn, "INSERT INTO product_series (material, series, l1) VALUES (?1, ?2, ?3)");
        for (int l = 0; l < bench::kStoreLines; ++l) {
            // SQLite takes new bindings only after a reset once a statement has been stepped; on
            // the first pass the reset does nothing.
            entry.reset();
            entry.bind(1, "纯牛奶250ml*24-" + std::to_string(l)).bind(2, "系列" + std::to_string(l % 8));
            entry.bind(3, "品类" + std::to_string(l % 3)).run();
        }
        // Has to end before VACUUM INTO below, which SQLite refuses inside a transaction.
        tx.commit();
        const auto t0 = std::chrono::steady_clock::now();
        bench::build_dealer_store(conn, dealers, months, last_month, false, core::portal_today(core::clock()));
        // Holds for this connection only; the two opened on the files below don't inherit it.
        conn.exec("PRAGMA synchronous = NORMAL");
        std::printf("store of %d dealers x %d months x %d lines written in %.0f s\n", dealers, months, bench::kStoreLines,
                    seconds_since(t0));
        // The copy is written without free pages, so the growth measured later isn't hidden by the
        // sums filling gaps left in the file.
        conn.exec("VACUUM INTO '" + kept_file.string() + "'");
    }
    auto kept = core::Connection::open(kept_file);
    // WAL mode is stored in the file: the plain store kept it from its creation, and setting it
    // here makes both sides commit in the same way.
    kept.exec("PRAGMA journal_mode = WAL");
    auto plain = core::Connection::open(plain_file);
    {
        // The page count is taken before the build, as the base for the growth worked out below.
        const std::int64_t pages = integer(kept, "PRAGMA page_count"), page_size = integer(kept, "PRAGMA page_size");
        const auto t0 = std::chrono::steady_clock::now();
        const double cpu0 = bench::process_cpu_seconds();
        // With any outcome but Built the time taken wouldn't be that of a whole build, so the run
        // stops.
        if (sales::prepare_kept_sums(kept) != sales::KeptSumsOutcome::Built) {
            std::fprintf(stderr, "the kept sums were not built\n");
            return 1;
        }
        std::printf("whole build of the kept sums: %.2f s (%.2f s CPU) for %lld lines\n", seconds_since(t0),
                    bench::process_cpu_seconds() - cpu0, static_cast<long long>(integer(kept, "SELECT count(*) FROM sales")));
        // Moves the build's pages into the database file and empties the log, so the timed rounds
        // don't start with the build's log still to be worked off.
        kept.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // Growth in pages: 2,560 more pages of 4,096 bytes would print as 10.5 MB, a MB being
        // 1,000,000 bytes here.
        const std::int64_t grown = integer(kept, "PRAGMA page_count") - pages;
        std::printf("kept sums: %lld rows, the file grew by %.1f MB (%lld pages of %lld bytes) for a store of "
                    "%lld lines\n",
                    static_cast<long long>(integer(kept, "SELECT count(*) FROM sales_sums")), double(grown * page_size) / 1e6,
                    static_cast<long long>(grown), static_cast<long long>(page_size),
                    static_cast<long long>(integer(kept, "SELECT count(*) FROM sales")));
    }

    // dbstat exists only in an SQLite built with it. Without it the query throws, and just this
    // breakdown is lost.
    try {
        // Tables and indexes have names of their own in dbstat, so each gets its own line; the %
        // takes in whatever else begins with sales_sums.
        core::Stmt parts(kept, "SELECT name, sum(pgsize) FROM dbstat WHERE name LIKE 'sales_sums%' OR name LIKE 'sales' "
                               "OR name LIKE 'sales_identity' OR name LIKE 'sales_by_customer_region' GROUP BY name ORDER BY name");
        while (parts.step()) std::printf("  %-26s %8.1f MB\n", parts.text(0).c_str(), double(parts.int64(1)) / 1e6);
    } catch (const core::DbError& e) {
        std::printf("  (no page counts by table: %s)\n", e.what());
    }

    std::vector<double> with_ms, without_ms, with_cpu, without_cpu;
    const std::string period = bench::month_text(last_month);
    for (int r = 0; r < rounds; ++r) {
        // Built once a round and outside the timing, so both sides store identical rows.
        const std::vector<json> rows = month_rows(dealers, period, r + 1);
        for (int side = 0; side < 2; ++side) {
            // Round 0 starts with the kept side, round 1 with the plain one, so neither always
            // gains from running second.
            const bool keeping = (r + side) % 2 == 0;  // taking turns which goes first
            core::Connection& conn = keeping ? kept : plain;
            const auto t0 = std::chrono::steady_clock::now();
            const double cpu0 = bench::process_cpu_seconds();
            const json result = sales::import_sales_rows(conn, rows);
            const double ms = seconds_since(t0) * 1000, cpu = (bench::process_cpu_seconds() - cpu0) * 1000;
            // The month is already in the store, so a run that updated nothing didn't do the
            // replacing that is being timed.
            if (!result["failed"].empty() || result["updated"].get<std::int64_t>() == 0) {
                std::fprintf(stderr, "the month was not stored again: %s\n", result.dump().substr(0, 300).c_str());
                return 1;
            }
            (keeping ? with_ms : without_ms).push_back(ms);
            (keeping ? with_cpu : without_cpu).push_back(cpu);
        }
    }
    std::printf("a month of %d dealers stored again (%d rows), min / median / max of %d rounds:\n", dealers,
                dealers * bench::kStoreLines, rounds);
    std::printf("  keeping the sums:     %s ms (CPU %s ms)\n", bench::min_median_max(with_ms).c_str(),
                bench::min_median_max(with_cpu).c_str());
    std::printf("  without kept sums:    %s ms (CPU %s ms)\n", bench::min_median_max(without_ms).c_str(),
                bench::min_median_max(without_cpu).c_str());
    // A difference of medians, not the median of each round's difference: 1,200 ms against 1,000
    // ms prints 200 ms and 20%.
    std::printf("  extra for the sums:   %.0f ms of the median (%.0f%%), CPU %.0f ms\n",
                bench::median(with_ms) - bench::median(without_ms),
                100 * (bench::median(with_ms) / bench::median(without_ms) - 1),
                bench::median(with_cpu) - bench::median(without_cpu));

    // A month view's question (three months by series and region) answered from the lines
    // and from the kept sums, taking turns. The sums from the lines come with the view's
    // bills, reads and materials as well, which the kept sums' answer leaves out.
    plain = core::Connection::open_memory();
    // The connection moves into db, so kept must not be used after this; both sides below read the
    // same file through db.
    core::Db db(std::move(kept));
    // Subtracting from the month count also works across a year's end.
    const json periods = {bench::month_text(last_month), bench::month_text(last_month - 1), bench::month_text(last_month - 2)};
    const json by = {"series", "region"};
    std::vector<double> lines_ms, sums_ms;
    std::size_t lines_rows = 0, sums_rows = 0;
    for (int r = 0; r < rounds; ++r)
        for (int side = 0; side < 2; ++side) {
            const bool from_sums = (r + side) % 2 == 0;
            const auto t0 = std::chrono::steady_clock::now();
            // Parsing is inside the timed part on both sides, so a longer reply costs its side
            // more.
            const json reply = json::parse(from_sums ? sales::kept_view_sums(db, periods, std::nullopt, by).text
                                                     : sales::sales_view_sums(db, periods, std::nullopt, by, std::nullopt,
                                                                              std::nullopt, std::nullopt)
                                                           .text);
            const double ms = seconds_since(t0) * 1000;
            if (reply["ok"] != true) {
                std::fprintf(stderr, "the view's sums were not read: %s\n", reply.dump().substr(0, 300).c_str());
                return 1;
            }
            (from_sums ? sums_ms : lines_ms).push_back(ms);
            (from_sums ? sums_rows : lines_rows) = reply["data"].size();
        }
    std::printf("three months by series and region (%zu rows from the lines, %zu from the kept sums), ms:\n", lines_rows,
                sums_rows);
    std::printf("  summed from the lines:  %s\n", bench::min_median_max(lines_ms).c_str());
    std::printf("  read from kept sums:    %s\n", bench::min_median_max(sums_ms).c_str());
    // The buffer is static because the pointer is printed after the lambda has returned. If the
    // file can't be opened, the question mark stays.
    std::printf("load: %s", [] {
        static char line[128] = "?\n";
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (!std::fgets(line, sizeof line, f)) line[0] = 0;
            std::fclose(f);
        }
        return line;
    }());
    // db still has its file open here; Linux lets an open file be unlinked and frees its space
    // once it is closed.
    fs::remove_all(dir);
    return 0;
}
