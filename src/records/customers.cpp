#include "records/customers.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "core/rows.hpp"
#include "core/schema.hpp"
#include "records/fields.hpp"
#include "records/regions.hpp"
#include "records/rename.hpp"

namespace quorin::records {

using core::DbError;
using core::Stmt;

namespace {

// The fourteen writable customer fields; column names in SQL come only from here.
constexpr std::array<std::string_view, 14> kFields = {"name",       "alias",       "district",     "owner",
                                                      "orders",     "kg",          "amt",          "status",
                                                      "account",    "credential",  "contact_name", "contact_info",
                                                      "balance",    "brand"};

constexpr const char* kInsertSql =
    "INSERT INTO customers (name, alias, district, owner, orders, kg, amt, status, account, credential, contact_name, "
    "contact_info, balance, brand) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)";

// Binds the fourteen fields of one payload row as the register stores them.
void bind_customer(Stmt& st, const json& row, const char* default_status) {
    st.bind(1, text_or_empty(member(row, "name")));
    st.bind(2, text_or_empty(member(row, "alias")));
    st.bind(3, text_or_empty(member(row, "district")));
    st.bind(4, text_or_empty(member(row, "owner")));
    st.bind(5, int_or_zero(member(row, "orders")));
    st.bind(6, number_or_zero(member(row, "kg")));
    st.bind(7, number_or_zero(member(row, "amt")));
    st.bind(8, core::non_empty_text_or(member(row, "status"), default_status));
    st.bind(9, text_or_empty(member(row, "account")));
    st.bind(10, core::encode_credential(member(row, "credential")));
    st.bind(11, text_or_empty(member(row, "contact_name")));
    st.bind(12, text_or_empty(member(row, "contact_info")));
    st.bind(13, number_or_zero(member(row, "balance")));
    st.bind(14, core::non_empty_text_or(member(row, "brand"), core::kDefaultBrand));
}

// A value of `db_update` bound by its JSON kind, with no defaults applied.
void bind_by_kind(Stmt& st, int index, const json& v) {
    if (v.is_boolean()) st.bind(index, std::int64_t(v.get<bool>() ? 1 : 0));
    else if (v.is_number_integer() && !v.is_number_unsigned()) st.bind(index, v.get<std::int64_t>());
    else if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= std::uint64_t(INT64_MAX)) st.bind(index, std::int64_t(u));
        else st.bind(index, double(u));
    } else if (v.is_number()) st.bind(index, v.get<double>());
    else if (v.is_string()) st.bind(index, v.get_ref<const std::string&>());
    else st.bind_null(index);  // null, arrays, objects
}

}  // namespace

json db_get_all(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    return core::rows_reply(*conn,
                            "SELECT id, name, alias, district, owner, orders, kg, amt, status, account, credential, "
                            "contact_name, contact_info, balance, brand, created_at, updated_at FROM customers ORDER BY id");
}

