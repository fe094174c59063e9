#include "records/customers.hpp"

#include <array>
#include <functional>
#include <set>
#include <unordered_map>
#include <optional>
#include <string_view>

#include "core/rows.hpp"
#include "core/text.hpp"
#include "core/schema.hpp"
#include "records/fields.hpp"
#include "records/identity.hpp"
#include "records/regions.hpp"
#include "records/rename.hpp"
#include "sales/master_copy.hpp"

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

// The fields whose texts are names: stored without surrounding white space and invisible
// controls (identity_text).
bool is_name_field(std::string_view field) {
    return field == "name" || field == "account" || field == "alias" || field == "district";
}

// Binds the fourteen fields of one payload row as the register stores them.
void bind_customer(Stmt& st, const json& row, const char* default_status) {
    st.bind(1, identity_text(member(row, "name")));
    st.bind(2, identity_text(member(row, "alias")));
    st.bind(3, identity_text(member(row, "district")));
    st.bind(4, text_or_empty(member(row, "owner")));
    st.bind(5, int_or_zero(member(row, "orders")));
    st.bind(6, number_or_zero(member(row, "kg")));
    st.bind(7, number_or_zero(member(row, "amt")));
    st.bind(8, core::non_empty_text_or(member(row, "status"), default_status));
    st.bind(9, identity_text(member(row, "account")));
    st.bind(10, core::encode_credential(member(row, "credential")));
    st.bind(11, text_or_empty(member(row, "contact_name")));
    st.bind(12, text_or_empty(member(row, "contact_info")));
    st.bind(13, number_or_zero(member(row, "balance")));
    st.bind(14, core::non_empty_text_or(member(row, "brand"), core::kDefaultBrand));
}

// A value of `db_update` as its field stores it (fields_refusal has judged its type): a
// name or an account without surrounding white space, null as the field left empty.
void bind_field(Stmt& st, int index, std::string_view field, const json& v) {
    const bool number = std::ranges::find(kFieldLabels, field, &FieldLabel::key)->number;
    if (field == "credential") st.bind(index, core::encode_credential(v));
    else if (is_name_field(field)) st.bind(index, identity_text(v));
    else if (v.is_null()) number ? st.bind(index, std::int64_t(0)) : st.bind(index, std::string());
    else if (v.is_number_integer() && !v.is_number_unsigned()) st.bind(index, v.get<std::int64_t>());
    else if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= std::uint64_t(INT64_MAX)) st.bind(index, std::int64_t(u));
        else st.bind(index, double(u));
    } else if (v.is_number()) st.bind(index, v.get<double>());
    else st.bind(index, v.get_ref<const std::string&>());
}

}  // namespace

bool is_known_status(std::string_view status) {
    return std::ranges::find(kKnownStatuses, status) != std::end(kKnownStatuses);
}

json db_get_all(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    return core::rows_reply(*conn,
                            "SELECT id, name, alias, district, owner, orders, kg, amt, status, account, credential, "
                            "contact_name, contact_info, balance, brand, created_at, updated_at FROM customers ORDER BY id");
}

namespace {

// Said after every refusal of a single-row write: the reason alone could read as a warning.
std::string not_saved(const std::string& why) { return why + "，未保存"; }

// The `id` of db_update and db_delete: an integer, or nothing the command may act on.
std::optional<std::int64_t> row_id(const json& payload) {
    const json& id = member(payload, "id");
    if (!id.is_number_integer()) return std::nullopt;
    return int_or_zero(id);
}

}  // namespace

