// A large store of dealers for the benchmarks that read the views' months: `dealers` dealers
// (经销商00000…) x `months` months up to `last_month` x 120 sales lines (and, when asked, 120
// invoice rows), written straight with SQLite into the database `quorin --serve` made in a
// data folder of the benchmark's own, and kept there for the next run of that size.
#pragma once
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/db.hpp"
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

// The store's rows, a month per transaction, with the register of its dealers.
inline void build_dealer_store(core::Connection& conn, int dealers, int months, int last_month, bool invoices) {
    conn.exec("PRAGMA synchronous = OFF");
    {
        core::Tx tx(conn);
        core::Stmt reg(conn, "INSERT INTO customers (name, account, district, brand) VALUES (?1, ?2, '华东', 'molbrant')");
        for (int d = 0; d < dealers; ++d) {
            reg.reset();
            reg.bind(1, store_dealer(d)).bind(2, "acct" + std::to_string(d)).run();
        }
        tx.commit();
    }
    core::Stmt sale(conn,
                    "INSERT INTO sales (period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, "
                    "qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, productSubcategory) "
                    "VALUES (?1, '菏泽-东区', ?2, '', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, '', '')");
    core::Stmt bill(conn,
                    "INSERT INTO sales_invoice (period, billDate, region, customer, invoiceNos, materialCode, "
                    "materialName, qtyEA, totalAmount, receivable) VALUES (?1, ?2, '菏泽-东区', ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    std::vector<std::string> codes, names;
    for (int l = 0; l < kStoreLines; ++l) {
        codes.push_back("M" + std::to_string(100000 + l));
        names.push_back("纯牛奶250ml*24-" + std::to_string(l));
    }
    for (int m = last_month - months + 1; m <= last_month; ++m) {
        const std::string period = month_text(m);
        core::Tx tx(conn);
        for (int d = 0; d < dealers; ++d) {
            const std::string customer = store_dealer(d);
            for (int l = 0; l < kStoreLines; ++l) {
                const double q = 1 + (d * 7 + l * 13 + m) % 97;
                sale.reset();
                sale.bind(1, period).bind(2, customer).bind(3, codes[l]).bind(4, names[l]).bind(5, q).bind(6, double(l % 5));
                sale.bind(7, 6.25 * q).bind(8, 113.5 * q).bind(9, 13.05 * q).bind(10, 100.45 * q);
                sale.bind(11, l % 3 ? "常温奶" : "低温奶").run();
                if (!invoices) continue;
                char day[16];
                std::snprintf(day, sizeof day, "%s-%02d", period.c_str(), 1 + l % 28);
                bill.reset();
                bill.bind(1, period).bind(2, day).bind(3, customer).bind(4, "FP" + std::to_string(m * 1000 + l));
                bill.bind(5, codes[l]).bind(6, names[l]).bind(7, q).bind(8, 120.0 * q).bind(9, 118.0 * q).run();
            }
        }
        tx.commit();
    }
}

// The data folder `root` (APPDATA must name it) holding the store, made by the program
// `bin` and filled here unless a finished one is there already; false when the program did
// not start on it. The workbook copy the program wrote is removed: the next start writes
// the copy of this store.
inline bool ensure_dealer_store(const char* bin, const std::filesystem::path& root, int dealers, int months,
                                int last_month, bool invoices) {
    namespace fs = std::filesystem;
    if (fs::exists(root / "store-complete")) return true;
    fs::remove_all(root);
    fs::create_directories(root);
    auto made = start_served(bin, root, test::free_loopback_port());
    const bool served = made.port > 0;
    stop_served(made);
    if (!served) return false;
    const auto t0 = std::chrono::steady_clock::now();
    auto conn = core::Connection::open(core::db_path());
    build_dealer_store(conn, dealers, months, last_month, invoices);
    fs::remove(core::data_dir() / "销售数据总表.xlsx");
    std::ofstream(root / "store-complete") << "done\n";
    std::printf("store of %d dealers x %d months x %d lines written in %.0f s\n", dealers, months, kStoreLines,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return true;
}

}  // namespace quorin::bench
