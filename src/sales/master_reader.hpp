// Reading the sales master workbook back for the page's analysis views.
#pragma once
#include "core/json.hpp"

namespace quorin::sales {

// Page command: reads "销售数据总表.xlsx" in the data folder (first worksheet, whatever its
// name). The header row is found by its twelve texts (A-L, trimmed) wherever it stands;
// every other row becomes {"period", "region", "customer", "materialCode", "materialName",
// "productSeries" (strings), "qtyEA", "qtyGiftEA", "qtyNetWeight", "taxableRevenue",
// "tax", "netRevenue" (numbers or null)}, except rows that are empty or hold "合计",
// "小计" or "正在处理". Answers {"ok": true, "data": rows, "path": path} or
// {"ok": false, "error": text}, as JSON text written record by record.
core::JsonText sales_read_master();

}  // namespace quorin::sales
