/*
 * Recognises a missing table by the start of SQLite's error text.
 */
#include "records/fields.hpp"

namespace quorin::records {

bool is_missing_table(const core::DbError& e) { return std::string_view(e.what()).starts_with("no such table"); }

}  // namespace quorin::records
