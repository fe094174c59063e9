// Storage of crawled sales and invoice-reconciliation rows.
//
// Both functions take the Db connection, locked by the caller for the whole call, and
// never fail towards the caller: a row whose statement fails is dropped and the rest are
// kept. One call runs inside one transaction with a savepoint per unit (a sales row, an
// invoice group) so a large report is stored quickly; when the transaction cannot be used
// (it cannot begin or commit, or the database dropped it) the call is stored again one
// unit at a time, so the outcome is the same as writing every statement on its own.
#pragma once
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::sales {

// Stores crawled sales rows into `sales`. Per row (a JSON object; text keys read as their
// string or "", number keys as their JSON number or 0):
//   - a row with neither `customer` nor `materialName` is blank and only counted in total;
//   - `customer` is resolved to a registered name (an alias match wins, else the text
//     itself); a name no customer carries is refused and listed once in `blocked`;
//   - a line with the same (period, name, materialCode) already stored is overwritten when
//     `overwrite` is set -- an empty crawled region, owner or product column keeps the
//     stored value -- and otherwise left alone (skipped); anything else is inserted.
// Returns {"inserted", "updated", "skipped", "total", "blockedCount", "blocked"}.
json import_sales_rows(core::Connection& conn, const std::vector<json>& rows, bool overwrite);

// Stores crawled invoice rows into `sales_invoice`, grouped by (period, customer) in order
// of first appearance. A group replaces the stored lines of its period and customer; when
// lines are stored and `overwrite` is off, the whole group is skipped. A group whose insert
// fails is rolled back, leaving the stored lines as they were. No name matching.
// Returns {"inserted", "skipped"}.
json import_invoice_rows(core::Connection& conn, const std::vector<json>& rows, bool overwrite);

// Indexes that make the per-row identity lookups cheap on a large table. Created when
// missing; failures (a missing table) are ignored.
void ensure_sales_indexes(core::Connection& conn);

}  // namespace quorin::sales
