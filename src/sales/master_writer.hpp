// The sales master workbook "销售数据总表.xlsx": the one file through which the page's
// analysis views see the crawled sales rows.
#pragma once
#include <optional>
#include <cstdint>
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

// The name of the workbook's n-th sheet (from 1): "销售明细", then "销售明细 (2)", ...
std::string master_sheet_name(std::size_t n);

// The number of rows a sheet takes, its header included: the spreadsheet programs' last
// row, 1,048,576, unless a test sets fewer to show the rows going on the next sheet.
void set_master_sheet_rows(std::uint32_t rows);

// What write_sales_master answers: the workbook's path, or an error text.
struct MasterWriteResult {
    std::string path;
    std::string error;
    bool ok() const { return error.empty(); }
};

// Rewrites the workbook whole from `sales` (newest period first, then customer, then
// material code): the sheet "销售明细" and, for the rows past a sheet's last row, further
// sheets "销售明细 (2)", ..., each with a bold centred header row, columns A-F text,
// G-L numbers, M = G + H. Rows are streamed (constant memory) into a temporary file in
// the data folder that replaces the workbook only when complete, so a reader never meets
// a half-written workbook and a failure leaves the old one in place. The data folder is
// not created. `conn` is used by no other thread meanwhile (the copier passes its own
// connection, inside the read transaction whose moment the copy shows).
MasterWriteResult write_sales_master(core::Connection& conn);
// The same into `target` (a workbook's path in the data folder).
MasterWriteResult write_sales_master(core::Connection& conn, const std::filesystem::path& target);

}  // namespace quorin::sales
