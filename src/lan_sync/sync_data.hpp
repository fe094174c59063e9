// What the phone app reads and sends: every customer with a portal account and a stored
// credential plus the product series, and credentials to add or update. Each call works
// on a connection of its own (never the shared handle), so the page keeps answering.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::lan_sync {

// The value, or the database's own error text.
template <typename T>
using Result = std::variant<T, std::string>;

// customers.db in the data folder, opened for one call (busy timeout 5 s); the folder is
// not created.
Result<std::shared_ptr<core::Connection>> open_sync_db();

// {"credentials": [...], "productSeries": [...]}
Result<json> export_sync_data();

struct ImportCounts {
    std::int64_t received = 0;  // items in the body, skipped ones included
    std::int64_t added = 0;
    std::int64_t updated = 0;
};

// Adds or updates customers from the body's "credentials" items, all in one write
// transaction: a failing item leaves nothing of the request behind.
Result<ImportCounts> import_sync_credentials(std::string_view body);

// The id of a customer whose account is `account`; none when there is none or the
// lookup fails.
std::optional<std::int64_t> customer_id_by_account(core::Connection& conn, const std::string& account);

// The stored form of a received credential: the phone may send back the base64 it was
// given or a password typed in plain text. Base64 whose bytes are UTF-8 is taken as the
// encoded password; anything else is the password itself. Empty stays empty.
std::string stored_credential(const std::string& received);

}  // namespace quorin::lan_sync
