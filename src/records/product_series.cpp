/*
 * Keeps the product_series table, which maps a material to its series and l1, and finds the sold
 * materials it lacks. Each command on a Db takes the lock first and answers a DbError as an error
 * reply. The writers open a transaction, change the table, call dictionary_changed and commit
 * last, so an exception on the way undoes all of it. upsert_entries opens no transaction itself:
 * the bulk replace and upsert_product_series each wrap it in their own.
 */
#include "records/product_series.hpp"

#include <set>
#include <vector>

#include "core/rows.hpp"
#include "core/sort.hpp"
#include "core/text.hpp"
#include "records/fields.hpp"
#include "sales/kept_sums.hpp"

namespace quorin::records {

using core::DbError;
using core::Stmt;

namespace {

// The dictionary holds each material once; adding or renaming onto a stored one says so.
constexpr std::string_view kMaterialExists = "该物料已存在";

// ON CONFLICT(material) needs a unique index on that column, or SQLite rejects the statement. A
// known material keeps its row and id.
constexpr const char* kUpsertSql =
    "INSERT INTO product_series (material, series, l1) VALUES (?1,?2,?3)\n"
    "ON CONFLICT(material) DO UPDATE SET series = excluded.series, l1 = excluded.l1, updated_at = datetime('now','localtime')";

// Add and update trim their texts here, while upsert_entries keeps white space: " A" is stored as
// "A" by the one and as " A" by the other.
std::string trimmed_member(const json& payload, const char* key) {
    return core::clean_name(text_or_empty(member(payload, key)));
}

// The upsert of every usable entry, inside the caller's transaction. Throws DbError.
std::int64_t upsert_entries(core::Connection& conn, const json& entries, std::set<std::string>* stored) {
    std::int64_t count = 0;
    if (!entries.is_array()) return 0;
    // Prepared at the first usable entry and reused after a reset, so a list with nothing to store
    // never touches the table.
    std::optional<Stmt> st;
    for (const json& e : entries) {
        // Kept as given, white space included, but never with controls that turn or hide text.
        std::string material = core::without_invisible_controls(text_or_empty(member(e, "material")));
        std::string series = core::without_invisible_controls(text_or_empty(member(e, "series")));
        if (material.empty() || series.empty()) continue;
        if (st) st->reset();
        else st.emplace(conn, kUpsertSql);
        st->bind(1, material).bind(2, series).bind(3, core::without_invisible_controls(text_or_empty(member(e, "l1"))));
        st->run();
        // Counts entries written, not distinct materials: A with S1 followed by A with S2 counts 2
        // and leaves one row with S2.
        ++count;
        // Holds the text as it was bound, after the controls are removed, so the caller can
        // compare it with the column. The move must stay behind the bind and the run, which still
        // use the material.
        if (stored) stored->insert(std::move(material));
    }
    return count;
}

// A list of one column's distinct texts; empty when any value is not text or the table
// does not exist yet. A failing read throws: an empty dictionary is not what it holds.
json meta_values(core::Connection& conn, const char* sql) {
    json list = json::array();
    bool all_text = true;
    core::unless_missing_table([&] {
        Stmt st(conn, sql);
        while (st.step()) {
            auto t = utf8_text(st, 0);
            if (!t) {
                // The return leaves only the lambda, so the flag is what tells the outer function
                // to drop the values already collected.
                all_text = false;
                return;
            }
            list.push_back(std::move(*t));
        }
    });
    return all_text ? list : json::array();
}

}  // namespace

UpsertResult upsert_product_series(core::Connection& conn, const json& entries) {
    UpsertResult r;
    try {
        core::Tx tx(conn);
        r.count = upsert_entries(conn, entries, nullptr);
        if (r.count > 0) sales::dictionary_changed(conn);
        tx.commit();
    } catch (const DbError& e) {
        // The count may already be set when dictionary_changed or the commit throws; the rollback
        // leaves nothing stored, so it goes back to zero.
        r.count = 0;
        r.error = core::db_failure_text(e);
    }
    return r;
}

json product_series_get_all(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    return core::rows_reply(*conn, "SELECT * FROM product_series ORDER BY id");
}

json product_series_add(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    std::string material = trimmed_member(payload, "material");
    std::string series = trimmed_member(payload, "series");
    std::string l1 = trimmed_member(payload, "l1");
    // Tested after trimming, so a material of blanks alone is refused as well. An empty l1 is
    // accepted.
    if (material.empty()) return core::reply_error("物料描述必填");
    if (series.empty()) return core::reply_error("产品系列必填");
    try {
        // The views' kept sums are grouped by the dictionary: they change with it, or neither does.
        core::Tx tx(*conn);
        Stmt(*conn, "INSERT INTO product_series (material, series, l1) VALUES (?1,?2,?3)")
            .bind(1, material).bind(2, series).bind(3, l1).run();
        // Read before dictionary_changed, because an insert made there on the same connection
        // would replace the value.
        const std::int64_t id = conn->last_insert_rowid();
        sales::dictionary_changed(*conn);
        tx.commit();
        return core::reply_ok_with(json{{"id", id}});
    } catch (const DbError& e) {
        return core::reply_db_error(e, kMaterialExists);
    }
}

json product_series_update(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    try {
        core::Tx tx(*conn);
        Stmt(*conn,
             "UPDATE product_series SET material = ?1, series = ?2, l1 = ?3, updated_at = datetime('now','localtime') WHERE id = ?4")
            .bind(1, trimmed_member(payload, "material"))
            .bind(2, trimmed_member(payload, "series"))
            .bind(3, trimmed_member(payload, "l1"))
            .bind(4, int_or_zero(member(payload, "id")))
            .run();
        // changes() speaks of the latest finished write on the connection, so it has to be asked
        // right after the UPDATE. An unknown id changes no row, leaves the kept sums alone and is
        // still answered ok.
        if (conn->changes() > 0) sales::dictionary_changed(*conn);
        tx.commit();
        return core::reply_ok();
    } catch (const DbError& e) {
        return core::reply_db_error(e, kMaterialExists);
    }
}

json product_series_delete(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    try {
        core::Tx tx(*conn);
        Stmt(*conn, "DELETE FROM product_series WHERE id = ?").bind(1, int_or_zero(member(payload, "id"))).run();
        if (conn->changes() > 0) sales::dictionary_changed(*conn);
        tx.commit();
        return core::reply_ok();
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
}

json product_series_get_meta(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    try {
        // A value that is not text empties its own list only; the other one is still answered.
        json series =
            meta_values(*conn, "SELECT DISTINCT series FROM product_series WHERE series IS NOT NULL AND series != '' ORDER BY series");
        json l1 = meta_values(*conn, "SELECT DISTINCT l1 FROM product_series WHERE l1 IS NOT NULL AND l1 != '' ORDER BY l1");
        return core::reply_ok(json{{"l1List", std::move(l1)}, {"seriesList", std::move(series)}});
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
}

json product_series_bulk_replace(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    // With deleteMissing the list becomes the whole dictionary: rows whose material the
    // list does not store are removed in the same transaction.
    const bool delete_missing = member(payload, "deleteMissing").is_boolean() && member(payload, "deleteMissing").get<bool>();
    std::int64_t count = 0;
    try {
        core::Tx tx(*conn);
        std::set<std::string> stored;
        // With deleteMissing, a list without a usable entry leaves the set empty, and the step
        // below then removes every row.
        count = upsert_entries(*conn, member(payload, "products"), delete_missing ? &stored : nullptr);
        if (delete_missing) {
            // Ids are gathered first and deleted once the SELECT is closed, so the table does not
            // change under its own cursor. With A, B and C stored and a list of A and D, the set
            // is {A, D} and the ids of B and C are removed.
            std::vector<std::int64_t> doomed;
            {
                Stmt st(*conn, "SELECT id, material FROM product_series");
                while (st.step()) {
                    auto id = st.opt_int64(0);
                    auto material = st.opt_text(1);
                    if (id && (!material || !stored.count(*material))) doomed.push_back(*id);
                }
            }
            Stmt del(*conn, "DELETE FROM product_series WHERE id = ?1");
            for (std::int64_t id : doomed) {
                del.reset();
                del.bind(1, id).run();
            }
        }
        // Called whatever the count says, since the count leaves out the rows deleted above.
        sales::dictionary_changed(*conn);
        tx.commit();
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    return core::reply_ok(json{{"count", count}});
}

json product_series_get_unmatched(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    struct Row {
        std::string material;
        std::int64_t count;
        std::string periods;
    };
    std::vector<Row> rows;
    try {
        Stmt st(*conn,
                "SELECT materialName, COUNT(*) cnt, GROUP_CONCAT(DISTINCT period) periods\n"
                "FROM sales WHERE materialName IS NOT NULL AND materialName != ''\n"
                "GROUP BY materialName ORDER BY cnt DESC");
        while (st.step()) {
            std::string material = st.text(0);  // strict: a material that is not text fails the command
            std::int64_t cnt = st.int64(1);
            // GROUP_CONCAT gives NULL when every period of the material is NULL; the material is
            // then listed with no months.
            std::string periods = st.is_null(2) ? std::string() : st.text(2);
            rows.push_back({std::move(material), cnt, std::move(periods)});
        }
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    std::set<std::string> mapped;
    // Without a dictionary every sold material is unmatched; a dictionary that cannot be
    // read whole would pass matched materials off as unmatched.
    try {
        core::unless_missing_table([&] {
            Stmt st(*conn, "SELECT material FROM product_series WHERE material IS NOT NULL AND material != ''");
            while (st.step()) {
                if (auto m = utf8_text(st, 0)) mapped.insert(std::move(*m));
            }
        });
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    json unmatched = json::array();
    for (auto& r : rows) {
        // An exact comparison: a material differing by one blank counts as unmatched.
        if (mapped.count(r.material)) continue;
        std::vector<std::string> months;
        std::size_t start = 0;
        // Splits at the commas GROUP_CONCAT puts between values. For "2024-02,2024-01" the first
        // piece is 0 to 7, the second 8 to 15, then start is 16, past the length of 15, and the
        // loop ends. Empty pieces are dropped.
        while (start <= r.periods.size()) {
            std::size_t comma = r.periods.find(',', start);
            if (comma == std::string::npos) comma = r.periods.size();
            if (comma > start) months.push_back(r.periods.substr(start, comma - start));
            start = comma + 1;
        }
        // GROUP_CONCAT promises no order here, so the months are sorted as text, which puts
        // "YYYY-MM" periods in time order.
        core::stable_sort_rows(months, [](const std::string& a, const std::string& b) { return a < b; });
        unmatched.push_back(json{{"count", r.count}, {"materialName", r.material}, {"months", months}});
    }
    return core::reply_ok(json{{"unmatched", std::move(unmatched)}});
}

}  // namespace quorin::records
