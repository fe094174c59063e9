// A large store of dealers for the benchmarks that read the views' months, as a year of
// crawling leaves it: `dealers` dealers (经销商00000…) x `months` months up to `last_month`
// x 120 sales lines (and, when asked, 120 invoice rows) for every month a dealer read, with
// the fetch log, accounts, dictionary, region rules, plans and task groups beside them,
// written straight with SQLite into the database `quorin --serve` made in a data folder of
// the benchmark's own, and kept there for the next run of the same parameters.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/schema.hpp"
#include "core/text.hpp"
#include "core/paths.hpp"
#include "support/harness.hpp"
#include "support/served_program.hpp"

namespace quorin::bench {

inline constexpr int kStoreLines = 120;

// A month's text from its index, year * 12 + month - 1.
inline std::string month_text(int index) {
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02d", index / 12, index % 12 + 1);
    return out;
}

inline std::string store_dealer(int i) {
    char out[32];
    std::snprintf(out, sizeof out, "经销商%05d", i);
    return out;
}

// What a year of crawling leaves beside the lines, for dealer `d` and month index `m`: most
// months read (and settled a week or so after their end), some read with no lines, a few
// read again weeks later after a failed read (corrected), and in the last months a few whose
// read failed and was never corrected (no lines, the reason logged).
enum class MonthRead { Read, NoData, Corrected, Failed };
inline MonthRead month_read(int d, int m, int last_month) {
    const unsigned h = (unsigned(d) * 2654435761u) ^ (unsigned(m) * 40503u + 0x9e3779b9u);
    const unsigned r = (h ^ (h >> 13)) * 0x5bd1e995u >> 7;
    switch (r % 100) {
        case 0:
        case 1: return MonthRead::NoData;
        case 2: return last_month - m < 3 ? MonthRead::Failed : MonthRead::Corrected;
        case 3: return MonthRead::Corrected;
        default: return MonthRead::Read;
    }
}

inline constexpr int kStoreRegions = 12;
inline const char* store_region(int d) {
    static const char* const names[kStoreRegions] = {"菏泽-东区", "菏泽-西区", "济宁-北区", "济宁-南区", "临沂-城区", "临沂-郊区",
                                                      "枣庄-中区", "泰安-东区", "泰安-西区", "日照-城区", "聊城-北区", "德州-南区"};
    return names[d % kStoreRegions];
}
// A dealer the register gives no district: its region comes from a region rule.
inline bool ruled_dealer(int d) { return d % 25 == 7; }
// A material the product-series dictionary does not hold.
inline bool unlisted_material(int l) { return l % 10 == 9; }

// The portal's time, stored with its offset as the crawls store it, `days` days after the
// first day of the month after `m` (or, at most, `today`).
inline std::string stored_after(int m, int days, const std::string& today) {
    // days past the month's end, counted on a 28-day month's calendar: enough for the
    // read to count as after the end and the month as settled
    int next = m + 1, day = 1 + days;
    while (day > 28) day -= 28, ++next;
    std::string at = month_text(next) + (day < 10 ? "-0" : "-") + std::to_string(day);
    if (at > today) at = today;
    return at + " 02:1" + std::to_string(m % 10) + ":00+08:00";
}

// The store's rows as a year of crawling leaves them, in one pass of plain SQLite: the
// register (each dealer with its portal account and credential, a district, or a region
// rule), the product-series dictionary, every dealer's lines and bills of every month it
// read, the fetch log (a row per dealer, month, kind and account: read, read without lines,
// failed with its reason, corrected by a later read), plans, new-product plans, task groups
// and the year's crawl runs. The views' indexes are dropped for the load and made again at
// its end by the program's own code, which is far quicker than keeping them up row by row.
inline void build_dealer_store(core::Connection& conn, int dealers, int months, int last_month, bool invoices,
                               const std::string& today) {
    conn.exec("PRAGMA synchronous = OFF");
    for (const char* index : {"sales_identity", "sales_by_customer_region", "sales_invoice_bills", "sales_invoice_by_customer"})
        conn.exec(std::string("DROP INDEX IF EXISTS ") + index);
    const int first_month = last_month - months + 1;
    std::vector<std::string> codes, names;
    for (int l = 0; l < kStoreLines; ++l) {
        codes.push_back("M" + std::to_string(100000 + l));
        names.push_back("纯牛奶250ml*24-" + std::to_string(l));
    }
    {
        core::Tx tx(conn);
        core::Stmt reg(conn, "INSERT INTO customers (name, account, credential, district, brand, status, created_at) "
                             "VALUES (?1, ?2, ?3, ?4, 'molbrant', '正常', ?5)");
        core::Stmt rule(conn, "INSERT INTO customer_region_override (customer, region) VALUES (?1, ?2)");
        for (int d = 0; d < dealers; ++d) {
            reg.reset();
            reg.bind(1, store_dealer(d)).bind(2, "acct" + std::to_string(d));
            reg.bind(3, core::base64_encode("pw-" + std::to_string(d)));
            reg.bind(4, ruled_dealer(d) ? "" : store_region(d)).bind(5, month_text(first_month) + "-01 09:00:00").run();
            if (!ruled_dealer(d)) continue;
            rule.reset();
            rule.bind(1, store_dealer(d)).bind(2, store_region(d)).run();
        }
        core::Stmt dict(conn, "INSERT INTO product_series (material, series, l1, updated_at) VALUES (?1, ?2, ?3, ?4)");
        static const char* const series[] = {"纯牛奶", "有机奶", "酸奶", "乳饮料", "奶粉"};
        for (int l = 0; l < kStoreLines; ++l) {
            if (unlisted_material(l)) continue;
            dict.reset();
            dict.bind(1, names[l]).bind(2, series[l % 5]).bind(3, l % 3 ? "常温" : "低温").bind(4, today + " 08:00:00").run();
        }
        core::Stmt run(conn, "INSERT INTO crawl_runs (run_date, slot, triggered_by, status, started_at, finished_at, note) "
                             "VALUES (?1, ?2, 'schedule', ?3, ?4, ?5, '')");
        for (int m = std::max(first_month, last_month - 11); m <= last_month; ++m)
            for (int day = 1; day <= 28; ++day)
                for (int slot = 0; slot < 2; ++slot) {
                    char date[16];
                    std::snprintf(date, sizeof date, "%s-%02d", month_text(m).c_str(), day);
                    if (std::string(date) > today) continue;
                    run.reset();
                    run.bind(1, date).bind(2, slot).bind(3, day % 17 ? "ok" : "fail");
                    run.bind(4, std::string(date) + (slot ? " 14:00:00" : " 06:00:00"));
                    run.bind(5, std::string(date) + (slot ? " 14:40:00" : " 06:40:00")).run();
                }
        tx.commit();
    }
    core::Stmt sale(conn,
                    "INSERT INTO sales (period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, "
                    "qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, productSubcategory) "
                    "VALUES (?1, ?12, ?2, '', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, '', '')");
    core::Stmt bill(conn,
                    "INSERT INTO sales_invoice (period, billDate, region, customer, invoiceNos, materialCode, "
                    "materialName, qtyEA, totalAmount, receivable) VALUES (?1, ?2, ?10, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    core::Stmt log(conn, "INSERT INTO fetch_log (period, customer, kind, status, reason, written_at, account) "
                         "VALUES (?1, ?2, ?3, ?4, NULLIF(?5, ''), ?6, ?7)");
    core::Stmt plan(conn, "INSERT INTO sales_plan (period, customer, task, target) VALUES (?1, ?2, ?3, ?4)");
    core::Stmt fresh(conn, "INSERT INTO new_product_plan (period, product, customer, target) VALUES (?1, ?2, ?3, ?4)");
    core::Stmt group(conn, "INSERT INTO task_groups (name, period) VALUES (?1, ?2)");
    core::Stmt item(conn, "INSERT INTO task_group_items (group_id, material, label, sort) VALUES (?1, ?2, ?3, ?4)");
    core::Stmt target(conn, "INSERT INTO task_group_customers (item_id, customer, target) VALUES (?1, ?2, ?3)");
    for (int m = first_month; m <= last_month; ++m) {
        const std::string period = month_text(m);
        const bool current = m == last_month;
        core::Tx tx(conn);
        for (int d = 0; d < dealers; ++d) {
            const std::string customer = store_dealer(d);
            const std::string account = "acct" + std::to_string(d);
            const MonthRead read = month_read(d, m, last_month);
            // the latest entry of each kind: the current month read today, an ended one a
            // week or so after its end, a corrected one weeks after that
            const std::string at = current ? today + " 06:3" + std::to_string(d % 10) + ":00+08:00"
                                           : stored_after(m, read == MonthRead::Corrected ? 40 + d % 9 : 7 + d % 3, today);
            for (const char* kind : {"sale", "invoice"}) {
                log.reset();
                log.bind(1, period).bind(2, customer).bind(3, kind);
                log.bind(4, read == MonthRead::Failed ? "fail" : read == MonthRead::NoData ? "no_data" : "ok");
                log.bind(5, read == MonthRead::Failed ? (d % 2 ? "门户响应超时，未读取到数据" : "登录失败：账号或密码错误") : "");
                log.bind(6, at).bind(7, account).run();
            }
            plan.reset();
            plan.bind(1, period).bind(2, customer).bind(3, 200000.0 + 1000 * (d % 50)).bind(4, 180000.0 + 1000 * (d % 40)).run();
            if (d % 4 == 0 && last_month - m < 12)
                for (int p = 0; p < 2; ++p) {
                    fresh.reset();
                    fresh.bind(1, period).bind(2, names[p * 7]).bind(3, customer).bind(4, 5000.0 + 100 * (d % 30)).run();
                }
            if (read == MonthRead::NoData || read == MonthRead::Failed) continue;
            const std::string region = store_region(d);
            for (int l = 0; l < kStoreLines; ++l) {
                const double q = 1 + (d * 7 + l * 13 + m) % 97;
                sale.reset();
                sale.bind(1, period).bind(2, customer).bind(3, codes[l]).bind(4, names[l]).bind(5, q).bind(6, double(l % 5));
                sale.bind(7, 6.25 * q).bind(8, 113.5 * q).bind(9, 13.05 * q).bind(10, 100.45 * q);
                sale.bind(11, l % 3 ? "常温奶" : "低温奶").bind(12, region).run();
                if (!invoices) continue;
                char day[16];
                std::snprintf(day, sizeof day, "%s-%02d", period.c_str(), 1 + l % 28);
                // the current month's bills stop at today
                if (current && std::string(day) > today) continue;
                bill.reset();
                bill.bind(1, period).bind(2, day).bind(3, customer).bind(4, "FP" + std::to_string(m * 1000 + l));
                bill.bind(5, codes[l]).bind(6, names[l]).bind(7, q).bind(8, 120.0 * q).bind(9, 118.0 * q).bind(10, region).run();
            }
        }
        // a month's task group: three materials, each with every third dealer's target
        if (last_month - m < 12) {
            group.reset();
            group.bind(1, "重点任务 " + period).bind(2, period).run();
            const std::int64_t group_id = conn.last_insert_rowid();
            for (int i = 0; i < 3; ++i) {
                item.reset();
                item.bind(1, group_id).bind(2, names[i * 11]).bind(3, "任务品" + std::to_string(i + 1)).bind(4, i).run();
                const std::int64_t item_id = conn.last_insert_rowid();
                for (int d = i; d < dealers; d += 3) {
                    target.reset();
                    target.bind(1, item_id).bind(2, store_dealer(d)).bind(3, 300.0 + d % 20).run();
                }
            }
        }
        tx.commit();
    }
    core::ensure_sales_indexes(conn);
}

// The data folder `root` (APPDATA must name it) holding the store, made by the program
// `bin` and filled here unless one of the same size, months, last month and day is there
// already (its mark names them, with the layout of its rows); false when the program did
// not start on it. The workbook copy the program wrote is removed: the next start writes
// the copy of this store.
inline bool ensure_dealer_store(const char* bin, const std::filesystem::path& root, int dealers, int months,
                                int last_month, bool invoices) {
    namespace fs = std::filesystem;
    const std::string today = core::portal_today(core::clock());
    const std::string mark = "crawled-2 dealers=" + std::to_string(dealers) + " months=" + std::to_string(months) +
                             " last=" + month_text(last_month) + " invoices=" + (invoices ? "1" : "0");
    {
        std::ifstream in(root / "store-complete");
        std::string held;
        if (std::getline(in, held) && held == mark) return true;
    }
    fs::remove_all(root);
    fs::create_directories(root);
    auto made = start_served(bin, root, test::free_loopback_port());
    const bool served = made.port > 0;
    stop_served(made);
    if (!served) return false;
    const auto t0 = std::chrono::steady_clock::now();
    auto conn = core::Connection::open(core::db_path());
    build_dealer_store(conn, dealers, months, last_month, invoices, today);
    fs::remove(core::data_dir() / "销售数据总表.xlsx");
    std::ofstream(root / "store-complete") << mark << "\n";
    std::printf("store of %d dealers x %d months x %d lines, with a year of crawling's log, written in %.0f s\n", dealers,
                months, kStoreLines, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return true;
}

// The store the overlapping reads' benchmarks share, one of each size: its folder made the
// data folder (APPDATA), its months ending with last month. `store.ok` false when it could not
// be made.
struct SharedStore {
    std::filesystem::path root;
    std::string today;
    int last_month = 0;
    bool ok = false;
};
inline SharedStore use_overlap_store(const char* bin, int dealers, int months) {
    SharedStore store;
    store.root = std::filesystem::temp_directory_path() / ("quorin-overlap-bench-" + std::to_string(dealers));
    ::setenv("APPDATA", store.root.c_str(), 1);
    store.today = core::portal_today(core::clock());
    store.last_month =
        std::atoi(store.today.substr(0, 4).c_str()) * 12 + std::atoi(store.today.substr(5, 2).c_str()) - 1;
    store.ok = ensure_dealer_store(bin, store.root, dealers, months, store.last_month, false);
    return store;
}

// Waits until the workbook copy a start writes stands and serves every stored write, for at
// most `limit`: reads measured during the rewrite would measure it too. False when it did not.
inline bool wait_for_master_copy(std::chrono::minutes limit) {
    auto conn = core::Connection::open(core::db_path());
    auto behind = [&] {
        try {
            core::Stmt st(conn, "SELECT COUNT(*) FROM sales_master_copy");
            return st.step() && st.int64(0) > 0;
        } catch (const core::DbError&) {
            return false;
        }
    };
    const std::filesystem::path copy = core::data_dir() / "销售数据总表.xlsx";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until && (!std::filesystem::exists(copy) || behind()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::filesystem::exists(copy) && !behind();
}

}  // namespace quorin::bench
