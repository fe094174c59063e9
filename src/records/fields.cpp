#include "records/fields.hpp"

namespace quorin::records {

bool is_missing_table(const core::DbError& e) { return std::string_view(e.what()).rfind("no such table", 0) == 0; }

}  // namespace quorin::records
