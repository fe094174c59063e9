/*
 * Runs the plan and task group commands on a test store and checks both the JSON they answer and
 * the rows they leave. A save replaces what its period or group held before, and a save that fails
 * part way must leave the former rows in place. Plain SQL sets up states such as NULL periods,
 * orphan rows, missing tables, triggers that refuse a row and a transaction held open. poison()
 * comes at the end of a test, because the calls after it are expected to answer kPoisoned. Plans
 * and TaskGroups are two names for one fixture and differ only as suite names.
 */
#include "records/records_fixture.hpp"

#include <chrono>
#include <thread>

namespace quorin::test {
namespace {

using Plans = RecordsTest;
using TaskGroups = RecordsTest;

TEST_F(Plans, SaveReplacesThePeriodAndReadsBack) {
    // Both tables hold one row of the saved period, which must go, and one of another month, which
    // must stay.
    exec("INSERT INTO sales_plan VALUES ('2025-09', 'old', 1, 1), ('2025-07', 'keep', 2, 2)");
    exec("INSERT INTO new_product_plan VALUES ('2025-09', 'P', 'old', 1), ('2025-08', 'P', 'X', 3)");
    // The period is padded with a plain and an ideographic space, and both are trimmed. Among the
    // dealers are an empty name, a blank one, a repeated one, a task given as text and an entry
    // that is no object; among the products, one entry has no product.
    json payload = {
        {"period", " 2025-09\u3000"},
        {"dealers", {{{"customer", "A"}, {"task", 5}}, {{"customer", ""}, {"task", 1}}, {{"customer", " "}, {"target", 2.5}},
                     {{"customer", "A"}, {"task", "9"}}, "x"}},
        {"products", {{{"product", " 鲜奶 "}, {"customer", "A"}, {"target", "12"}}, {{"customer", "A"}, {"target", 1}},
                      {{"product", "鲜奶"}, {"customer", "B"}, {"target", 7}}}},
    };
    // Of five dealer entries three are stored: the empty name and the bare "x" are dropped. Of
    // three products the one without a name is dropped.
    EXPECT_EQ(call("plan_save", {{"payload", payload}}), json::parse(R"({"dealerCount": 3, "ok": true, "productCount": 2})"));
    // The blank name passes the check for empty and is trimmed afterwards, so it is stored as "".
    // The task "9" is text and counts as 0, and the second A is a row of its own, not merged with
    // the first.
    EXPECT_EQ(query("SELECT customer, task, target FROM sales_plan WHERE period = '2025-09' ORDER BY rowid"),
              json::parse(R"([["A", 5.0, 0.0], ["", 0.0, 2.5], ["A", 0.0, 0.0]])"));

    json all = call("plan_get_all");
    // The months of both tables, newest first: 2025-08 comes only from the products and 2025-07
    // only from the dealers.
    EXPECT_EQ(all["periods"], json::parse(R"(["2025-09", "2025-08", "2025-07"])"));
    // Unlike the periods, the rows run from the oldest month on, and by customer within a month,
    // so the empty name stands before A.
    EXPECT_EQ(all["dealers"], json::parse(R"([
        {"customer": "keep", "period": "2025-07", "target": 2.0, "task": 2.0},
        {"customer": "", "period": "2025-09", "target": 2.5, "task": 0.0},
        {"customer": "A", "period": "2025-09", "target": 0.0, "task": 5.0},
        {"customer": "A", "period": "2025-09", "target": 0.0, "task": 0.0}])"));
    EXPECT_EQ(all["products"], json::parse(R"([
        {"customer": "X", "period": "2025-08", "product": "P", "target": 3.0},
        {"customer": "A", "period": "2025-09", "product": "鲜奶", "target": 0.0},
        {"customer": "B", "period": "2025-09", "product": "鲜奶", "target": 7.0}])"));
    EXPECT_FALSE(all.contains("data"));

    // Blanks only, a number and a null all count as no period.
    for (json period : {json("  "), json(202509), json()}) {
        EXPECT_EQ(call("plan_save", {{"payload", {{"period", period}}}}),
                  json::parse(R"({"dealerCount": 0, "error": "期间必填", "ok": false, "productCount": 0})"));
    }
}

TEST_F(Plans, FailedSaveRollsBackTheWholePeriod) {
    call("plan_save", {{"payload", {{"period", "2025-09"}, {"dealers", {{{"customer", "A"}, {"task", 1}}}}}}});
    exec("CREATE TRIGGER refuse BEFORE INSERT ON sales_plan WHEN NEW.customer = 'bad' BEGIN SELECT RAISE(ABORT, 'bad dealer'); END");
    // B is accepted before the trigger refuses the second dealer. ABORT in SQLite undoes only the
    // statement that failed, so the save itself has to roll back B and the removal of A.
    json r = call("plan_save", {{"payload", {{"period", "2025-09"}, {"dealers", {{{"customer", "B"}}, {{"customer", "bad"}}}}}}});
    // The trigger's own text appears in brackets, and both counts are 0 although B had already
    // gone in.
    EXPECT_EQ(r, json::parse(R"({"dealerCount": 0, "error": "数据不符合数据库的要求，未能保存（bad dealer）", "ok": false, "productCount": 0})"));
    EXPECT_EQ(query("SELECT customer FROM sales_plan"), json::parse(R"([["A"]])"));
    // The shared connection is usable afterwards (no transaction left open).
    EXPECT_EQ(call("plan_save", {{"payload", {{"period", "2025-10"}}}})["ok"], true);
}

TEST_F(Plans, ReaderToleratesBadRowsAndMissingTables) {
    exec("INSERT INTO sales_plan VALUES ('2025-09', 'A', NULL, 1), (NULL, 'B', 1, 1), ('2025-08', 'C', 1, 1), ('', 'D', 1, 1)");
    exec("INSERT INTO new_product_plan VALUES ('2025-10', 'P', 'A', 1), ('', 'P', 'A', 1)");
    json all = call("plan_get_all");
    // A NULL period empties the sales_plan part of the list; new_product_plan still counts.
    EXPECT_EQ(all["periods"], json::parse(R"(["2025-10", ""])"));
    // Here bad rows are left out one by one: A for its NULL target or task, B for its NULL period.
    // C stays although its month is missing from the periods above.
    EXPECT_EQ(all["dealers"], json::parse(R"([{"customer": "D", "period": "", "target": 1.0, "task": 1.0},
                                              {"customer": "C", "period": "2025-08", "target": 1.0, "task": 1.0}])"));
    exec("DROP TABLE sales_plan; DROP TABLE new_product_plan");
    // A missing table reads as an empty one, and the answer is still ok.
    EXPECT_EQ(call("plan_get_all"), json::parse(R"({"dealers": [], "ok": true, "periods": [], "products": []})"));
    poison();
    EXPECT_EQ(call("plan_get_all"), kPoisoned);
    EXPECT_EQ(call("plan_save", {{"payload", {{"period", "2025-09"}}}}), kPoisoned);
}

TEST_F(TaskGroups, SaveLoadListAndOverwrite) {
    // Having no group is not an error: data is null and ok stays true.
    EXPECT_EQ(call("task_group_get"), json::parse(R"({"data": null, "ok": true})"));
    json first = call("task_group_save", {{"payload", {{"name", ""}, {"items", json::array()}}}});
    ASSERT_EQ(first["ok"], true);
    std::int64_t a = first["id"];
    json g = call("task_group_get_by_id", {{"id", a}})["data"];
    // An empty name is replaced by this default.
    EXPECT_EQ(g["name"], "新品任务");
    EXPECT_EQ(g["period"], "");
    EXPECT_TRUE(g["updated_at"].is_string() && !g["updated_at"].get<std::string>().empty());

    // Only an item without a material is dropped, together with its customers. A label or a
    // customer list of the wrong type becomes empty, a target given as text becomes 0, and a
    // customer with an empty name is left out.
    json payload = {{"name", "九月新品"}, {"period", "2025-09"},
                    {"items", {{{"material", "A"}, {"label", "甲"}, {"customers", {{{"customer", "c1"}, {"target", 3}}, {{"customer", ""}, {"target", 1}},
                                                                                 {{"customer", "c2"}, {"target", "5"}}, {{"customer", "c3"}, {"target", 1.5}}}}},
                               {{"material", ""}, {"customers", {{{"customer", "lost"}}}}},
                               {{"material", "B"}, {"label", 5}},
                               {{"material", "A"}, {"customers", "x"}}}}};
    std::int64_t b = call("task_group_save", {{"payload", payload}})["id"];
    EXPECT_GT(b, a);
    // Without an id the answer is the group saved last, b and not a.
    json loaded = call("task_group_get")["data"];
    EXPECT_EQ(loaded["id"], b);
    EXPECT_EQ(loaded["items"], json::parse(R"([
        {"customers": [{"customer": "c1", "target": 3.0}, {"customer": "c2", "target": 0.0}, {"customer": "c3", "target": 1.5}], "label": "甲", "material": "A"},
        {"customers": [], "label": "", "material": "B"},
        {"customers": [], "label": "", "material": "A"}])"));
    // sort counts the items that were kept: the dropped second entry leaves no gap, so B gets 1
    // and the second A gets 2.
    EXPECT_EQ(query("SELECT material, sort FROM task_group_items ORDER BY id"), json::parse(R"([["A", 0], ["B", 1], ["A", 2]])"));

    json list = call("task_group_list")["data"];
    ASSERT_EQ(list.size(), 2u);
    // The newest group comes first. The list writes updatedAt, while a single group has
    // updated_at.
    EXPECT_EQ(list[0]["id"], b);
    EXPECT_EQ(list[0]["itemCount"], 3);
    EXPECT_EQ(list[0]["customerCount"], 3);
    EXPECT_EQ(list[1]["itemCount"], 0);
    EXPECT_TRUE(list[0].contains("updatedAt"));

    // Overwrite keeps the id, replaces everything, stamps updated_at; orphans of any
    // group are swept.
    exec("UPDATE task_groups SET updated_at = 'then' WHERE id = " + std::to_string(b));
    // No item has this id, so the row belongs to no group, and saving b has to remove it too.
    exec("INSERT INTO task_group_customers (item_id, customer, target) VALUES (99999, 'orphan', 1)");
    EXPECT_EQ(call("task_group_save", {{"payload", {{"id", b}, {"name", "改"}, {"items", {{{"material", "C"}}}}}}}),
              (json{{"id", b}, {"ok", true}}));
    json again = call("task_group_get_by_id", {{"id", b}})["data"];
    EXPECT_EQ(again["name"], "改");
    // The stamp was set to 'then' by hand, so a new one differs even when both saves fall within
    // the same second.
    EXPECT_NE(again["updated_at"], "then");
    EXPECT_EQ(again["items"], json::parse(R"([{"customers": [], "label": "", "material": "C"}])"));
    // The orphan and the three former customers of b are gone, and item C brought none.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_group_customers"), 0);

    // Ids that do not name a live group make a new one.
    EXPECT_EQ(call("task_group_delete", {{"id", a}}), json::parse(R"({"ok": true})"));
    EXPECT_EQ(call("task_group_get_by_id", {{"id", a}}), json::parse(R"({"data": null, "ok": true})"));
    // Zero, a negative number, a fraction, a text and the id of the deleted group each make a new
    // group.
    for (json id : {json(0), json(-3), json(3.5), json("1"), json(a)}) {
        json r = call("task_group_save", {{"payload", {{"id", id}}}});
        EXPECT_NE(r["id"], b) << id;
        EXPECT_NE(r["id"], a) << id;
    }
    // b and the five new ones. Ids count up from 1 in a fresh store, so 3.5 cut to 3 would have
    // overwritten a group made just before, and the list would be one short.
    EXPECT_EQ(call("task_group_list")["data"].size(), 6u);
    EXPECT_EQ(call("task_group_delete", {{"id", 424242}}), json::parse(R"({"ok": true})"));
}

TEST_F(TaskGroups, FailedSaveLeavesNothingAndReadersSkipBadRows) {
    std::int64_t id = call("task_group_save", {{"payload", {{"name", "G"}, {"items", {{{"material", "A"}}}}}}})["id"];
    exec("CREATE TRIGGER refuse BEFORE INSERT ON task_group_customers WHEN NEW.customer = 'bad' BEGIN SELECT RAISE(ABORT, 'bad customer'); END");
    // The refusal comes at the customer, the last row to be written, when item B already stands in
    // place of A.
    json r = call("task_group_save", {{"payload", {{"id", id}, {"name", "H"}, {"items", {{{"material", "B"}, {"customers", {{{"customer", "bad"}}}}}}}}}});
    EXPECT_EQ(r, json::parse(R"({"error": "数据不符合数据库的要求，未能保存（bad customer）", "ok": false})"));
    json g = call("task_group_get_by_id", {{"id", id}})["data"];
    EXPECT_EQ(g["name"], "G");
    EXPECT_EQ(g["items"][0]["material"], "A");

    // A group row that cannot be read is no group; an unreadable item is left out.
    exec("INSERT INTO task_group_items (group_id, material, label, sort) VALUES (" + std::to_string(id) + ", NULL, '', 5)");
    EXPECT_EQ(call("task_group_get_by_id", {{"id", id}})["data"]["items"].size(), 1u);
    // This reaches every group, so all three readers below have nothing left to show.
    exec("UPDATE task_groups SET period = NULL");
    EXPECT_EQ(call("task_group_get_by_id", {{"id", id}}), json::parse(R"({"data": null, "ok": true})"));
    EXPECT_EQ(call("task_group_get"), json::parse(R"({"data": null, "ok": true})"));
    EXPECT_EQ(call("task_group_list"), json::parse(R"({"data": [], "ok": true})"));
}

// Another process is part way through a write: saving a stored group waits for it, as
// saving a new one does, instead of failing at once.
TEST_F(TaskGroups, SaveWaitsForAnotherWriter) {
    std::int64_t id = call("task_group_save", {{"payload", {{"name", "G"}, {"items", {{{"material", "A"}}}}}}})["id"];
    // Both kinds of save are tried because they can behave differently: in SQLite a transaction
    // that has read first and then wants to write may be refused at once, whatever the busy
    // timeout.
    for (bool existing : {true, false}) {
        SCOPED_TRACE(existing);
        // IMMEDIATE takes the write lock right away, so the save meets it however quickly it
        // starts.
        exec("BEGIN IMMEDIATE");
        exec("INSERT INTO product_series (material, series) VALUES ('w" + std::to_string(existing) + "', 's')");
        // The commit needs its own thread, since this one is blocked in the save until the lock is
        // released.
        std::thread finisher([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            exec("COMMIT");
        });
        json payload = {{"name", "H"}, {"items", {{{"material", "B"}, {"customers", {{{"customer", "甲"}, {"target", 2}}}}}}}};
        if (existing) payload["id"] = id;
        json r = call("task_group_save", {{"payload", payload}});
        // Joined before the next round, so that only one thread uses the test's connection and its
        // transaction has ended before another begins.
        finisher.join();
        EXPECT_EQ(r["ok"], true) << r;
        if (existing) {
            EXPECT_EQ(r["id"], id);
        }
    }
    // The first group was overwritten and the second is new. Each holds item B once, so waiting
    // did not store anything twice.
    EXPECT_EQ(query("SELECT g.id, i.material, c.customer, c.target FROM task_groups g JOIN task_group_items i ON "
                    "i.group_id = g.id JOIN task_group_customers c ON c.item_id = i.id ORDER BY g.id"),
              json::parse(R"([[1, "B", "甲", 2.0], [2, "B", "甲", 2.0]])"));
}

TEST_F(TaskGroups, CustomersByMaterial) {
    exec("INSERT INTO sales (period, customer, materialName) VALUES ('2025-08', '乙', '鲜奶'), ('2025-09', '乙', '鲜奶'),"
         "('2025-09', '甲', '鲜奶'), ('2025-09', ' 甲', '鲜奶'), ('2025-09', NULL, '鲜奶'), ('2025-09', '', '鲜奶'),"
         "('2025-09', '丙', ''), ('2025-09', '丁', NULL)");
    // 乙 sold in two months but is listed once, and NULL and empty names are left out. Names are
    // not trimmed, so " 甲" and "甲" are two entries, in code point order: space, 乙, 甲.
    EXPECT_EQ(call("task_group_customers_by_material", {{"material", "鲜奶"}}), json::parse(R"({"data": [" 甲", "乙", "甲"], "ok": true})"));
    // An empty material finds the lines whose name is empty, not those where it is NULL, so 丁 is
    // missing.
    EXPECT_EQ(call("task_group_customers_by_material", {{"material", ""}}), json::parse(R"({"data": ["丙"], "ok": true})"));
    EXPECT_EQ(call("task_group_customers_by_material", {{"material", "无"}}), json::parse(R"({"data": [], "ok": true})"));
    // A material that is no string makes the call itself fail, instead of giving an answer with ok
    // false.
    EXPECT_FALSE(h->call("task_group_customers_by_material", {{"material", 5}}).resolved);
    exec("DROP TABLE sales");
    EXPECT_EQ(call("task_group_customers_by_material", {{"material", "鲜奶"}}), json::parse(R"({"data": [], "ok": true})"));
    poison();
    for (const char* cmd : {"task_group_get", "task_group_list"}) EXPECT_EQ(call(cmd), kPoisoned);
    EXPECT_EQ(call("task_group_save", {{"payload", json::object()}}), kPoisoned);
    EXPECT_EQ(call("task_group_delete", {{"id", 1}}), kPoisoned);
}

}  // namespace
}  // namespace quorin::test
