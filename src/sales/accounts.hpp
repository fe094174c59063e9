// The portal accounts a crawl works through.
#pragma once
#include <vector>

#include "core/db.hpp"
#include "core/json.hpp"

namespace quorin::sales {

// One CrawlAccount per customer holding both a portal account and a stored credential, in
// the order of a plain scan of `customers`: {"account", "credential" (the plain password),
// "name", "brand"}, all strings, and "id", the register row's id. A stored credential that is not strict padded base64
// gives an empty password; decoded bytes that are not UTF-8 are read with U+FFFD.
// `conn` is the Db connection, locked by the caller for the whole call. A database made
// without the table gives an empty list; any other failure throws DbError, never a
// shorter list.
std::vector<json> load_crawl_accounts(core::Connection& conn);

}  // namespace quorin::sales
