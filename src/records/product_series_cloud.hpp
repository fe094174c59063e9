// Downloading the product-series list that the program's server keeps for the signed-in
// user and merging it into the local dictionary.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quorin::records {

// `token`: the bearer credential of the signed-in user, nothing when nobody is signed in.
// Runs on a connection of its own to customers.db in the data folder; blocking (network).
json product_series_sync_cloud(const std::optional<std::string>& token);

}  // namespace quorin::records
