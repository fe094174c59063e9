// The sales master workbook "销售数据总表.xlsx": the one file through which the page's
// analysis views see the crawled sales rows.
#pragma once
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/db.hpp"

namespace quorin::sales {

inline constexpr const char* kMasterFileName = "销售数据总表.xlsx";
inline constexpr const char* kMasterSheetName = "销售明细";

std::filesystem::path master_path();  // data_dir() / "销售数据总表.xlsx"

// The `sales` columns of the workbook's columns A-L, and the order of its rows (newest
// period first, then customer, then material code): the views read the store in the
// same shape and order.
inline constexpr const char* kMasterColumns =
    "period, region, customer, materialCode, materialName, productSeries, qtyEA, qtyGiftEA, qtyNetWeight, "
    "taxableRevenue, tax, netRevenue";
inline constexpr const char* kMasterOrder = "period DESC, customer, materialCode";

// Whether a cell can hold the text (valid UTF-8): the spreadsheet programs' limit of
// 32,767 UTF-16 units. A longer text leaves its cell empty.
bool fits_in_cell(std::string_view text);

// What write_sales_master answers: the workbook's path, or an error text.
struct MasterWriteResult {
    std::string path;
    std::string error;
    bool ok() const { return error.empty(); }
};

// Rewrites the workbook whole from `sales` (newest period first, then customer, then
// material code): one sheet "销售明细", a bold centred header row, columns A-F text,
// G-L numbers, M = G + H. Rows are streamed (constant memory) into a temporary file in
// the data folder that replaces the workbook only when complete, so a reader never meets
// a half-written workbook and a failure leaves the old one in place. The data folder is
// not created. `conn` is the Db connection, locked by the caller.
MasterWriteResult write_sales_master(core::Connection& conn);

// After `sales` changed outside a crawl (regions written, a customer renamed): rewrites the
// sales master workbook, through which the analysis views read the rows, so they show the
// change at once instead of after the next crawl. A failure is logged and answered as its
// Chinese text; what was stored stays. `conn` is locked.
std::optional<std::string> refresh_sales_master(core::Connection& conn);

}  // namespace quorin::sales
