#include "records/records_fixture.hpp"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>

#include "records/customers.hpp"
#include "sales/master_copy.hpp"
#include "sales/master_reader.hpp"

namespace quorin::test {
namespace {

using Customers = RecordsTest;

TEST_F(Customers, AddReadsEachFieldByItsRule) {
    json r = call("db_add", {{"payload", {{"name", "零"}}}});
    ASSERT_EQ(r["ok"], true);
    std::int64_t id = r["data"]["id"];
    EXPECT_EQ(query("SELECT name, alias, orders, kg, amt, status, credential, balance, brand FROM customers WHERE id = " +
                    std::to_string(id)),
              json::parse(R"([["零", "", 0, 0.0, 0.0, "跟进中", "", 0.0, "molbrant"]])"));

    struct Case {
        json payload;
        json stored;  // orders, kg, status, credential, brand
    } cases[] = {
        {{{"name", "一"}, {"orders", 3}, {"kg", 1.5}, {"status", "正常"}, {"credential", "pässwörd"}, {"brand", "x"}},
         json::array({3, 1.5, "正常", "cMOkc3N3w7ZyZA==", "x"})},
        {{{"name", "二"}, {"orders", 3.0}, {"status", ""}, {"credential", ""}, {"brand", ""}},
         json::array({0, 0.0, "跟进中", "", "molbrant"})},
        {{{"name", "三"}, {"orders", nullptr}, {"kg", nullptr}, {"status", nullptr}, {"credential", nullptr}, {"brand", nullptr}},
         json::array({0, 0.0, "跟进中", "", "molbrant"})},
        {{{"name", "四"}, {"orders", 18446744073709551615ull}, {"credential", nullptr}},
         json::array({0, 0.0, "跟进中", "", "molbrant"})},
    };
    for (const auto& c : cases) {
        json rr = call("db_add", {{"payload", c.payload}});
        ASSERT_EQ(rr["ok"], true) << rr;
        EXPECT_EQ(query("SELECT orders, kg, status, credential, brand FROM customers WHERE id = " + rr["data"]["id"].dump()).at(0),
                  c.stored)
            << c.payload;
    }
}

// A payload that is not an object names nothing to store: every command that writes from
// one refuses it with a reason, and no table gains or loses a row.
TEST_F(Customers, PayloadsThatAreNotObjectsAreRefusedAndNothingIsStored) {
    exec("INSERT INTO customers (name) VALUES ('甲')");
    exec("INSERT INTO product_series (material, series) VALUES ('纯牛奶', '常温')");
    const std::string counts =
        "SELECT (SELECT COUNT(*) FROM customers), (SELECT COUNT(*) FROM task_groups), (SELECT COUNT(*) FROM sales_plan), "
        "(SELECT COUNT(*) FROM product_series)";
    const json before = query(counts);
    const json refused = {{"error", "数据格式错误：payload 应为 JSON 对象"}, {"ok", false}};
    for (const char* command : {"db_add", "db_update", "db_delete", "db_bulk_import", "task_group_save", "plan_save",
                                "product_series_add", "product_series_update", "product_series_delete",
                                "product_series_bulk_replace"}) {
        for (const json& payload : {json(nullptr), json::array(), json::array({json::object()}), json("str"), json(123),
                                    json(true)}) {
            SCOPED_TRACE(std::string(command) + " " + payload.dump());
            EXPECT_EQ(call(command, {{"payload", payload}}), refused);
        }
    }
    EXPECT_EQ(query(counts), before);
    // An object is still served.
    EXPECT_EQ(call("db_add", {{"payload", {{"name", "乙"}}}})["ok"], true);
    EXPECT_EQ(call("task_group_save", {{"payload", json::object()}})["ok"], true);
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
    EXPECT_EQ(gone["error"], "数据库操作失败（no such table: customers）");
}

TEST_F(Customers, UpdateTakesWhitelistedColumnsInKeyOrder) {
    std::int64_t id = call("db_add", {{"payload", {{"name", "A"}, {"credential", "old"}, {"status", "正常"}}}})["data"]["id"];
    exec("UPDATE customers SET updated_at = 'before' WHERE id = " + std::to_string(id));

    // Unknown keys, id, created_at and updated_at are ignored, and a key that would be
    // SQL if spliced in never reaches the statement.
    json r = call("db_update", {{"payload", {{"id", id},
                                             {"data", {{"name", "B"}, {"credential", ""}, {"status", nullptr}, {"balance", 12},
                                                       {"orders", 3}, {"created_at", "x"}, {"updated_at", "y"},
                                                       {"name = 'evil', district", "z"}}}}}});
    EXPECT_EQ(r, json::parse(R"({"ok": true})"));
    EXPECT_EQ(query("SELECT name, credential, status, balance, orders, created_at != 'x', updated_at != 'before' FROM customers"),
              json::parse(R"([["B", "", "", 12.0, 3, 1, 1]])"));

    for (json data : {json::object(), json{{"updated_at", "x"}, {"nick", "y"}}, json("text"), json()}) {
        EXPECT_EQ(call("db_update", {{"payload", {{"id", id}, {"data", data}}}}), json::parse(R"({"error": "无有效字段", "ok": false})"))
            << data;
    }
    // An id that matches no row changes nothing; one that is not an integer is refused.
    EXPECT_EQ(call("db_update", {{"payload", {{"id", 999}, {"data", {{"name", "C"}}}}}})["ok"], true);
    for (json bad_id : {json("1"), json(1.0), json()}) {
        EXPECT_EQ(call("db_update", {{"payload", {{"id", bad_id}, {"data", {{"name", "C"}}}}}}),
                  json::parse(R"({"error": "客户编号无效，未保存", "ok": false})"))
            << bad_id;
    }
    EXPECT_EQ(scalar("SELECT name FROM customers"), "B");
}

TEST_F(Customers, DeleteByIntegerIdOnly) {
    std::int64_t id = call("db_add", {{"payload", {{"name", "A"}}}})["data"]["id"];
    for (json payload : {json{{"id", std::to_string(id)}}, json::object(), json{{"id", nullptr}}, json{{"id", 1.5}}}) {
        EXPECT_EQ(call("db_delete", {{"payload", payload}}), json::parse(R"({"error": "客户编号无效，未删除", "ok": false})"))
            << payload;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers"), 1);
    EXPECT_EQ(call("db_delete", {{"payload", {{"id", 999}}}}), json::parse(R"({"ok": true})"));
    EXPECT_EQ(call("db_delete", {{"payload", {{"id", id}}}}), json::parse(R"({"ok": true})"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers"), 0);
}

TEST_F(Customers, BulkImportSkipsNamelessRowsAndStopsAtTheFailingOne) {
    json rows = json::array({
        {{"name", "A"}, {"status", ""}},
        {{"account", "acc"}, {"name", "\u3000乙 "}, {"credential", "pw"}},
        {{"name", ""}, {"account", ""}},
        "not an object",
        {{"name", " "}},
    });
    EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", rows}}}}),
              json::parse(R"({"data": {"added": 2, "count": 2, "updated": 0}, "ok": true})"));
    EXPECT_EQ(query("SELECT name, account, status, credential, brand FROM customers ORDER BY id"),
              json::parse(R"([["A", "", "正常", "", "molbrant"], ["乙", "acc", "正常", "cHc=", "molbrant"]])"));
    // The same list again finds its rows: one dealer, one row.
    EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", rows}}}}),
              json::parse(R"({"data": {"added": 0, "count": 2, "updated": 2}, "ok": true})"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM customers"), 2);

    for (json payload : {json::object(), json{{"rows", nullptr}}, json{{"rows", "x"}}}) {
        EXPECT_EQ(call("db_bulk_import", {{"payload", payload}}),
                  json::parse(R"({"data": {"added": 0, "count": 0, "updated": 0}, "ok": true})"));
    }

    // The second insert fails: the first stays, the third is never tried.
    exec("DELETE FROM customers");
    exec("CREATE TRIGGER refuse BEFORE INSERT ON customers WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused row'); END");
    json r = call("db_bulk_import", {{"payload", {{"rows", {{{"name", "one"}}, {{"name", "bad"}}, {{"name", "three"}}}}}}});
    EXPECT_EQ(r, json::parse(R"({"data": {"added": 1, "count": 1, "updated": 0}, "error": "数据不符合数据库的要求，未能保存（refused row）", "ok": false})"));
    EXPECT_EQ(query("SELECT name FROM customers"), json::parse(R"([["one"]])"));

    exec("DROP TABLE customers");
    EXPECT_EQ(call("db_bulk_import", {{"payload", {{"rows", {{{"name", "x"}}}}}}}),
              json::parse(R"({"data": {"count": 0}, "error": "数据库操作失败（no such table: customers）", "ok": false})"));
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

// The batch works on a connection of its own, as the phone's import does.
class CustomerBatchTest : public RecordsTest {
protected:
    void SetUp() override {
        RecordsTest::SetUp();
        exec("INSERT INTO customers (id, name, alias, district, owner, orders, kg, amt, status, account, credential, "
             "contact_name, contact_info, balance, brand, updated_at) VALUES "
             "(1, 'A', 'a', 'd', 'o', 3, 1.5, 2.5, 's', 'acc', 'cred', 'cn', 'ci', 9, 'b', 'before'), "
             "(2, 'B', '', '', '', 0, 0, 0, '', 'acc2', '', '', '', 0, '', 'before')");
        own = std::make_unique<core::Connection>(h->open());
    }
    void TearDown() override {
        own.reset();
        RecordsTest::TearDown();
    }
    static constexpr const char* kRow =
        "SELECT id, name, alias, district, owner, orders, kg, amt, status, account, credential, contact_name, "
        "contact_info, balance, brand, updated_at IS NULL, updated_at = 'before', created_at IS NULL FROM customers ORDER BY id";
    std::unique_ptr<core::Connection> own;
};

TEST_F(CustomerBatchTest, AppliesChangesToGivenColumnsAndAddsInStagedOrder) {
    {
        records::CustomerBatch batch(*own);
        batch.change({.id = 1, .name = "新", .alias = ""});
        batch.add({.name = "甲", .alias = "小甲", .district = "东", .account = "x", .credential = "cHc=", .brand = "molbrant",
                   .status = "正常", .contact_name = "", .contact_info = "", .balance = 12.5});
        batch.add({.name = "乙", .account = "y", .brand = "zz", .status = "停用", .stamped = true});
        // Staged only: the register has not changed.
        EXPECT_EQ(scalar("SELECT count(*) FROM customers"), 2);
        core::Tx tx(*own, "BEGIN IMMEDIATE");
        batch.apply();
        tx.commit();
    }
    EXPECT_EQ(query(kRow), json::parse(R"([
        [1,"新","","d","o",3,1.5,2.5,"s","acc","cred","cn","ci",9.0,"b",0,0,0],
        [2,"B","","","",0,0.0,0.0,"","acc2","","","",0.0,"",0,1,0],
        [3,"甲","小甲","东",null,null,null,null,"正常","x","cHc=","","",12.5,"molbrant",1,null,0],
        [4,"乙","","",null,null,null,null,"停用","y","","","",0.0,"zz",0,0,0]])"));
    // Nothing staged stays behind on the connection once the batch is gone.
    core::Stmt temp(*own, "SELECT count(*) FROM sqlite_temp_master");
    ASSERT_TRUE(temp.step());
    EXPECT_EQ(temp.int64(0), 0);
}

TEST_F(CustomerBatchTest, StagingLocksNothingAnotherWriterWaitsFor) {
    records::CustomerBatch batch(*own);
    core::Tx staging(*own);
    batch.add({.name = "甲", .account = "x"});
    batch.change({.id = 2, .status = "正常"});
    // The page's own writer takes the file's write lock at once, mid-staging.
    sqlite3_busy_timeout(side->raw(), 0);
    EXPECT_NO_THROW(exec("BEGIN EXCLUSIVE; UPDATE customers SET name = '页面' WHERE id = 1; COMMIT"));
    staging.commit();
    core::Tx tx(*own, "BEGIN IMMEDIATE");
    batch.apply();
    tx.commit();
    EXPECT_EQ(query("SELECT id, name, status FROM customers ORDER BY id"),
              json::parse(R"([[1,"页面","s"],[2,"B","正常"],[3,"甲",""]])"));
}

TEST_F(CustomerBatchTest, FailedApplyLeavesNothingAndClearForgetsTheStaged) {
    exec("CREATE TRIGGER refuse BEFORE INSERT ON customers WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    records::CustomerBatch batch(*own);
    batch.change({.id = 1, .name = "改"});
    batch.add({.name = "ok"});
    batch.add({.name = "bad"});
    {
        core::Tx tx(*own, "BEGIN IMMEDIATE");
        try {
            batch.apply();
            ADD_FAILURE() << "the refused add went through";
        } catch (const core::DbError& e) {
            EXPECT_STREQ(e.what(), "refused");
        }
    }
    EXPECT_EQ(query("SELECT id, name FROM customers ORDER BY id"), json::parse(R"([[1,"A"],[2,"B"]])"));

    batch.clear();
    batch.add({.name = "later"});
    core::Tx tx(*own, "BEGIN IMMEDIATE");
    batch.apply();
    tx.commit();
    EXPECT_EQ(query("SELECT id, name FROM customers ORDER BY id"), json::parse(R"([[1,"A"],[2,"B"],[3,"later"]])"));
}

TEST_F(Customers, PoisonedAndLockedDatabase) {
    lock_file();
    json r = call("db_add", {{"payload", {{"name", "A"}}}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "数据库正被占用，操作未能完成（database is locked）");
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

namespace quorin::test {
namespace {

// A renamed customer's history follows the new name in the same step, through 编辑 and
// through the phone's batch; when another register row keeps the old name, nothing but the
// register row changes; an empty name is refused, and a failure changes nothing at all.
class RenameTest : public CustomerBatchTest {
protected:
    static constexpr const char* kTables[] = {"sales",      "sales_invoice",    "fetch_log",
                                              "sales_plan", "new_product_plan", "task_group_customers",
                                              "customer_region_override"};
    void seed_history(const std::string& name) {
        for (const char* t : kTables) exec(std::string("INSERT INTO ") + t + " (customer) VALUES ('" + name + "')");
    }
    // How many rows of the history tables name each customer: "name:count ...".
    std::string history() {
        std::string sql;
        for (const char* t : kTables) sql += std::string(sql.empty() ? "" : " UNION ALL ") + "SELECT customer FROM " + t;
        std::string out;
        for (const auto& row : query("SELECT customer, COUNT(*) FROM (" + sql + ") GROUP BY customer ORDER BY customer"))
            out += (out.empty() ? "" : " ") + row[0].get<std::string>() + ":" + std::to_string(row[1].get<int>());
        return out;
    }
};

TEST_F(RenameTest, TheHistoryFollowsTheNewNameInOneStep) {
    struct Case {
        const char* what;
        bool through_batch;
        const char* new_name;
        const char* setup;  // SQL run before the rename
        const char* register_names;
        const char* history;
    };
    const Case cases[] = {
        {"编辑, the only row of that name", false, "A2", "", "A2 B", "A2:7 B:7"},
        {"the phone's import", true, "A2", "", "A2 B", "A2:7 B:7"},
        {"编辑, another row keeps the old name", false, "A2", "INSERT INTO customers (id, name) VALUES (9, 'A')",
         "A2 B A", "A:7 B:7"},
        {"the phone's import, another row keeps the old name", true, "A2",
         "INSERT INTO customers (id, name) VALUES (9, 'A')", "A2 B A", "A:7 B:7"},
        {"to an empty name", false, "", "", "A B", "A:7 B:7"},
        {"a history that cannot move", false, "A2",
         "CREATE TRIGGER refuse BEFORE UPDATE ON fetch_log BEGIN SELECT RAISE(ABORT, 'disk full'); END", "A B", "A:7 B:7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM customers WHERE id > 2; UPDATE customers SET name = 'A' WHERE id = 1; "
             "DROP TRIGGER IF EXISTS refuse");
        for (const char* t : kTables) exec(std::string("DELETE FROM ") + t);
        seed_history("A");
        seed_history("B");
        exec(c.setup);
        std::filesystem::remove(h->dir.data() / "销售数据总表.xlsx");
        if (c.through_batch) {
            records::CustomerBatch batch(*own);
            batch.change({.id = 1, .name = std::string(c.new_name)});
            core::Tx tx(*own, "BEGIN IMMEDIATE");
            EXPECT_EQ(batch.apply(), c.history[1] == '2');
            tx.commit();
        } else {
            json r = call("db_update", {{"payload", {{"id", 1}, {"data", {{"name", c.new_name}}}}}});
            EXPECT_EQ(r["ok"], *c.new_name && std::string(c.what) != "a history that cannot move") << r.dump();
            // The analysis views read the moved history from the rewritten workbook.
            EXPECT_EQ(std::filesystem::exists(h->dir.data() / "销售数据总表.xlsx"), c.history[1] == '2');
        }
        std::string names;
        for (const auto& row : query("SELECT name FROM customers ORDER BY id"))
            names += (names.empty() ? "" : " ") + row[0].get<std::string>();
        EXPECT_EQ(names, c.register_names);
        EXPECT_EQ(history(), c.history);
    }
}

// The workbook people open cannot be written (a folder stands at its name): the rename
// stands, the reply says the workbook was not updated, the views show the new name at
// once, 立即体检 names the copy, and the next start writes it again equal to the store.
TEST_F(RenameTest, AWorkbookThatCannotBeWrittenIsSaidWhileTheRenameStands) {
    register_sales_commands(*h->dispatcher, *h->services);
    const auto workbook = h->dir.data() / "销售数据总表.xlsx";
    auto stale_named = [&] {
        const json checked = call("health_check");
        for (const auto& issue : checked["issues"])
            if (issue["key"] == "stale-master") return true;
        return false;
    };
    struct Case {
        const char* command;
        json payload;
        const char* said;
    } cases[] = {
        {"db_update", {{"id", 1}, {"data", {{"name", "A2"}}}}, "客户已改名，但销售数据总表未能更新："},
        {"db_bulk_import", {{"rows", {{{"name", "A2"}, {"account", "acc"}}}}}, "客户已导入，但销售数据总表未能更新："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        exec("UPDATE customers SET name = 'A' WHERE id = 1; DELETE FROM sales");
        exec("INSERT INTO sales (period, customer, materialCode, qtyEA) VALUES ('2025-08', 'A', 'M1', 1), "
             "('2025-08', 'B', 'M1', 2)");
        std::filesystem::remove_all(workbook);
        std::filesystem::create_directory(workbook);
        json r = call(c.command, {{"payload", c.payload}});
        EXPECT_EQ(r["ok"], false) << r.dump();
        EXPECT_EQ(r["error"].get<std::string>().rfind(c.said, 0), 0u) << r.dump();
        EXPECT_EQ(query("SELECT customer FROM sales ORDER BY qtyEA"), json::parse(R"([["A2"], ["B"]])"));
        json shown = call("sales_read_master");
        ASSERT_EQ(shown["ok"], true) << shown.dump();
        EXPECT_EQ(shown["data"][0]["customer"], "A2");
        EXPECT_TRUE(stale_named());

        // The fault gone, a start writes the copy again: it holds what the views show.
        std::filesystem::remove_all(workbook);
        {
            auto conn = core::lock_db(*h->db);
            sales::mend_master_copy(*conn);
        }
        sales::wait_master_idle();
        shown.erase("periods");
        shown.erase("customers");
        EXPECT_EQ(json::parse(sales::read_master_workbook().text), shown);
        EXPECT_FALSE(stale_named());
    }
}

// Holds the statement whose text contains `sql` on any connection opened from now on,
// until release(): whoever runs it is known to be at that point, with no window of time.
class StatementHold {
public:
    explicit StatementHold(std::string sql) {
        std::lock_guard lock(mutex_);
        sql_ = std::move(sql);
        reached_ = released_ = false;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    ~StatementHold() {
        release();
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    bool wait_reached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(2), [] { return reached_; });  // a hang guard
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &statement, nullptr);
        return SQLITE_OK;
    }
    static int statement(unsigned, void*, void*, void* sql) {
        std::unique_lock lock(mutex_);
        if (released_ || !std::strstr(static_cast<const char*>(sql), sql_.c_str())) return 0;
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [] { return released_; });
        return 0;
    }
    // Static: a connection may still call in after the hold is gone.
    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline std::string sql_;
    static inline bool reached_ = false, released_ = false;
};

// A large store's workbook takes long to write: while it is written after a rename, the
// next command is answered, and the rename's answer still waits to say how the copy went.
TEST_F(RenameTest, OtherCommandsAreAnsweredWhileARenamesWorkbookIsWritten) {
    exec("INSERT INTO sales (period, customer, materialCode, qtyEA) VALUES ('2025-08', 'A', 'M1', 1)");
    StatementHold hold("FROM sales ORDER BY");  // the rewrite's read of every row
    auto rename = std::async(std::launch::async,
                             [&] { return call("db_update", {{"payload", {{"id", 1}, {"data", {{"name", "A2"}}}}}}); });
    ASSERT_TRUE(hold.wait_reached()) << "the workbook was not rewritten";
    auto other = std::async(std::launch::async, [&] { return call("db_get_all"); });
    const bool answered = other.wait_for(std::chrono::minutes(2)) == std::future_status::ready;  // a hang guard
    EXPECT_TRUE(answered) << "db_get_all waited for the workbook";
    EXPECT_EQ(rename.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    hold.release();
    EXPECT_EQ(rename.get(), json::parse(R"({"ok": true})"));
    if (answered) {
        EXPECT_EQ(other.get()["data"][0]["name"], "A2");
    }
    EXPECT_EQ(query("SELECT customer FROM sales"), json::parse(R"([["A2"]])"));
}

}  // namespace
}  // namespace quorin::test
