// A `sales` table for the benchmarks: `rows` rows over 300 customers, 24 periods and 400
// materials, a seventh of them without a region; built once per folder and row count.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/db.hpp"
#include "core/schema.hpp"

namespace quorin::bench {

inline std::filesystem::path build_sales_database(const std::filesystem::path& folder, int rows) {
    std::filesystem::path file = folder / ("sales-" + std::to_string(rows) + ".db");
    // The name carries only the row count, so a file made earlier is returned as it stands: after
    // changing the values below, delete it to have them written.
    if (std::filesystem::exists(file)) return file;
    auto conn = core::Connection::open(file);
    core::ensure_core_tables(conn);
    // One transaction for the whole load; otherwise SQLite would commit each insert separately,
    // far slower.
    core::Tx tx(conn);
    core::Stmt ins(conn,
                   "INSERT INTO sales (period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, "
                   "qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, productSubcategory) "
                   "VALUES (?1,?2,?3,'',?4,?5,?6,?7,?8,?9,?10,?11,?12,'','')");
    for (int i = 0; i < rows; ++i) {
        char period[16];
        // Row 13 gives 2025-02: 13 / 12 adds one year, 13 % 12 one month.
        std::snprintf(period, sizeof period, "%04d-%02d", 2024 + (i % 24) / 12, 1 + i % 12);
        // SQLite refuses new bindings on a statement that has run until it is reset.
        ins.reset();
        ins.bind(1, period).bind(2, i % 7 ? "菏泽-东区" : "");
        // As 12 divides 300, a customer keeps one calendar month: customer 5 has rows 5 (2024-06)
        // and 305 (2025-06). Period, customer and material repeat together after 1200 rows.
        ins.bind(3, "经销商" + std::to_string(i % 300)).bind(4, "M" + std::to_string(i % 400));
        ins.bind(5, "纯牛奶250ml*24-" + std::to_string(i % 400)).bind(6, double(i % 97)).bind(7, double(i % 5));
        ins.bind(8, 6.25 * (i % 11)).bind(9, 113.5 + i).bind(10, 13.05).bind(11, 100.45 + i);
        ins.bind(12, i % 3 ? "常温奶" : "");
        ins.run();
    }
    tx.commit();
    return file;
}

}  // namespace quorin::bench
