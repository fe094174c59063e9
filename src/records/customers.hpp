// The customer register (`customers`): the whole list, single-row writes and the bulk
// import of rows the credentials view parsed from a table.
#pragma once
#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::records {

json db_get_all(core::Db& db);
json db_add(core::Db& db, const json& payload);
json db_update(core::Db& db, const json& payload);
json db_delete(core::Db& db, const json& payload);
json db_bulk_import(core::Db& db, const json& payload);

}  // namespace quorin::records
