// New-product task groups: a named set of products for one period, each with a target
// per customer (`task_groups`, `task_group_items`, `task_group_customers`).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::records {

// The group as the page and the weekly data set read it:
//   {"id", "name", "period", "updated_at",
//    "items": [{"material", "label", "customers": [{"customer", "target"}]}]}
// items by `sort` then id, customers in saved order. Nothing when the group (or the
// table) is missing or its row is not readable text. The caller holds the Db lock; a read
// that fails half-way throws DbError.
std::optional<json> load_task_group(core::Connection& conn, std::int64_t id);

json task_group_get(core::Db& db);
json task_group_get_by_id(core::Db& db, std::int64_t id);
json task_group_list(core::Db& db);
json task_group_save(core::Db& db, const json& payload);
json task_group_delete(core::Db& db, std::int64_t id);
json task_group_customers_by_material(core::Db& db, const std::string& material);

}  // namespace quorin::records
