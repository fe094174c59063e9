// Storage of crawled sales and invoice-reconciliation rows.
//
// Both functions take the Db connection, locked by the caller for the whole call, and
// never fail towards the caller: a unit whose statement fails is dropped and the rest
// are kept. One call runs inside one transaction with a savepoint per unit (the lines of one
// period and customer) so a large report is stored quickly; when the transaction cannot
// be used (it cannot begin or commit, or the database dropped it) the call is stored again one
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
//     itself); a name no customer carries is refused and listed once in `blocked`.
// The rows of one (period, name) become that customer's lines of the period: inside one
// savepoint the stored lines of the group go and every row goes in, two lines of one
// material included, so lines the portal no longer lists are gone. An empty crawled
// region, owner or product column takes the value of the group's stored line of the same
// material. A group that fails is rolled back whole; a group that no row names is never
// touched. Counts: `inserted` lines of a material the group did not hold, `skipped` lines
// equal to a stored one, `updated` the other lines of held materials.
// `failed` lists every group that could not be stored ({period, customer, reason}: the
// database's words, empty when it gave none): its read is not stored, and a caller must
// not take the month as read.
// Returns {"inserted", "updated", "skipped", "total", "blockedCount", "blocked", "failed"}.
json import_sales_rows(core::Connection& conn, const std::vector<json>& rows);

// Stores crawled invoice rows into `sales_invoice`, grouped by (period, customer) in order
// of first appearance. A group replaces the stored lines of its period and customer; when
// lines are stored and `overwrite` is off, the whole group is skipped. A group whose write
// fails (its delete or an insert) is rolled back, leaving the stored lines as they were,
// and is listed in `failed` as for sales. No name matching.
// Returns {"inserted", "skipped", "failed"}.
json import_invoice_rows(core::Connection& conn, const std::vector<json>& rows, bool overwrite);

}  // namespace quorin::sales
