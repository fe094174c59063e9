#include "lan_sync/sync_data.hpp"

#include <memory>
#include <vector>

#include "core/paths.hpp"
#include "core/text.hpp"

namespace quorin::lan_sync {

Result<std::shared_ptr<core::Connection>> open_sync_db() {
    try {
        return std::make_shared<core::Connection>(core::Connection::open(core::db_path()));
    } catch (const core::DbError& e) {
        return std::string(e.what());
    }
}

namespace {

// A column's text; NULL, other value classes and invalid UTF-8 give `fallback`.
std::string column_text(const core::Stmt& st, int i, const std::string& fallback = "") {
    auto v = st.opt_text(i);
    if (!v || !core::is_valid_utf8(*v)) return fallback;
    return *v;
}

std::string item_text(const json& item, const char* key) {
    if (!item.is_object()) return "";
    auto it = item.find(key);
    return it != item.end() && it->is_string() ? it->get<std::string>() : "";
}

bool item_has(const json& item, const char* key) { return item.is_object() && item.contains(key); }

}  // namespace

Result<json> export_sync_data() {
    auto opened = open_sync_db();
    if (auto* err = std::get_if<std::string>(&opened)) return *err;
    core::Connection& conn = *std::get<0>(opened);
    try {
        json credentials = json::array();
        core::Stmt c(conn,
                     "SELECT name, alias, district, account, credential, brand, updated_at FROM customers "
                     "WHERE account IS NOT NULL AND account != '' AND credential IS NOT NULL AND credential != '' "
                     "ORDER BY id");
        while (c.step()) {
            credentials.push_back({{"name", column_text(c, 0)},
                                   {"alias", column_text(c, 1)},
                                   {"district", column_text(c, 2)},
                                   {"account", column_text(c, 3)},
                                   {"credential", column_text(c, 4)},
                                   {"brand", column_text(c, 5, "molbrant")},
                                   {"updatedAt", column_text(c, 6)}});
        }
        json series = json::array();
        core::Stmt s(conn, "SELECT material, series, l1 FROM product_series ORDER BY id");
        while (s.step())
            series.push_back({{"material", column_text(s, 0)}, {"series", column_text(s, 1)}, {"l1", column_text(s, 2)}});
        return json{{"credentials", std::move(credentials)}, {"productSeries", std::move(series)}};
    } catch (const core::DbError& e) {
        return std::string(e.what());
    }
}

std::optional<std::int64_t> customer_id_by_account(core::Connection& conn, const std::string& account) {
    try {
        core::Stmt st(conn, "SELECT id FROM customers WHERE account = ?1 LIMIT 1");
        st.bind(1, account);
        if (!st.step()) return std::nullopt;
        return st.opt_int64(0);
    } catch (const core::DbError&) {
        return std::nullopt;
    }
}

std::string stored_credential(const std::string& received) {
    std::string plain = received;
    if (auto decoded = core::base64_decode(received); decoded && core::is_valid_utf8(*decoded.bytes))
        plain = *decoded.bytes;
    return plain.empty() ? std::string() : core::base64_encode(plain);
}

namespace {

void update_customer(core::Connection& conn, std::int64_t id, const json& item) {
    std::vector<std::pair<const char*, std::string>> sets;
    std::string name = item_text(item, "name");
    if (!name.empty()) sets.emplace_back("name", name);
    if (item_has(item, "alias")) sets.emplace_back("alias", item_text(item, "alias"));
    if (item_has(item, "district")) sets.emplace_back("district", item_text(item, "district"));
    std::string credential = stored_credential(item_text(item, "credential"));
    if (!credential.empty()) sets.emplace_back("credential", credential);
    for (const char* key : {"brand", "status"})
        if (std::string v = item_text(item, key); !v.empty()) sets.emplace_back(key, v);

    std::string sql = "UPDATE customers SET ";
    for (const auto& [column, value] : sets) sql += std::string(column) + " = ?, ";
    sql += "updated_at = datetime('now', 'localtime') WHERE id = ?";
    core::Stmt st(conn, sql);
    int i = 1;
    for (const auto& [column, value] : sets) st.bind(i++, value);
    st.bind(i, id);
    st.run();
}

void insert_customer(core::Connection& conn, const json& item) {
    std::string brand = item_text(item, "brand");
    std::string status = item_text(item, "status");
    double balance = 0;
    if (item.is_object())
        if (auto it = item.find("balance"); it != item.end() && it->is_number()) balance = it->get<double>();
    core::Stmt st(conn,
                  "INSERT INTO customers (name, alias, district, account, credential, brand, status, balance, "
                  "contact_name, contact_info) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
    st.bind(1, item_text(item, "name"))
        .bind(2, item_text(item, "alias"))
        .bind(3, item_text(item, "district"))
        .bind(4, item_text(item, "account"))
        .bind(5, stored_credential(item_text(item, "credential")))
        .bind(6, brand.empty() ? std::string("molbrant") : brand)
        .bind(7, status.empty() ? std::string("正常") : status)
        .bind(8, balance)
        .bind(9, "")
        .bind(10, "");
    st.run();
}

}  // namespace

Result<ImportCounts> import_sync_credentials(std::string_view body) {
    json parsed = core::parse_json_bounded(body).value_or(json::object());
    json items = parsed.is_object() && parsed.contains("credentials") && parsed["credentials"].is_array()
                     ? parsed["credentials"]
                     : json::array();
    ImportCounts counts;
    counts.received = static_cast<std::int64_t>(items.size());

    auto opened = open_sync_db();
    if (auto* err = std::get_if<std::string>(&opened)) return *err;
    core::Connection& conn = *std::get<0>(opened);
    try {
        // The write lock is taken up front, so a lookup never sees another writer's rows
        // change before this request's own writes land.
        core::Tx tx(conn, "BEGIN IMMEDIATE");
        for (const json& item : items) {
            std::string account = item_text(item, "account");
            if (account.empty() && item_text(item, "name").empty()) continue;
            // An item without an account is always a new customer: matching it by the empty
            // account would overwrite whichever customer happens to have none.
            std::optional<std::int64_t> id;
            if (!account.empty()) id = customer_id_by_account(conn, account);
            if (id) {
                update_customer(conn, *id, item);
                ++counts.updated;
            } else {
                insert_customer(conn, item);
                ++counts.added;
            }
        }
        tx.commit();
    } catch (const core::DbError& e) {
        return std::string(e.what());
    }
    return counts;
}

}  // namespace quorin::lan_sync
