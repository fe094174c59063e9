/*
 * Fetches the product-series list from the server and upserts it into the local database, deleting
 * nothing. Each check that fails ends the call with source "local" and the dictionary as it was;
 * only a committed upsert answers "cloud".
 */
#include "records/product_series_cloud.hpp"

#include "account/api.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "records/product_series.hpp"

namespace quorin::records {

namespace {

json local_failure(const std::string& error) { return json{{"error", error}, {"ok", false}, {"source", "local"}}; }

}  // namespace

json product_series_sync_cloud(const std::optional<std::string>& token) {
    static const char* kNoData = "云端无产品系列数据";
    if (!token) return local_failure("未登录");
    json reply = account::api_request("GET", account::server_base_url() + "/api/product-series", token);
    if (!(reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>())) {
        return local_failure(core::text_or(core::member(reply, "error"), kNoData));
    }
    json data = reply.contains("data") ? reply["data"] : json();
    json products;
    // Takes the list from data.products or, when that key is absent, from data.data.products. Any
    // other shape leaves products null, which the array test below refuses.
    if (data.is_object() && data.contains("products")) products = data["products"];
    else if (data.is_object() && data.contains("data") && data["data"].is_object() && data["data"].contains("products"))
        products = data["data"]["products"];
    if (!products.is_array() || products.empty()) return local_failure(kNoData);

    try {
        // The download holds no Db lock: it writes through a connection of its own and
        // meets the shared one only through SQLite's file locking.
        auto conn = core::Connection::open(core::db_path());
        UpsertResult r = upsert_product_series(conn, products);
        if (!r.ok()) return local_failure(*r.error);
        // total is the number of entries received and count those written: ten entries, two of
        // them without a series, give total 10 and count 8.
        return json{{"count", r.count}, {"ok", true}, {"source", "cloud"}, {"total", std::int64_t(products.size())}};
    } catch (const core::DbError& e) {
        return local_failure(core::db_failure_text(e));
    }
}

}  // namespace quorin::records
