/*
 * Drives the product_series commands, and once the upsert routine beneath them, against a real
 * temporary database. Rows are seeded and read back through the fixture's side connection, so a
 * check sees only what a command has committed. Within a test the steps build on each other: later
 * expectations depend on rows left by earlier calls, and dropping a table or poisoning the
 * database comes last because the steps after it rely on that damage.
 */
#include "records/product_series.hpp"
#include "records/records_fixture.hpp"

namespace quorin::test {
namespace {

using ProductSeries = RecordsTest;

// Add trims material and series, stores a missing l1 as an empty text and leaves updated_at null;
// a successful update is what sets it.
TEST_F(ProductSeries, AddUpdateDeleteAndTheirTexts) {
    json r = call("product_series_add", {{"payload", {{"material", "  鲜奶A  "}, {"series", " 低温 "}}}});
    ASSERT_EQ(r["ok"], true);
    std::int64_t id = r["id"];
    // The new id sits at the top level of the reply, not under data.
    EXPECT_FALSE(r.contains("data"));
    EXPECT_EQ(query("SELECT material, series, l1, updated_at FROM product_series"), json::parse(R"([["鲜奶A", "低温", "", null]])"));

    // Material is checked before series, so a payload with both empty reports the material.
    // Ideographic spaces (U+3000) are trimmed like plain ones, and a number counts as empty. The
    // last case collides with the trimmed form of the row added above.
    struct Case {
        json payload;
        const char* error;
    } refused[] = {
        {{{"material", "X"}, {"series", ""}}, "产品系列必填"},
        {{{"material", ""}, {"series", ""}}, "物料描述必填"},
        {{{"material", " \u3000 "}, {"series", "S"}}, "物料描述必填"},
        {{{"material", 5}, {"series", "S"}}, "物料描述必填"},
        {{{"material", "鲜奶A"}, {"series", "常温"}}, "该物料已存在（UNIQUE constraint failed: product_series.material）"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(call("product_series_add", {{"payload", c.payload}}), (json{{"error", c.error}, {"ok", false}})) << c.payload;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_series"), 1);

    std::int64_t other = call("product_series_add", {{"payload", {{"material", "B"}, {"series", "S"}, {"l1", "L"}}}})["id"];
    EXPECT_EQ(call("product_series_update", {{"payload", {{"id", id}, {"material", " 鲜奶B "}, {"series", "常温"}, {"l1", " 乳品 "}}}}),
              json::parse(R"({"ok": true})"));
    EXPECT_EQ(query("SELECT material, series, l1, updated_at IS NOT NULL FROM product_series WHERE id = " + std::to_string(id)),
              json::parse(R"([["鲜奶B", "常温", "乳品", 1]])"));
    // Renaming onto the other row's material hits the same unique constraint as an add, and gives
    // the same text.
    json clash = call("product_series_update", {{"payload", {{"id", id}, {"material", "B"}, {"series", "S"}}}});
    EXPECT_EQ(clash["ok"], false);
    EXPECT_EQ(clash["error"], "该物料已存在（UNIQUE constraint failed: product_series.material）") << clash;
    // No id, a text id or an unknown id: nothing changes, still ok.
    for (json bad : {json(), json("1"), json(424242)}) {
        EXPECT_EQ(call("product_series_update", {{"payload", {{"id", bad}, {"material", "Z"}, {"series", "Z"}}}}), json::parse(R"({"ok": true})"));
        EXPECT_EQ(call("product_series_delete", {{"payload", {{"id", bad}}}}), json::parse(R"({"ok": true})"));
    }
    EXPECT_EQ(call("product_series_delete", {{"payload", {{"id", other}}}}), json::parse(R"({"ok": true})"));
    json all = call("product_series_get_all");
    // One row, still named 鲜奶B, shows that the bad ids above neither renamed nor deleted anything.
    // The size check pins the number of fields per row, so adding one to the reply breaks this
    // test.
    ASSERT_EQ(all["data"].size(), 1u);
    EXPECT_EQ(all["data"][0]["material"], "鲜奶B");
    EXPECT_EQ(all["data"][0].size(), 5u);
}

// Values are compared as stored, without trimming: a single blank counts as non-empty and sorts
// first (0x20), then a (0x61), then 乳, whose UTF-8 form starts with 0xE4. A系列 occurs twice and is
// listed once.
TEST_F(ProductSeries, MetaListsDistinctNonEmptyValuesInByteOrder) {
    exec("INSERT INTO product_series (material, series, l1) VALUES ('1', 'B系列', '乳'), ('2', 'A系列', ''), ('3', 'A系列', NULL),"
         "('4', '', ' '), ('5', NULL, 'a')");
    EXPECT_EQ(call("product_series_get_meta"), json::parse(R"({"data": {"l1List": [" ", "a", "乳"], "seriesList": ["A系列", "B系列"]}, "ok": true})"));
    exec("INSERT INTO product_series (material, series, l1) VALUES ('6', X'37', 'b')");  // a blob makes its list unreadable
    // The two lists fail separately: the blob empties seriesList, while l1List still gains the b
    // from the same row.
    EXPECT_EQ(call("product_series_get_meta"), json::parse(R"({"data": {"l1List": [" ", "a", "b", "乳"], "seriesList": []}, "ok": true})"));
    exec("DROP TABLE product_series");
    // With the table gone, meta still answers ok with empty lists, whereas get_all and add report
    // the error.
    EXPECT_EQ(call("product_series_get_meta"), json::parse(R"({"data": {"l1List": [], "seriesList": []}, "ok": true})"));
    EXPECT_EQ(call("product_series_get_all")["error"], "数据库操作失败（no such table: product_series）");
    EXPECT_EQ(call("product_series_add", {{"payload", {{"material", "X"}, {"series", "S"}}}})["error"], "数据库操作失败（no such table: product_series）");
}

// Entries are applied in list order and matched on the exact material text. Unlike add, this
// command does not trim, so " A " becomes a row of its own.
TEST_F(ProductSeries, BulkReplaceUpsertsAndOptionallyDeletesTheRest) {
    exec("INSERT INTO product_series (material, series, l1) VALUES ('A', 'old', 'L'), ('keep', 'K', 'KL')");
    json products = json::array({
        {{"material", "A"}, {"series", "新"}},             // no l1: the category is cleared
        {{"material", "X"}, {"series", ""}},              // skipped
        {{"material", " A "}, {"series", "S"}, {"l1", 3}}, // stored as is, distinct from "A"
        {{"material", "D"}, {"series", 5}},               // skipped
        {{"material", "A"}, {"series", "后"}, {"l1", "L2"}, {"id", 99}},
    });
    // The count is of entries stored, not of rows: A twice and " A " once make 3, though only two
    // rows are touched.
    EXPECT_EQ(call("product_series_bulk_replace", {{"payload", {{"products", products}}}}), json::parse(R"({"data": {"count": 3}, "ok": true})"));
    // A ends with the values of its last entry and has updated_at set, since it already existed.
    // It still comes first by id, so the 99 in the payload was ignored. The numeric l1 of " A " is
    // stored as an empty text.
    EXPECT_EQ(query("SELECT material, series, l1, updated_at IS NOT NULL FROM product_series ORDER BY id"),
              json::parse(R"([["A", "后", "L2", 1], ["keep", "K", "KL", 0], [" A ", "S", "", 0]])"));
    // A missing or non-list products value stores nothing and, without deleteMissing, deletes
    // nothing either; the three rows remain.
    for (json payload : {json::object(), json{{"products", "x"}}}) {
        EXPECT_EQ(call("product_series_bulk_replace", {{"payload", payload}}), json::parse(R"({"data": {"count": 0}, "ok": true})"));
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM product_series"), 3);

    // The overwrite import: what the list does not store goes, in the same transaction.
    json r = call("product_series_bulk_replace",
                  {{"payload", {{"deleteMissing", true}, {"products", {{{"material", "A"}, {"series", "S"}}, {{"material", "keep"}, {"series", ""}}}}}}});
    EXPECT_EQ(r, json::parse(R"({"data": {"count": 1}, "ok": true})"));
    // Being named in the list is not enough to survive: the entry for keep has an empty series and
    // is skipped, so its existing row is deleted, as is " A ".
    EXPECT_EQ(query("SELECT material FROM product_series"), json::parse(R"([["A"]])"));

    // A failing entry rolls the whole list back, deletions included.
    exec("INSERT INTO product_series (material, series) VALUES ('B', 'S')");
    exec("CREATE TRIGGER refuse BEFORE INSERT ON product_series WHEN NEW.material = 'bad' BEGIN SELECT RAISE(ABORT, 'bad material'); END");
    r = call("product_series_bulk_replace",
             {{"payload", {{"deleteMissing", true}, {"products", {{{"material", "C"}, {"series", "S"}}, {{"material", "bad"}, {"series", "S"}}}}}}});
    EXPECT_EQ(r, json::parse(R"({"error": "数据不符合数据库的要求，未能保存（bad material）", "ok": false})"));
    // Had the call kept any of its work, C would be here or A and B would be gone.
    EXPECT_EQ(query("SELECT material FROM product_series ORDER BY material"), json::parse(R"([["A"], ["B"]])"));
}

// Calls the routine directly on a connection of its own. The side connection sees the result at
// once, so the write is committed by the time the routine returns.
TEST_F(ProductSeries, UpsertRoutineCountsAndRollsBack) {
    auto conn = h->open();
    auto r = records::upsert_product_series(conn, json::parse(R"([{"material": "A", "series": "S", "l1": "L"}, {"material": "B", "series": ""},
                                                                  {"material": "", "series": "S"}])"));
    EXPECT_TRUE(r.ok());
    // Of three entries, one lacks a series and one a material, which leaves 1.
    EXPECT_EQ(r.count, 1);
    r = records::upsert_product_series(conn, json::parse(R"([{"material": "A", "series": "T"}])"));
    EXPECT_EQ(r.count, 1);
    // The second list gives no l1, so the L stored before is cleared rather than kept.
    EXPECT_EQ(query("SELECT series, l1 FROM product_series"), json::parse(R"([["T", ""]])"));
    exec("DROP TABLE product_series");
    r = records::upsert_product_series(conn, json::parse(R"([{"material": "A", "series": "T"}])"));
    // ASSERT rather than EXPECT, so that the test stops before reading an error that is not set.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(*r.error, "数据库操作失败（no such table: product_series）");
}

// 鲜奶 has four sales rows across two customers, and 2025-09 occurs twice, hence count 4 but three
// months in ascending order. Empty and NULL names are left out; a NULL period still counts as a
// row but adds no month.
TEST_F(ProductSeries, UnmatchedMaterialsWithCountsAndMonths) {
    // The leading blank in the second material is deliberate: names must match exactly, so 大小写
    // stays unmatched.
    exec("INSERT INTO product_series (material, series) VALUES ('已配', 'S'), (' 大小写', 'S')");
    exec("INSERT INTO sales (period, customer, materialName) VALUES ('2025-09', 'a', '鲜奶'), ('2025-07', 'a', '鲜奶'), ('2025-08', 'b', '鲜奶'),"
         "('2025-09', 'a', '鲜奶'), ('2025-09', 'a', '已配'), (NULL, 'a', '无期'), ('2025-09', 'a', '大小写'), ('2025-09', 'a', ''),"
         "('2025-09', 'a', NULL)");
    json r = call("product_series_get_unmatched");
    ASSERT_EQ(r["ok"], true);
    json list = r["data"]["unmatched"];
    ASSERT_EQ(list.size(), 3u) << list;
    EXPECT_EQ(list[0], json::parse(R"({"count": 4, "materialName": "鲜奶", "months": ["2025-07", "2025-08", "2025-09"]})"));
    // Both remaining entries have count 1, so the test accepts them in either order.
    json rest = json::array({list[1], list[2]});
    EXPECT_TRUE(rest.dump().find(R"({"count":1,"materialName":"无期","months":[]})") != std::string::npos) << rest;
    EXPECT_TRUE(rest.dump().find(R"({"count":1,"materialName":"大小写","months":["2025-09"]})") != std::string::npos) << rest;

    exec("DROP TABLE product_series");
    // Without the dictionary nothing is matched, so 已配 joins the other three.
    EXPECT_EQ(call("product_series_get_unmatched")["data"]["unmatched"].size(), 4u);
    exec("INSERT INTO sales (period, customer, materialName) VALUES ('2025-09', 'a', X'3132')");
    // A blob as material name fails the whole read instead of being skipped.
    EXPECT_EQ(call("product_series_get_unmatched")["ok"], false);
    exec("DROP TABLE sales");
    EXPECT_EQ(call("product_series_get_unmatched"), json::parse(R"({"error": "数据库操作失败（no such table: sales）", "ok": false})"));
    // Last, because every later command sees the poisoned database. The empty payloads below show
    // that this failure is reported ahead of the payload's own errors, such as the missing
    // material in add.
    poison();
    for (const char* cmd : {"product_series_get_all", "product_series_get_meta", "product_series_get_unmatched"}) EXPECT_EQ(call(cmd), kPoisoned);
    for (const char* cmd : {"product_series_add", "product_series_update", "product_series_delete", "product_series_bulk_replace"})
        EXPECT_EQ(call(cmd, {{"payload", json::object()}}), kPoisoned);
}

}  // namespace
}  // namespace quorin::test
