#include "records/records_fixture.hpp"

#include <cstdlib>

#include "records/customers.hpp"

namespace quorin::test {
namespace {

using Customers = RecordsTest;

TEST_F(Customers, AddReadsEachFieldByItsRule) {
    json r = call("db_add", {{"payload", json::object()}});
    ASSERT_EQ(r["ok"], true);
    std::int64_t id = r["data"]["id"];
    EXPECT_EQ(query("SELECT name, alias, orders, kg, amt, status, credential, balance, brand FROM customers WHERE id = " +
                    std::to_string(id)),
              json::parse(R"([["", "", 0, 0.0, 0.0, "跟进中", "", 0.0, "molbrant"]])"));

    struct Case {
        json payload;
        json stored;  // orders, kg, status, credential, brand
    } cases[] = {
        {{{"orders", 3}, {"kg", 1.5}, {"status", "正常"}, {"credential", "pässwörd"}, {"brand", "x"}},
         json::array({3, 1.5, "正常", "cMOkc3N3w7ZyZA==", "x"})},
        {{{"orders", 3.0}, {"kg", "12"}, {"status", ""}, {"credential", ""}, {"brand", ""}},
         json::array({0, 0.0, "跟进中", "", "molbrant"})},
        {{{"orders", "3"}, {"credential", 42}}, json::array({0, 0.0, "跟进中", "", "molbrant"})},
        {{{"orders", 18446744073709551615ull}, {"credential", nullptr}}, json::array({0, 0.0, "跟进中", "", "molbrant"})},
    };
    for (const auto& c : cases) {
        json rr = call("db_add", {{"payload", c.payload}});
        ASSERT_EQ(rr["ok"], true) << rr;
        EXPECT_EQ(query("SELECT orders, kg, status, credential, brand FROM customers WHERE id = " + rr["data"]["id"].dump()).at(0),
                  c.stored)
            << c.payload;
    }
}

TEST_F(Customers, GetAllListsEveryColumnInIdOrder) {
    EXPECT_EQ(call("db_get_all"), json::parse(R"({"data": [], "ok": true})"));
    call("db_add", {{"payload", {{"name", "乙"}, {"credential", "pw"}}}});
    call("db_add", {{"payload", {{"name", "甲"}}}});
    json r = call("db_get_all");
    ASSERT_EQ(r["data"].size(), 2u);
    EXPECT_EQ(r["data"][0]["name"], "乙");
    EXPECT_EQ(r["data"][0]["credential"], "cHc=");  // handed out as stored
    EXPECT_EQ(r["data"][0].size(), 17u);
    EXPECT_TRUE(r["data"][0]["updated_at"].is_string() || r["data"][0]["updated_at"].is_null());
    EXPECT_LT(r["data"][0]["id"].get<int>(), r["data"][1]["id"].get<int>());

    exec("DROP TABLE customers");
    json gone = call("db_get_all");
    EXPECT_EQ(gone["ok"], false);
    EXPECT_EQ(gone["error"], "no such table: customers");
}

TEST_F(Customers, UpdateTakesWhitelistedColumnsInKeyOrder) {
    std::int64_t id = call("db_add", {{"payload", {{"name", "A"}, {"credential", "old"}, {"status", "正常"}}}})["data"]["id"];
    exec("UPDATE customers SET updated_at = 'before' WHERE id = " + std::to_string(id));

    // Unknown keys, id, created_at and updated_at are ignored, and a key that would be
    // SQL if spliced in never reaches the statement.
    json r = call("db_update", {{"payload", {{"id", id},
                                             {"data", {{"name", "B"}, {"credential", ""}, {"status", nullptr}, {"balance", "十二"},
                                                       {"orders", true}, {"created_at", "x"}, {"updated_at", "y"},
                                                       {"name = 'evil', district", "z"}}}}}});
    EXPECT_EQ(r, json::parse(R"({"ok": true})"));
    EXPECT_EQ(query("SELECT name, credential, status, balance, orders, created_at != 'x', updated_at != 'before' FROM customers"),
              json::parse(R"([["B", "", null, "十二", 1, 1, 1]])"));

    for (json data : {json::object(), json{{"updated_at", "x"}, {"nick", "y"}}, json("text"), json()}) {
        EXPECT_EQ(call("db_update", {{"payload", {{"id", id}, {"data", data}}}}), json::parse(R"({"error": "无有效字段", "ok": false})"))
            << data;
    }
    // An id that matches no row, or one that is not an integer, changes nothing.
    for (json bad_id : {json(999), json("1"), json(1.0), json()}) {
        EXPECT_EQ(call("db_update", {{"payload", {{"id", bad_id}, {"data", {{"name", "C"}}}}}})["ok"], true);
    }
    EXPECT_EQ(scalar("SELECT name FROM customers"), "B");
}

TEST_F(Customers, DeleteByIntegerIdOnly) {
    std::int64_t id = call("db_add", {{"payload", {{"name", "A"}}}})["data"]["id"];
    EXPECT_EQ(call("db_delete", {{"payload", {{"id", std::to_string(id)}}}}), json::parse(R"({"ok": true})"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers"), 1);
    EXPECT_EQ(call("db_delete", {{"payload", {{"id", id}}}}), json::parse(R"({"ok": true})"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers"), 0);
}

TEST_F(Customers, BulkImportSkipsNamelessRowsAndStopsAtTheFailingOne) {
    json rows = json::array({
        {{"name", "A"}, {"status", ""}},
        {{"account", "acc"}, {"credential", "pw"}},
        {{"name", ""}, {"account", ""}},
        {{"name", 5}},
        "not an object",
        {{"name", " "}},
    });
    EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", rows}}}}), json::parse(R"({"data": {"count": 3}, "ok": true})"));
    EXPECT_EQ(query("SELECT name, account, status, credential, brand FROM customers ORDER BY id"),
              json::parse(R"([["A", "", "正常", "", "molbrant"], ["", "acc", "正常", "cHc=", "molbrant"], [" ", "", "正常", "", "molbrant"]])"));
    // The same list again doubles the rows: there is no duplicate test.
    call("db_bulk_import", {{"payload", {{"rows", rows}}}});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers"), 6);

    for (json payload : {json::object(), json{{"rows", nullptr}}, json{{"rows", "x"}}, json(3)}) {
        EXPECT_EQ(call("db_bulk_import", {{"payload", payload}}), json::parse(R"({"data": {"count": 0}, "ok": true})"));
    }

    // The second insert fails: the first stays, the third is never tried.
    exec("DELETE FROM customers");
    exec("CREATE TRIGGER refuse BEFORE INSERT ON customers WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused row'); END");
    json r = call("db_bulk_import", {{"payload", {{"rows", {{{"name", "one"}}, {{"name", "bad"}}, {{"name", "three"}}}}}}});
    EXPECT_EQ(r, json::parse(R"({"data": {"count": 1}, "error": "refused row", "ok": false})"));
    EXPECT_EQ(query("SELECT name FROM customers"), json::parse(R"([["one"]])"));

    exec("DROP TABLE customers");
    EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", {{{"name", "x"}}}}}}}),
              json::parse(R"({"data": {"count": 0}, "error": "no such table: customers", "ok": false})"));
}

// Imports three rows on a connection whose third insert ends the process on the spot.
void import_until_the_process_dies(core::Db& db) {
    {
        auto conn = core::lock_db(db);
        sqlite3_create_function(
            conn->raw(), "die_now", 0, SQLITE_UTF8, nullptr,
            [](sqlite3_context*, int, sqlite3_value**) { std::_Exit(7); }, nullptr, nullptr);
    }
    records::db_bulk_import(db, json{{"rows", {{{"name", "one"}}, {{"name", "two"}}, {{"name", "boom"}}}}});
}

// The import runs in one transaction: a process that dies in the middle of it leaves
// none of its rows behind, where a commit per row would have kept a half import.
TEST_F(Customers, BulkImportCutShortByACrashLeavesNoRows) {
    exec("INSERT INTO customers (name) VALUES ('before')");
    exec("CREATE TRIGGER die BEFORE INSERT ON customers WHEN NEW.name = 'boom' BEGIN SELECT die_now(); END");
    // Forked where it stands, so the child works on this very database file.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(import_until_the_process_dies(*h->db), ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(query("SELECT name FROM customers ORDER BY id"), json::parse(R"([["before"]])"));
}

TEST_F(Customers, PoisonedAndLockedDatabase) {
    lock_file();
    json r = call("db_add", {{"payload", {{"name", "A"}}}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "database is locked");
    unlock_file();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers"), 0);

    poison();
    for (const char* cmd : {"db_get_all", "db_add", "db_update", "db_delete", "db_bulk_import"}) {
        json args = std::string(cmd) == "db_get_all" ? json::object() : json{{"payload", json::object()}};
        EXPECT_EQ(call(cmd, args), kPoisoned) << cmd;
    }
}

TEST_F(Customers, MistypedArgumentsAreRejectedBeforeTheBody) {
    auto r = h->call("db_add", json::object());
    EXPECT_FALSE(r.resolved);
    EXPECT_NE(r.text.find("payload"), std::string::npos) << r.text;
}

}  // namespace
}  // namespace quorin::test
