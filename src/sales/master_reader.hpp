// The sales rows as the page's analysis views read them, and the sales master workbook
// read back.
#pragma once
#include <sqlite3.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::sales {

// Page command: the `sales` rows of the asked months (`periods`, a list of "YYYY-MM") and
// dealer (`customer`, a register name), every row when neither is given, in the shape and
// order of the sales master workbook's rows: {"period", "region", "customer",
// "materialCode", "materialName", "productSeries" (strings, trimmed), "qtyEA",
// "qtyGiftEA", "qtyNetWeight", "taxableRevenue", "tax", "netRevenue" (numbers, NULL as 0)},
// newest period first, then customer, then material code, rows holding "合计", "小计" or
// "正在处理" left out. Answers {"ok": true, "data": rows, "path": the workbook's path} or
// {"ok": false, "error": text}, as JSON text written record by record. The views read the
// store, never the workbook: a copy that fell behind or was lost changes nothing they show.
core::JsonText sales_read_master(core::Db& db, const std::optional<json>& periods,
                                 const std::optional<std::string>& customer);

// One stored sales line as the views read it, from a statement's row of the columns of
// kMasterColumns: its six texts (period, region, customer, material code and name, product
// series; text only, anything else empty, invalid UTF-8 mended, a text longer than a cell
// holds left out, surrounding white space trimmed) and its six numbers (qtyEA, qtyGiftEA,
// qtyNetWeight, taxableRevenue, tax, netRevenue; reals and integers as they are, anything
// else 0). The whole lines and the sums read a line through this one reading.
struct StoreLine {
    static constexpr std::size_t kTexts = 6, kNumbers = 6;
    std::array<std::string_view, kTexts> texts;  // into the statement's row or `mended`
    std::array<double, kNumbers> numbers{};
    // Reads the row; false when the workbook's round trip leaves it out: a summary line
    // (a text holding "合计", "小计" or "正在处理"), or one with no text and no finite number.
    bool read(sqlite3_stmt* st);

private:
    std::array<std::string, kTexts> mended_;
};

// Beside the rows a view asks for: every dealer the store holds lines of (byte order, each
// once) and every month it holds (newest first), whatever was asked, so a view lists its
// dealers and months and picks its default month before it asks for a month's rows. Each
// step is one seek in an index, however many lines a month or a dealer holds. Throws DbError.
struct StoreLists {
    json dealers = json::array(), months = json::array();
};
StoreLists read_store_lists(core::Connection& conn);

// Reads "销售数据总表.xlsx" in the data folder back: the first worksheet (whatever its
// name) and the sheets that continue it. The header row is found by its twelve texts
// (A-L, trimmed) wherever it stands; every other row becomes a record as above, except
// rows that are empty or hold "合计", "小计" or "正在处理". Answers as above, or
// {"ok": false, "error": text} when the file is missing, not a workbook or has no sheet.
core::JsonText read_master_workbook();

}  // namespace quorin::sales
