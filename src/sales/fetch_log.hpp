// The fetch log (the outcome of the latest attempt per period, customer and kind of
// report) and the page's reads of stored rows.
#pragma once
#include <string>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::sales {

// Replaces the entry of (period, customer, kind) with a new one in one step (the old entry
// stays when the new one cannot be written), so a repeated recording comes last in id
// order. The stored status is `status` when not empty, else "ok" when `has_data` and
// "no_data" when not. `reason` says why a "fail" entry failed (stored in the `reason`
// column, empty otherwise). `written_at` is the local time of the entry ("YYYY-MM-DD
// HH:MM:SS", stored in `written_at`; empty: now by the program's clock): a crawl judges by
// it whether an account read a period after the period ended. A log table that lacks the
// newer columns (they could not be added) gets the entry without them. Does nothing when
// `period` or `customer` is empty. Answers the database's error text when the entry could
// not be written, empty when it was. `conn` is the Db connection, locked by the caller.
std::string record_fetch_log(core::Connection& conn, const std::string& period, const std::string& customer,
                             const std::string& kind, bool has_data, const std::string& status,
                             const std::string& reason = "", const std::string& written_at = "");

// Page commands: every fetch_log / sales_invoice row, keyed by column name, in id order.
json db_get_fetch_log(core::Db& db);
json db_get_invoice_sales(core::Db& db);

}  // namespace quorin::sales
