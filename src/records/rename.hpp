// A customer's register name is what every other table refers to it by. When a register
// row's name changes, its history (sales and invoice lines, fetch log, plans, task-group
// targets, region override) follows it to the new name, so the dealer keeps one history
// and a crawl never reads its months again under the new name.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/db.hpp"

namespace quorin::records {

struct Rename {
    std::int64_t id = 0;  // the register row renamed
    std::string from, to;
};

// Within the caller's transaction, after the register rows are written: the renames of one
// save are carried together, as one permutation -- every row that refers to a renamed
// customer by its old name takes the new one in a single statement per table, so two
// dealers that swap names (or a chain of renames) each keep their own history. A rename
// whose old name another register row, one not renamed in this save, still carries moves
// nothing; so does a rename to the same or to an empty name. A table that does not exist
// is passed over. Answers whether any rows may have moved; throws core::DbError on any
// other failure (the caller's transaction then undoes the register change as well).
bool carry_renames(core::Connection& conn, const std::vector<Rename>& renames);

}  // namespace quorin::records
