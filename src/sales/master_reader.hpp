// The sales rows as the page's analysis views read them, and the sales master workbook
// read back.
#pragma once
#include <optional>
#include <string>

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

// Reads "销售数据总表.xlsx" in the data folder back: the first worksheet (whatever its
// name) and the sheets that continue it. The header row is found by its twelve texts
// (A-L, trimmed) wherever it stands; every other row becomes a record as above, except
// rows that are empty or hold "合计", "小计" or "正在处理". Answers as above, or
// {"ok": false, "error": text} when the file is missing, not a workbook or has no sheet.
core::JsonText read_master_workbook();

}  // namespace quorin::sales
