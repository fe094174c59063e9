/*
 * Stores a task group as a tree over three tables: the group row, its items by group_id, and each
 * item's customer targets by item_id. Reads rebuild that tree as JSON, and a save replaces it as a
 * whole, so item ids do not survive a save. The entry points that take a core::Db lock it first
 * and turn a DbError into a reply, while load_task_group runs on a connection its caller has
 * already locked and lets the error through. A missing table reads as no data, but fails a save or
 * a delete.
 */
#include "records/task_groups.hpp"

#include <vector>

#include "records/fields.hpp"

namespace quorin::records {

using core::DbError;
using core::Stmt;

// Reads top down: the group row, then its items, then the targets of each item. Only the first
// query is guarded against a missing table here. A missing item or target table throws, so callers
// wrap the call in unless_missing_table and end up with no group.
std::optional<json> load_task_group(core::Connection& conn, std::int64_t id) {
    json group;
    core::unless_missing_table([&] {
        Stmt st(conn, "SELECT name, period, updated_at FROM task_groups WHERE id = ?1");
        st.bind(1, id);
        // Leaves the lambda only: `group` stays null, which the check after it turns into nullopt.
        // A row with an unreadable column ends the same way.
        if (!st.step()) return;
        auto name = utf8_text(st, 0), period = utf8_text(st, 1), updated = utf8_text(st, 2);
        if (!name || !period || !updated) return;
        group = json{{"id", id}, {"items", json::array()}, {"name", *name}, {"period", *period}, {"updated_at", *updated}};
    });
    if (group.is_null()) return std::nullopt;

    struct Item {
        std::int64_t id;
        std::string material, label;
    };
    // A failure half-way is thrown: a group with some of its items or targets would be
    // shown, and saved back, as if it were the whole group.
    std::vector<Item> items;
    {
        // The order is the one the save numbered into `sort`; equal numbers fall back to the order
        // of insertion by id.
        Stmt st(conn, "SELECT id, material, label FROM task_group_items WHERE group_id = ?1 ORDER BY sort, id");
        st.bind(1, id);
        while (st.step()) {
            auto item_id = st.opt_int64(0);
            auto material = utf8_text(st, 1), label = utf8_text(st, 2);
            if (item_id && material && label) items.push_back({*item_id, std::move(*material), std::move(*label)});
        }
    }
    // One prepared statement serves all items. It must be reset before each bind, because SQLite
    // refuses to bind to a statement that has been stepped and not reset.
    Stmt targets(conn, "SELECT customer, target FROM task_group_customers WHERE item_id = ?1 ORDER BY id");
    for (const auto& item : items) {
        json customers = json::array();
        targets.reset();
        targets.bind(1, item.id);
        while (targets.step()) {
            auto customer = utf8_text(targets, 0);
            auto target = targets.opt_number(1);
            if (customer && target) customers.push_back(json{{"customer", *customer}, {"target", finite_or_null(*target)}});
        }
        group["items"].push_back(json{{"customers", std::move(customers)}, {"label", item.label}, {"material", item.material}});
    }
    return group;
}

// Answers the group with the highest id, not the one saved last: with groups 3 and 5, saving 3
// again still leaves 5 as the answer. With no group to load, the reply is a success carrying null.
json task_group_get(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    json data;
    try {
        core::unless_missing_table([&] {
            Stmt st(*conn, "SELECT id FROM task_groups ORDER BY id DESC LIMIT 1");
            if (st.step()) {
                if (auto id = st.opt_int64(0)) {
                    if (auto g = load_task_group(*conn, *id)) data = std::move(*g);
                }
            }
        });
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    return core::reply_ok(std::move(data));
}

json task_group_get_by_id(core::Db& db, std::int64_t id) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    try {
        std::optional<json> g;
        // Needed although load_task_group has a guard of its own, since its item and target
        // queries run outside that guard.
        core::unless_missing_table([&] { g = load_task_group(*conn, id); });
        return core::reply_ok(g ? std::move(*g) : json());
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
}

json task_group_list(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    json list = json::array();
    try {
        core::unless_missing_table([&] {
            // The joins give one row per target, so an item repeats for each of its customers and
            // has to be counted distinct. A group with one item of three targets and one of none
            // yields four rows: itemCount 2, customerCount 3. A customer under two items counts
            // twice, and a group without items still appears, with zeros.
            Stmt st(*conn,
                    "SELECT g.id, g.name, g.period, g.updated_at, COUNT(DISTINCT i.id), COUNT(c.id) FROM task_groups g "
                    "LEFT JOIN task_group_items i ON i.group_id = g.id LEFT JOIN task_group_customers c ON c.item_id = i.id "
                    "GROUP BY g.id ORDER BY g.id DESC");
            while (st.step()) {
                auto id = st.opt_int64(0);
                auto name = utf8_text(st, 1), period = utf8_text(st, 2), updated = utf8_text(st, 3);
                auto items = st.opt_int64(4), customers = st.opt_int64(5);
                if (!id || !name || !period || !updated || !items || !customers) continue;
                list.push_back(json{{"customerCount", *customers}, {"id", *id}, {"itemCount", *items}, {"name", *name},
                                    {"period", *period}, {"updatedAt", *updated}});
            }
        });
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    return core::reply_ok(std::move(list));
}

// Overwrites the group when the payload's id exists, otherwise inserts a new one. An id that is
// positive but unknown is not kept: the new row gets its own, so the caller must go on with the id
// in the reply.
json task_group_save(core::Db& db, const json& payload) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    try {
        // The write lock is taken up front: a transaction that has already read cannot
        // wait for another writer, so saving an existing group would fail at once while
        // another process briefly writes, instead of waiting like a new group's save.
        core::Tx tx(*conn, "BEGIN IMMEDIATE");
        std::int64_t id = int_or_zero(member(payload, "id"));
        bool overwrite = false;
        if (id > 0) {
            try {
                Stmt st(*conn, "SELECT 1 FROM task_groups WHERE id = ?1");
                st.bind(1, id);
                overwrite = st.step();
            } catch (const DbError&) {
                overwrite = false;  // an unreadable check means a new group
            }
        }
        const std::string name = core::non_empty_text_or(member(payload, "name"), "新品任务");
        const std::string period = text_or_empty(member(payload, "period"));
        if (overwrite) {
            Stmt(*conn, "UPDATE task_groups SET name = ?1, period = ?2, updated_at = datetime('now','localtime') WHERE id = ?3")
                .bind(1, name).bind(2, period).bind(3, id).run();
            // Targets go before items, because the subquery finds them through the item rows.
            Stmt(*conn, "DELETE FROM task_group_customers WHERE item_id IN (SELECT id FROM task_group_items WHERE group_id = ?1)")
                .bind(1, id).run();
            Stmt(*conn, "DELETE FROM task_group_items WHERE group_id = ?1").bind(1, id).run();
        } else {
            Stmt(*conn, "INSERT INTO task_groups (name, period, updated_at) VALUES (?1,?2,datetime('now','localtime'))")
                .bind(1, name).bind(2, period).run();
            // Read before any item is inserted, as each insert changes this value.
            id = conn->last_insert_rowid();
        }
        // A failed clean-up is passed over and does not by itself fail the save. It runs after the
        // old items are deleted and before new ones are added, so a stray target cannot attach to
        // a new item that gets a reused id.
        try {
            // Targets whose item is gone, from any group, go with every save.
            Stmt(*conn, "DELETE FROM task_group_customers WHERE item_id NOT IN (SELECT id FROM task_group_items)").run();
        } catch (const DbError&) {
        }
        const json& items = member(payload, "items");
        if (items.is_array()) {
            // Counts stored items only: for materials A, blank, B the numbers are 0 and 1. A
            // skipped item takes its customers with it.
            std::int64_t sort = 0;
            for (const json& item : items) {
                std::string material = text_or_empty(member(item, "material"));
                if (material.empty()) continue;
                Stmt(*conn, "INSERT INTO task_group_items (group_id, material, label, sort) VALUES (?1,?2,?3,?4)")
                    .bind(1, id).bind(2, material).bind(3, text_or_empty(member(item, "label"))).bind(4, sort).run();
                // Taken before the targets go in, since their inserts would replace it with their
                // own row ids.
                std::int64_t item_id = conn->last_insert_rowid();
                ++sort;
                const json& customers = member(item, "customers");
                if (!customers.is_array()) continue;
                for (const json& c : customers) {
                    std::string customer = text_or_empty(member(c, "customer"));
                    if (customer.empty()) continue;
                    Stmt(*conn, "INSERT INTO task_group_customers (item_id, customer, target) VALUES (?1,?2,?3)")
                        .bind(1, item_id).bind(2, customer).bind(3, number_or_zero(member(c, "target"))).run();
                }
            }
        }
        tx.commit();
        return core::reply_ok_with(json{{"id", id}});
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
}

// Deletes from the leaves up, each subquery relying on rows the next statement removes, all in one
// transaction. An unknown id deletes nothing and still answers ok.
json task_group_delete(core::Db& db, std::int64_t id) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    try {
        core::Tx tx(*conn);
        Stmt(*conn, "DELETE FROM task_group_customers WHERE item_id IN (SELECT id FROM task_group_items WHERE group_id = ?1)")
            .bind(1, id).run();
        Stmt(*conn, "DELETE FROM task_group_items WHERE group_id = ?1").bind(1, id).run();
        Stmt(*conn, "DELETE FROM task_groups WHERE id = ?1").bind(1, id).run();
        tx.commit();
        return core::reply_ok();
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
}

// Looks in the sales lines, not the customer register, and compares the material name as given,
// without trimming.
json task_group_customers_by_material(core::Db& db, const std::string& material) {
    auto conn = core::lock_db(db);
    if (!conn) return conn.failure();
    json list = json::array();
    // No sales table: no customer bought it. A failure half-way is not the whole list.
    try {
        core::unless_missing_table([&] {
            Stmt st(*conn,
                    "SELECT DISTINCT customer FROM sales WHERE materialName = ?1 AND customer IS NOT NULL AND customer != '' "
                    "ORDER BY customer");
            st.bind(1, material);
            while (st.step()) {
                if (auto c = utf8_text(st, 0)) list.push_back(*c);
            }
        });
    } catch (const DbError& e) {
        return core::reply_db_error(e);
    }
    return core::reply_ok(std::move(list));
}

}  // namespace quorin::records
