// Manual region overrides per customer and the fill of empty sales regions.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace quorin::records {

json region_get_all(core::Db& db);
core::Outcome region_save(core::Db& db, const json& list);

// Fills every empty `sales.region` (NULL or '') from the customer's trimmed, non-empty
// `district` and returns the number of rows filled. Runs on a connection the caller has
// locked. It never throws: a failing step is skipped. When `error` is given, the first
// database error met (other than a missing table) is stored there.
std::int64_t backfill_sales_regions(core::Connection& conn, std::string* error = nullptr);

// The customer's district when the register has one that is not blank after trimming
// (trimmed), else nothing. Throws core::DbError on a database failure.
std::optional<std::string> usable_district(core::Connection& conn, const std::string& customer);

}  // namespace quorin::records
