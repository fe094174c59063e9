// Dealer plans (`sales_plan`) and new-product plans (`new_product_plan`) per period.
#pragma once
#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::records {

json plan_get_all(core::Db& db);
json plan_save(core::Db& db, const json& payload);

}  // namespace quorin::records
