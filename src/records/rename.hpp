// A customer's register name is what every other table refers to it by. When a register
// row's name changes, its history (sales and invoice lines, fetch log, plans, task-group
// targets, region override) follows it to the new name, so the dealer keeps one history
// and a crawl never reads its months again under the new name.
#pragma once
#include <string>
#include <vector>

#include "core/db.hpp"

namespace quorin::records {

struct Rename {
    std::string from, to;
};

// Within the caller's transaction, after the register rows are written: for each rename
// whose old name no register row keeps any more, every row that refers to the customer by
// that name takes the new one. A rename to the same or to an empty name, or whose old name
// another register row still carries, moves nothing. A table that does not exist is passed
// over. Answers whether any rows may have moved; throws core::DbError on any other failure
// (the caller's transaction then undoes the register change as well).
bool carry_renames(core::Connection& conn, const std::vector<Rename>& renames);

}  // namespace quorin::records
