// The data-health check of sales regions and its one-click fix.
#pragma once
#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::records {

json health_check(core::Db& db);
json health_fix(core::Db& db);

}  // namespace quorin::records
