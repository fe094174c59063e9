// The stored invoice lines as the page reads them.
#pragma once
#include <optional>
#include <string>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::sales {

// Page command: the sales_invoice rows of the asked months (`periods`, a list of "YYYY-MM")
// and dealer (`customer`), every row when neither is given, keyed by column name, in id order.
core::JsonText db_get_invoice_sales(core::Db& db, const std::optional<json>& periods,
                                    const std::optional<std::string>& customer);

}  // namespace quorin::sales
