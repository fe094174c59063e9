// The data-health check of sales regions and of register rows that share a name or an
// account, and the one-click fix of the regions.
#pragma once
#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace quorin::records {

json health_check(core::Db& db);
core::Outcome health_fix(core::Db& db);

}  // namespace quorin::records