json db_add(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    if (auto why = fields_refusal(payload)) return core::reply_error(not_saved(*why));
    try {
        // The write lock first: the phone's import writes on a connection of its own, and
        // the check must hold until the row is in.
        core::Tx tx(*conn, "BEGIN IMMEDIATE");
        Register reg = Register::read(*conn);
        const Identity row{reg.new_id(), identity_text(member(payload, "name")), identity_text(member(payload, "alias")),
                           identity_text(member(payload, "account"))};
        if (auto why = nameless_refusal(row)) return core::reply_error(not_saved(*why));
        reg.put(row);
        if (auto clash = reg.clash()) return core::reply_error(not_saved(clash->reason));
        Stmt st(*conn, kInsertSql);
        bind_customer(st, payload, "跟进中");
        st.run();
        const std::int64_t id = conn->last_insert_rowid();
        tx.commit();
        return core::reply_ok(json{{"id", id}});
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
}

core::Outcome db_update(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    const auto id = row_id(payload);
    if (!id) return core::reply_error("客户编号无效，未保存");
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
    if (auto why = fields_refusal(data)) return core::reply_error(not_saved(*why));
    std::string sql = "UPDATE customers SET " + sets + "updated_at = datetime('now', 'localtime') WHERE id = ?";
    bool carried = false;
    try {
        // The check, the change and the history that follows a new name are one step.
        core::Tx tx(*conn, "BEGIN IMMEDIATE");
        Register reg = Register::read(*conn);
        std::vector<Rename> renames;
        // The name and account as stored: one that differs from the row's only by white space
        // around it keeps the row's own text (an older folder's "丙 " beside a "丙" is another
        // history, which an edit of its other fields must not merge into that one).
        std::optional<std::string> name_now, account_now;
        if (const Identity* stored = reg.find(*id)) {
            Identity row = *stored;
            auto take = [&](const char* key, std::string& into, std::optional<std::string>& now) {
                if (!data.contains(key)) return;
                std::string text = identity_text(data[key]);
                if (text != core::clean_name(into)) into = std::move(text);
                now = into;
            };
            take("name", row.name, name_now);
            take("account", row.account, account_now);
            if (data.contains("alias")) row.alias = identity_text(data["alias"]);
            if (auto why = nameless_refusal(row)) return core::reply_error(not_saved(*why));
            reg.put(row);
            if (auto clash = reg.clash()) return core::reply_error(not_saved(clash->reason));
            if (auto clash = reg.history_clash(*conn)) return core::reply_error(not_saved(clash->reason));
            for (const auto& r : reg.renames()) renames.push_back({r.id, r.from, r.to});
        }
        Stmt st(*conn, sql);
        int index = 1;
        for (const auto& [field, value] : params) {
            if (field == "name" && name_now) st.bind(index++, *name_now);
            else if (field == "account" && account_now) st.bind(index++, *account_now);
            else bind_field(st, index++, field, *value);
        }
        st.bind(index, *id);
        st.run();
        carried = carry_renames(*conn, renames);
        tx.commit();
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    // The views read the store; the workbook people open is rewritten to the new name. The
    // rename stands either way; the reply says when the workbook still shows the old name.
    if (carried)
        return sales::answer_after_master_rewrite(*conn, [](const std::optional<std::string>& failed) {
            return failed ? core::reply_error("客户已改名，但" + *failed) : core::reply_ok();
        });
    return core::reply_ok();
}

json db_delete(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    const auto id = row_id(payload);
    if (!id) return core::reply_error("客户编号无效，未删除");
    try {
        Stmt st(*conn, "DELETE FROM customers WHERE id = ?");
        st.bind(1, *id);
        st.run();
        return core::reply_ok();
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
}

namespace {

// One element of a table import, planned against the register before anything is written.
struct ImportStep {
    std::size_t index;  // in `rows`
    const json* row;
    std::int64_t id;  // the register row it adds (a new id) or updates
};

// "第 3 行（账号 20418765）": the line of the preview, and what the user typed in it.
std::string import_line(std::size_t index, const json& row) {
    std::string line = "第 " + std::to_string(index + 1) + " 行";
    const std::string account = identity_text(member(row, "account"));
    const std::string name = identity_text(member(row, "name"));
    // Named only by a text fit to show (a 10 MB name is not repeated in the reason).
    if (!account.empty() && !text_refusal({}, account)) line += "（账号 " + account + "）";
    else if (!name.empty() && !text_refusal({}, name)) line += "（" + name + "）";
    return line;
}

// Why a table import stored nothing, naming the element that stopped it; the reply carries
// the element's line as a number too, for the page to find it among the rows it sent.
struct ImportRefusal {
    std::size_t line;  // from 1, in `rows`
    std::string text;
};

ImportRefusal import_refused(std::size_t index, const json& row, const std::string& why) {
    return {index + 1, import_line(index, row) + "：" + why + "，未导入任何客户"};
}

// The columns an element sets on a row it updates: its non-empty fields (a zero number
// counts as empty), the name and the account only when they are other ones than the row's.
void bind_update(core::Connection& conn, std::int64_t id, const json& row, bool rename, bool new_account) {
    std::string sets;
    std::vector<std::function<void(Stmt&, int)>> binds;
    for (std::string_view field : kFields) {
        const json& v = member(row, field);
        if ((field == "name" && !rename) || (field == "account" && !new_account)) continue;
        if (field == "orders") {
            if (std::int64_t n = int_or_zero(v); n != 0) binds.push_back([n](Stmt& st, int i) { st.bind(i, n); });
            else continue;
        } else if (field == "kg" || field == "amt" || field == "balance") {
            if (double n = number_or_zero(v); n != 0) binds.push_back([n](Stmt& st, int i) { st.bind(i, n); });
            else continue;
        } else if (std::string text = is_name_field(field) ? identity_text(v) : text_or_empty(v);
                   !text.empty()) {
            if (field == "credential") text = core::encode_credential(v);
            binds.push_back([text = std::move(text)](Stmt& st, int i) { st.bind(i, text); });
        } else {
            continue;
        }
        sets += std::string(field) + " = ?, ";
    }
    Stmt st(conn, "UPDATE customers SET " + sets + "updated_at = datetime('now', 'localtime') WHERE id = ?");
    int index = 1;
    for (auto& bind : binds) bind(st, index++);
    st.bind(index, id);
    st.run();
}

// Plans every element of a table import against the register, before anything is written:
// an element whose account is registered is that row's update (a new name is its rename),
// one whose name is registered without another account updates that row, any other adds
// one. Elements with neither name nor account are passed over. The refusal of the first
// element with a field of another type, naming its line.
std::optional<ImportRefusal> plan_import(const json& rows, Register& reg, std::vector<ImportStep>& steps) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& row = rows[i];
        if (auto why = fields_refusal(row)) return import_refused(i, row, *why);
        const std::string name = identity_text(member(row, "name"));
        const std::string account = identity_text(member(row, "account"));
        if (name.empty() && account.empty()) continue;
        std::optional<std::int64_t> id = reg.by_account(account);
        if (!id) {
            // By name: the row of that name, unless it is another account's.
            if (auto named = reg.by_name(name);
                named && (account.empty() || core::clean_name(reg.find(*named)->account).empty()))
                id = named;
        }
        Identity now = id ? *reg.find(*id) : Identity{reg.new_id(), {}, {}, {}};
        if (!name.empty() && name != core::clean_name(now.name)) now.name = name;
        if (!account.empty() && account != core::clean_name(now.account)) now.account = account;
        if (core::non_empty_text(member(row, "alias"))) now.alias = identity_text(member(row, "alias"));
        reg.put(now);
        steps.push_back({i, &row, now.id});
    }
    return std::nullopt;
}

// Why the planned import may not be stored, naming its line: the first line that leaves
// its row without a name, then the first that would make two rows share a name, an
// alias-as-name or an account, or take a deleted dealer's history. Throws DbError.
std::optional<ImportRefusal> import_clash(core::Connection& conn, const Register& reg,
                                          const std::vector<ImportStep>& steps) {
    for (const ImportStep& step : steps)
        if (auto why = nameless_refusal(*reg.find(step.id))) return import_refused(step.index, *step.row, *why);
    for (auto clash : {reg.clash(), reg.history_clash(conn)}) {
        if (!clash) continue;
        for (const ImportStep& step : steps)
            if (step.id == clash->id) return import_refused(step.index, *step.row, clash->reason);
    }
    return std::nullopt;
}

// What a table import wrote, and what ended it early.
struct ImportWrite {
    std::int64_t added = 0, updated = 0;
    std::optional<std::string> failure;  // a row's write failed: the rows before it are kept
    bool carried = false;                // a history moved to a new name
};

// The renames of the rows written, carried together; after a failure (`partial`) only
// those of the rows kept in `written`, to the names they were given so far.
bool carry_import_renames(core::Connection& conn, const Register& reg, const std::set<std::int64_t>& written,
                          bool partial) {
    std::vector<Rename> renames;
    for (const auto& r : reg.renames()) {
        if (!partial) renames.push_back({r.id, r.from, r.to});
        else if (written.count(r.id)) {
            Stmt now(conn, "SELECT name FROM customers WHERE id = ?1");
            now.bind(1, r.id);
            if (now.step() && !now.is_null(0)) renames.push_back({r.id, r.from, now.raw_bytes(0)});
        }
    }
    return carry_renames(conn, renames);
}

// Writes the planned steps in order, inside the caller's transaction, and carries the
// renames. A failing row ends the writing: the statement undid only itself, so the rows
// before it are kept (with their renames) unless the failure ended the whole transaction
// (disk full, I/O), when none is. Throws DbError when a partial rename cannot be carried.
ImportWrite write_import(core::Connection& conn, const Register& reg, const std::vector<ImportStep>& steps) {
    ImportWrite out;
    std::set<std::int64_t> written;  // the stored rows updated so far
    try {
        std::optional<Stmt> insert;  // prepared at the first row that is inserted
        std::unordered_map<std::int64_t, std::int64_t> inserted;  // planned id -> row id
        for (const ImportStep& step : steps) {
            const json& row = *step.row;
            std::int64_t target = step.id;
            if (reg.is_new(step.id)) {
                if (auto it = inserted.find(step.id); it != inserted.end()) target = it->second;
                else target = 0;
            }
            if (target == 0) {
                if (insert) insert->reset();
                else insert.emplace(conn, kInsertSql);
                bind_customer(*insert, row, "正常");
                insert->run();
                inserted.emplace(step.id, conn.last_insert_rowid());
                ++out.added;
            } else {
                const Identity* was = reg.find(step.id);
                const std::string name = identity_text(member(row, "name"));
                const std::string account = identity_text(member(row, "account"));
                const bool rename = !name.empty() && was && name == was->name;
                bind_update(conn, target, row, rename, !account.empty() && was && account == was->account);
                written.insert(target);
                ++out.updated;
            }
        }
        out.carried = carry_import_renames(conn, reg, written, false);
    } catch (const DbError& e) {
        out.failure = core::db_failure_text(e);
        if (sqlite3_get_autocommit(conn.raw())) out.added = out.updated = 0;
        else out.carried = carry_import_renames(conn, reg, written, true);  // a failure here ends the import whole
    }
    return out;
}

}  // namespace

core::Outcome db_bulk_import(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    const json& rows = member(payload, "rows");
    if (!rows.is_array()) return core::reply_ok(json{{"count", 0}, {"added", 0}, {"updated", 0}});
    // One transaction for speed (a commit per row costs a file sync each). A failing row
    // ends the import: the rows before it are committed and `count` says how many, as if
    // each had been stored on its own; a crash before the commit leaves no part behind.
    ImportWrite wrote;
    try {
        core::Tx tx(*conn, "BEGIN IMMEDIATE");
        // Planned whole first: whatever would make two rows share a name or an account
        // refuses the import before anything is stored.
        Register reg = Register::read(*conn);
        std::vector<ImportStep> steps;
        auto refused = plan_import(rows, reg, steps);
        if (!refused) refused = import_clash(*conn, reg, steps);
        if (refused) return json{{"error", refused->text}, {"ok", false}, {"row", refused->line}};
        wrote = write_import(*conn, reg, steps);
        if (!wrote.failure || !sqlite3_get_autocommit(conn->raw())) tx.commit();
    } catch (const DbError& e) {
        // BEGIN or COMMIT failed: nothing of this import is in the table.
        return json{{"data", {{"count", 0}}}, {"error", core::db_failure_text(e)}, {"ok", false}};
    }
    const json counts = {{"count", wrote.added + wrote.updated}, {"added", wrote.added}, {"updated", wrote.updated}};
    auto answer = [counts, failure = wrote.failure](const std::optional<std::string>& stale) {
        if (failure) return json{{"data", counts}, {"error", *failure}, {"ok", false}};
        if (stale) return json{{"data", counts}, {"error", "客户已导入，但" + *stale}, {"ok", false}};
        return core::reply_ok(counts);
    };
    // The workbook people open is rewritten to the new names; the import stands either way.
    if (wrote.carried) return sales::answer_after_master_rewrite(*conn, answer);
    return answer(std::nullopt);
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
    "credential TEXT, brand TEXT, status TEXT, account TEXT);";

// A column a change leaves alone is staged as NULL and keeps the stored value.
constexpr const char* kApplyChangesSql =
    "UPDATE customers SET name = coalesce(c.name, customers.name), alias = coalesce(c.alias, customers.alias), "
    "district = coalesce(c.district, customers.district), credential = coalesce(c.credential, customers.credential), "
    "brand = coalesce(c.brand, customers.brand), status = coalesce(c.status, customers.status), "
    "account = coalesce(c.account, customers.account), updated_at = datetime('now', 'localtime') FROM temp.customer_batch_changes AS c WHERE customers.id = c.id";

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
    change_.emplace(conn_, "INSERT INTO temp.customer_batch_changes VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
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
    bind_given(st, 8, c.account);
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
                "SELECT customers.id, customers.name, c.name FROM temp.customer_batch_changes AS c "
                "JOIN customers ON customers.id = c.id "
                "WHERE c.name IS NOT NULL AND customers.name IS NOT NULL AND c.name != customers.name");
        while (st.step()) renames.push_back({st.int64(0), st.raw_bytes(1), st.raw_bytes(2)});
    }
    conn_.exec(kApplyChangesSql);
    conn_.exec(kApplyAddsSql);
    // After the adds: a customer added under the old name keeps it, and its history.
    return carry_renames(conn_, renames);
}

}  // namespace quorin::records
