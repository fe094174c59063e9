// The product-series dictionary (`product_series`): material description -> series and
// top-level category.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::records {

json product_series_get_all(core::Db& db);
json product_series_add(core::Db& db, const json& payload);
json product_series_update(core::Db& db, const json& payload);
json product_series_delete(core::Db& db, const json& payload);
json product_series_get_meta(core::Db& db);
json product_series_bulk_replace(core::Db& db, const json& payload);
json product_series_get_unmatched(core::Db& db);

// Stores a list of entries {"material", "series", "l1"} in one transaction: a new
// material is inserted, a known one takes the new series and category (an empty
// category too) and a fresh updated_at. Entries without a material or a series are
// skipped and not counted; texts are stored as given. On the first failing statement
// everything is rolled back and the error text is answered.
struct UpsertResult {
    std::int64_t count = 0;
    std::optional<std::string> error;
    bool ok() const { return !error; }
};
UpsertResult upsert_product_series(core::Connection& conn, const json& entries);

}  // namespace quorin::records