json db_add(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    try {
        Stmt st(*conn, kInsertSql);
        bind_customer(st, payload, "跟进中");
        st.run();
        return core::reply_ok(json{{"id", conn->last_insert_rowid()}});
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
}

json db_update(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    const std::int64_t id = int_or_zero(member(payload, "id"));
    const json& data = member(payload, "data");

    // Keys in ascending byte order (the map's own order); the SQL names come from the
    // whitelist, never from the page's text.
    std::string sets;
    std::vector<std::pair<std::string_view, const json*>> params;
    if (data.is_object()) {
        for (auto it = data.begin(); it != data.end(); ++it) {
            for (std::string_view field : kFields) {
                if (it.key() == field) {
                    sets += std::string(field) + " = ?, ";
                    params.emplace_back(field, &it.value());
                    break;
                }
            }
        }
    }
    if (params.empty()) return core::reply_error("无有效字段");
    std::string sql = "UPDATE customers SET " + sets + "updated_at = datetime('now', 'localtime') WHERE id = ?";
    bool carried = false;
    try {
        // The change and the history that follows a new name are one step.
        core::Tx tx(*conn);
        std::vector<Rename> renames;
        if (const json& name = member(data, "name"); name.is_string()) {
            Stmt old(*conn, "SELECT name FROM customers WHERE id = ?1");
            old.bind(1, id);
            if (old.step())
                if (auto from = old.opt_text(0)) renames.push_back({*from, name.get<std::string>()});
        }
        Stmt st(*conn, sql);
        int index = 1;
        for (const auto& [field, value] : params) {
            if (field == "credential") st.bind(index, core::encode_credential(*value));
            else bind_by_kind(st, index, *value);
            ++index;
        }
        st.bind(index, id);
        st.run();
        carried = carry_renames(*conn, renames);
        tx.commit();
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    // The analysis views read the dealer's history from the workbook. The rename stands
    // either way; the reply says when the workbook still shows the old name.
    if (carried) {
        if (auto failed = refresh_sales_master(*conn)) return core::reply_error("客户已改名，但" + *failed);
    }
    return core::reply_ok();
}

json db_delete(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    try {
        Stmt st(*conn, "DELETE FROM customers WHERE id = ?");
        st.bind(1, int_or_zero(member(payload, "id")));
        st.run();
        return core::reply_ok();
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
}

json db_bulk_import(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    const json& rows = member(payload, "rows");
    if (!rows.is_array()) return core::reply_ok(json{{"count", 0}});
    // One transaction for speed (a commit per row costs a file sync each). A failing row
    // ends the import: the rows before it are committed and `count` says how many, as if
    // each had been stored on its own; a crash before the commit leaves no part behind.
    std::int64_t count = 0;
    std::optional<std::string> failure;
    try {
        core::Tx tx(*conn);
        try {
            std::optional<Stmt> st;  // prepared at the first row that is inserted
            for (const json& row : rows) {
                if (!core::non_empty_text(member(row, "name")) && !core::non_empty_text(member(row, "account"))) continue;
                if (st) st->reset();
                else st.emplace(*conn, kInsertSql);
                bind_customer(*st, row, "正常");
                st->run();
                ++count;
            }
        } catch (const DbError& e) {
            // The failed statement undid only itself; the earlier rows are kept below.
            failure = core::db_failure_text(e);
            // Some errors (disk full, I/O) end the whole transaction: then none is kept.
            if (sqlite3_get_autocommit(conn->raw())) count = 0;
        }
        if (!failure || !sqlite3_get_autocommit(conn->raw())) tx.commit();
    } catch (const DbError& e) {
        // BEGIN or COMMIT failed: nothing of this import is in the table.
        return json{{"data", {{"count", 0}}}, {"error", core::db_failure_text(e)}, {"ok", false}};
    }
    if (failure) return json{{"data", {{"count", count}}}, {"error", *failure}, {"ok", false}};
    return core::reply_ok(json{{"count", count}});
}

namespace {

// The staging tables live in the connection's temporary database, kept in memory: the
// received credentials never reach a temporary file, and writing them locks nothing
// another connection could wait for.
constexpr const char* kBatchTablesSql =
    "PRAGMA temp_store = MEMORY;"
    "DROP TABLE IF EXISTS temp.customer_batch_adds;"
    "DROP TABLE IF EXISTS temp.customer_batch_changes;"
    "CREATE TEMP TABLE customer_batch_adds (seq INTEGER PRIMARY KEY, name TEXT, alias TEXT, district TEXT, "
    "account TEXT, credential TEXT, brand TEXT, status TEXT, balance REAL, contact_name TEXT, contact_info TEXT, "
    "stamped INTEGER);"
    "CREATE TEMP TABLE customer_batch_changes (id INTEGER PRIMARY KEY, name TEXT, alias TEXT, district TEXT, "
    "credential TEXT, brand TEXT, status TEXT);";

// A column a change leaves alone is staged as NULL and keeps the stored value.
constexpr const char* kApplyChangesSql =
    "UPDATE customers SET name = coalesce(c.name, customers.name), alias = coalesce(c.alias, customers.alias), "
    "district = coalesce(c.district, customers.district), credential = coalesce(c.credential, customers.credential), "
    "brand = coalesce(c.brand, customers.brand), status = coalesce(c.status, customers.status), "
    "updated_at = datetime('now', 'localtime') FROM temp.customer_batch_changes AS c WHERE customers.id = c.id";

constexpr const char* kApplyAddsSql =
    "INSERT INTO customers (name, alias, district, account, credential, brand, status, balance, contact_name, "
    "contact_info, updated_at) SELECT name, alias, district, account, credential, brand, status, balance, "
    "contact_name, contact_info, CASE WHEN stamped THEN datetime('now', 'localtime') END "
    "FROM temp.customer_batch_adds ORDER BY seq";

void bind_given(Stmt& st, int index, const std::optional<std::string>& value) {
    if (value) st.bind(index, *value);
    else st.bind_null(index);
}

}  // namespace

CustomerBatch::CustomerBatch(core::Connection& conn) : conn_(conn) {
    conn_.exec(kBatchTablesSql);
    add_.emplace(conn_,
                 "INSERT INTO temp.customer_batch_adds VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
    change_.emplace(conn_, "INSERT INTO temp.customer_batch_changes VALUES (?1,?2,?3,?4,?5,?6,?7)");
}

CustomerBatch::~CustomerBatch() {
    // Finalised first: a table with a statement still open on it cannot be dropped.
    add_.reset();
    change_.reset();
    try {
        conn_.exec("DROP TABLE IF EXISTS temp.customer_batch_adds; DROP TABLE IF EXISTS temp.customer_batch_changes");
    } catch (const DbError&) {
        // The connection is closing or failing; its temporary tables go with it.
    }
}

void CustomerBatch::add(const CustomerAdd& c) {
    Stmt& st = *add_;
    st.reset();
    st.bind(1, next_seq_)
        .bind(2, c.name)
        .bind(3, c.alias)
        .bind(4, c.district)
        .bind(5, c.account)
        .bind(6, c.credential)
        .bind(7, c.brand)
        .bind(8, c.status)
        .bind(9, c.balance)
        .bind(10, c.contact_name)
        .bind(11, c.contact_info)
        .bind(12, std::int64_t(c.stamped ? 1 : 0));
    st.run();
    ++next_seq_;
}

void CustomerBatch::change(const CustomerChange& c) {
    Stmt& st = *change_;
    st.reset();
    st.bind(1, c.id);
    bind_given(st, 2, c.name);
    bind_given(st, 3, c.alias);
    bind_given(st, 4, c.district);
    bind_given(st, 5, c.credential);
    bind_given(st, 6, c.brand);
    bind_given(st, 7, c.status);
    st.run();
}

void CustomerBatch::clear() {
    conn_.exec("DELETE FROM temp.customer_batch_adds; DELETE FROM temp.customer_batch_changes");
    next_seq_ = 0;
}

bool CustomerBatch::apply() {
    std::vector<Rename> renames;
    {
        Stmt st(conn_,
                "SELECT customers.name, c.name FROM temp.customer_batch_changes AS c JOIN customers ON customers.id = c.id "
                "WHERE c.name IS NOT NULL AND customers.name IS NOT NULL AND c.name != customers.name");
        while (st.step()) renames.push_back({st.text(0), st.text(1)});
    }
    conn_.exec(kApplyChangesSql);
    conn_.exec(kApplyAddsSql);
    // After the adds: a customer added under the old name keeps it, and its history.
    return carry_renames(conn_, renames);
}

}  // namespace quorin::records
