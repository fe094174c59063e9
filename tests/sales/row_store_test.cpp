#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/rows.hpp"
#include "core/schema.hpp"
#include "sales/row_store.hpp"
#include "support/harness.hpp"

namespace quorin::sales {
namespace {

using core::Connection;
using core::Stmt;

class RowStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        conn.emplace(Connection::open(dir.root() / "t.db"));
        core::ensure_core_tables(*conn);
        add_customer("华东经销商", "华东");
        add_customer("华北经销商", "");
        add_customer("西南经销商", nullptr);
        add_customer("别名冲突户", "华北经销商");  // this alias is another customer's name
    }
    void add_customer(const std::string& name, const json& alias) {
        Stmt st(*conn, "INSERT INTO customers (name, alias) VALUES (?1, ?2)");
        st.bind(1, name).bind_json(2, alias);
        st.run();
    }
    json query(const std::string& sql) {
        Stmt st(*conn, sql);
        auto r = core::rows_to_json(st);
        EXPECT_TRUE(r.ok()) << r.error;
        return r.rows;
    }
    static json sale(const std::string& period, const std::string& customer, const std::string& code, double qty) {
        return json{{"period", period},       {"customer", customer}, {"materialCode", code},
                    {"materialName", "纯牛奶" + code}, {"qtyEA", qty},       {"qtyGiftEA", 1},
                    {"qtyNetWeight", 2.5},    {"taxableRevenue", 113}, {"tax", 13},
                    {"netRevenue", 100}};
    }
    test::TempDataDir dir;
    std::optional<Connection> conn;
};

TEST_F(RowStoreTest, ResolvesAliasesAndRefusesUnregisteredNames) {
    std::vector<json> rows = {
        sale("2025-09", "华东", "M1", 10),          // alias -> 华东经销商
        sale("2025-09", "未登记甲", "M1", 1),
        json{{"period", "2025-09"}},                 // blank: no customer, no materialName
        sale("2025-09", "华北经销商", "M2", 2),      // alias of 别名冲突户 wins over the name
        sale("2025-09", "未登记乙", "M1", 1),
        sale("2025-09", "未登记甲", "M2", 1),        // listed once
        sale("2025-09", "西南经销商", "M3", 3),      // plain registered name
        sale("2025-09", "", "M4", 3),                // empty name: refused, not listed
        sale("2025-09", "华东 ", "M5", 3),           // no trimming: unregistered
        json::array({1, 2}),                         // not an object: blank
    };
    json s = import_sales_rows(*conn, rows);
    EXPECT_EQ(s, (json{{"inserted", 3},
                       {"updated", 0},
                       {"skipped", 0},
                       {"total", 10},
                       {"blockedCount", 3},
                       {"blocked", {"未登记甲", "未登记乙", "华东 "}},
                       {"failed", json::array()}}));
    EXPECT_EQ(query("SELECT customer, materialCode FROM sales ORDER BY id"),
              json::parse(R"([{"customer":"华东经销商","materialCode":"M1"},
                              {"customer":"别名冲突户","materialCode":"M2"},
                              {"customer":"西南经销商","materialCode":"M3"}])"));
}

TEST_F(RowStoreTest, StoresValuesByTypeAndEmptyTextNeverNull) {
    json row = sale("2025-09", "华东经销商", "M1", 12);
    row["qtyGiftEA"] = "12.5";  // a number sent as text is stored as 0
    row["tax"] = nullptr;
    row["region"] = 5;  // not text: empty
    row["productSeries"] = "常温奶";
    row["extra"] = "ignored";
    import_sales_rows(*conn, {row});
    EXPECT_EQ(query("SELECT period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, "
                    "qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, "
                    "productSubcategory, typeof(qtyEA) AS t FROM sales"),
              json::parse(R"([{"period":"2025-09","region":"","customer":"华东经销商","owner":"","materialCode":"M1",
                  "materialName":"纯牛奶M1","qtyEA":12.0,"qtyGiftEA":0.0,"qtyNetWeight":2.5,"taxableRevenue":113.0,
                  "tax":0.0,"netRevenue":100.0,"productSeries":"常温奶","productCategory":"",
                  "productSubcategory":"","t":"real"}])"));
}

// A month read again becomes the customer's lines of that month, whatever was stored:
// lines the portal no longer lists go, every listed line is kept, fills come from the
// stored line of the same material, and other months and customers are left alone.
TEST_F(RowStoreTest, AMonthReadReplacesTheCustomersLinesOfThatMonth) {
    struct Case {
        const char* what;
        std::vector<json> read;       // the second read of 华东经销商's 2025-09
        const char* lines;            // its stored "code:qty" lines afterwards, in id order
        json counts;                  // inserted, updated, skipped
    };
    json m2_filled = sale("2025-09", "华东", "M2", 20);
    m2_filled["owner"] = "李四";
    const Case cases[] = {
        {"read again with more cases and a new line", {sale("2025-09", "华东", "M1", 100), sale("2025-09", "华东", "M2", 20),
                                                       sale("2025-09", "华东", "M3", 5)},
         "M1:100 M2:20 M3:5", {1, 1, 1}},
        {"a correction drops a line", {sale("2025-09", "华东", "M1", 10)}, "M1:10", {0, 0, 1}},
        {"two lines of one material", {sale("2025-09", "华东", "M1", 10), sale("2025-09", "华东经销商", "M1", 4)},
         "M1:10 M1:4", {0, 1, 1}},
        {"the same lines again", {sale("2025-09", "华东", "M1", 10), m2_filled}, "M1:10 M2:20", {0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        conn->exec("DELETE FROM sales");
        import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 10), sale("2025-09", "华东", "M2", 20),
                                  sale("2025-10", "华东", "M1", 7), sale("2025-09", "西南经销商", "M1", 3)});
        conn->exec("UPDATE sales SET region='菏泽-东区', owner='张三', productSeries='常温奶', productCategory='奶', "
                   "productSubcategory='纯奶' WHERE materialCode='M1'");
        json s = import_sales_rows(*conn, c.read);
        EXPECT_EQ((json{s["inserted"], s["updated"], s["skipped"]}), c.counts) << s;
        json lines = query("SELECT group_concat(materialCode || ':' || CAST(qtyEA AS INTEGER), ' ') AS l FROM "
                           "(SELECT * FROM sales WHERE period='2025-09' AND customer='华东经销商' ORDER BY id)");
        EXPECT_EQ(lines[0]["l"], c.lines);
        // Fills of M1 stay with every M1 line; a crawled owner replaces the stored one.
        EXPECT_EQ(query("SELECT DISTINCT region, owner, productSubcategory FROM sales WHERE period='2025-09' AND "
                        "customer='华东经销商' AND materialCode='M1'"),
                  json::parse(R"([{"region":"菏泽-东区","owner":"张三","productSubcategory":"纯奶"}])"));
        EXPECT_EQ(query("SELECT period, customer, qtyEA FROM sales WHERE NOT (period='2025-09' AND customer='华东经销商') "
                        "ORDER BY id"),
                  json::parse(R"([{"period":"2025-10","customer":"华东经销商","qtyEA":7.0},
                                  {"period":"2025-09","customer":"西南经销商","qtyEA":3.0}])"));
    }
    // A read with no lines changes nothing.
    EXPECT_EQ(import_sales_rows(*conn, {})["total"], 0);
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sales")[0]["n"], 4);
}

// A group read again unchanged -- the same lines in the same order, stored as writing
// them would leave them -- is left alone: nothing is written, its lines keep their ids and
// every line counts as skipped. Any difference replaces the whole group.
TEST_F(RowStoreTest, AGroupReadAgainUnchangedIsNotWritten) {
    struct Case {
        const char* what;
        const char* stored_change;  // applied to the stored group before the second read
        std::vector<json> read;     // the second read of 华东经销商's 2025-09
        bool written;
        const char* lines;          // its stored "code:qty" lines afterwards, in id order
    };
    const std::vector<json> first = {sale("2025-09", "华东", "M1", 10), sale("2025-09", "华东", "M2", 20),
                                     sale("2025-09", "华东", "M1", 4)};
    const Case cases[] = {
        {"the same lines", "", first, false, "M1:10 M2:20 M1:4"},
        {"the same lines, filled from the stored ones", "UPDATE sales SET owner='张三', region='菏泽'", first, false,
         "M1:10 M2:20 M1:4"},
        {"a later material filled, the lines before it not", "UPDATE sales SET owner='张三' WHERE materialCode='M2'",
         first, false, "M1:10 M2:20 M1:4"},
        {"a material's later line filled, its first line not",
         "UPDATE sales SET owner='张三' WHERE id = (SELECT MAX(id) FROM sales WHERE customer='华东经销商')", first, true,
         "M1:10 M2:20 M1:4"},
        {"one quantity changed", "", {first[0], sale("2025-09", "华东", "M2", 21), first[2]}, true, "M1:10 M2:21 M1:4"},
        {"the same lines in another order", "", {first[1], first[0], first[2]}, true, "M2:20 M1:10 M1:4"},
        {"one line fewer", "", {first[0], first[1]}, true, "M1:10 M2:20"},
        {"a stored NULL read as empty", "UPDATE sales SET productSeries=NULL WHERE materialCode='M2'", first, true,
         "M1:10 M2:20 M1:4"},
        {"stored bytes in a text column", "UPDATE sales SET owner=CAST('张三' AS BLOB) WHERE customer='华东经销商'", first,
         true, "M1:10 M2:20 M1:4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        conn->exec("DELETE FROM sales");
        import_sales_rows(*conn, first);
        import_sales_rows(*conn, {sale("2025-09", "西南经销商", "M1", 3)});
        if (*c.stored_change) conn->exec(c.stored_change);
        const json ids_before = query("SELECT id FROM sales ORDER BY id");
        const auto changes_before = sqlite3_total_changes64(conn->raw());

        json s = import_sales_rows(*conn, c.read);
        const bool written = sqlite3_total_changes64(conn->raw()) != changes_before;
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(query("SELECT id FROM sales ORDER BY id") == ids_before, !c.written);
        if (!c.written) {
            EXPECT_EQ((json{s["inserted"], s["updated"], s["skipped"]}), json({0, 0, 3})) << s;
        }
        json lines = query("SELECT group_concat(materialCode || ':' || CAST(qtyEA AS INTEGER), ' ') AS l FROM "
                           "(SELECT * FROM sales WHERE period='2025-09' AND customer='华东经销商' ORDER BY id)");
        EXPECT_EQ(lines[0]["l"], c.lines);
        EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sales WHERE typeof(owner) != 'text' OR typeof(productSeries) != 'text'"),
                  json::parse(R"([{"n":0}])"));
        EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sales WHERE customer='西南经销商'"), json::parse(R"([{"n":1}])"));
    }
}

TEST_F(RowStoreTest, AFailingLineLeavesItsGroupAsStoredAndTheOthersGoIn) {
    import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "华东", "M2", 1)});
    conn->exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON sales WHEN NEW.materialCode = 'BAD' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    json s = import_sales_rows(
        *conn, {sale("2025-09", "华东", "M1", 9), sale("2025-09", "华东", "BAD", 1), sale("2025-09", "西南经销商", "M3", 1)});
    EXPECT_EQ(s["inserted"], 1);
    EXPECT_EQ(s["total"], 3);
    EXPECT_EQ(s["failed"], json::parse(R"([{"period":"2025-09","customer":"华东经销商","reason":"数据不符合数据库的要求，未能保存（refused）"}])"));
    EXPECT_EQ(query("SELECT materialCode, qtyEA FROM sales ORDER BY id"),
              json::parse(R"([{"materialCode":"M1","qtyEA":1.0},{"materialCode":"M2","qtyEA":1.0},
                              {"materialCode":"M3","qtyEA":1.0}])"));
    EXPECT_NE(sqlite3_get_autocommit(conn->raw()), 0) << "connection left inside a transaction";
}

TEST_F(RowStoreTest, RowsBeforeAFailureThatDropsTheTransactionAreKept) {
    // RAISE(ROLLBACK) ends the whole transaction, as a full disk would: the rows stored
    // before it must not vanish with it.
    conn->exec("CREATE TRIGGER drop_tx BEFORE INSERT ON sales WHEN NEW.materialCode = 'BAD' "
               "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END");
    json s = import_sales_rows(
        *conn, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "华北经销商", "BAD", 1), sale("2025-09", "西南经销商", "M2", 1)});
    EXPECT_EQ(s["inserted"], 2);
    EXPECT_EQ(query("SELECT materialCode FROM sales ORDER BY id"),
              json::parse(R"([{"materialCode":"M1"},{"materialCode":"M2"}])"));
    EXPECT_NE(sqlite3_get_autocommit(conn->raw()), 0);
}

TEST_F(RowStoreTest, InsideACallersTransactionLeavesItOpen) {
    core::Tx tx(*conn);
    json s = import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 1)});
    EXPECT_EQ(s["inserted"], 1);
    EXPECT_EQ(sqlite3_get_autocommit(conn->raw()), 0);
    tx.commit();
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sales")[0]["n"], 1);
}

TEST_F(RowStoreTest, BusyDatabaseStoresNothingAndLeavesNoTransaction) {
    sqlite3_busy_timeout(conn->raw(), 20);
    auto reader = Connection::open(dir.root() / "t.db");
    core::Tx read_tx(reader);
    Stmt hold(reader, "SELECT COUNT(*) FROM customers");
    hold.step();  // a shared lock: commits of the writer fail busy
    json s = import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "华东", "M2", 1)});
    EXPECT_EQ(s["inserted"], 0);
    EXPECT_EQ(s["total"], 2);
    EXPECT_NE(sqlite3_get_autocommit(conn->raw()), 0);
    hold.reset();
    read_tx.commit();
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sales")[0]["n"], 0);
    // and the next call goes through
    EXPECT_EQ(import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 1)})["inserted"], 1);
}

TEST_F(RowStoreTest, MissingTables) {
    test::TempDataDir other;
    auto bare = Connection::open(other.root() / "bare.db");
    json s = import_sales_rows(bare, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "", "M2", 1)});
    EXPECT_EQ(s, (json{{"inserted", 0}, {"updated", 0}, {"skipped", 0}, {"total", 2}, {"blockedCount", 1},
                       {"blocked", {"华东"}}, {"failed", json::array()}}));
    bare.exec("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, alias TEXT)");
    bare.exec("INSERT INTO customers (name) VALUES ('华东')");
    s = import_sales_rows(bare, {sale("2025-09", "华东", "M1", 1)});
    EXPECT_EQ(s["inserted"], 0);
    EXPECT_EQ(s["blockedCount"], 0);
    // No table to store in: the group is named as not stored.
    EXPECT_EQ(s["failed"], json::parse(R"([{"period":"2025-09","customer":"华东","reason":""}])"));
    EXPECT_EQ(import_sales_rows(bare, {}),
              (json{{"inserted", 0}, {"updated", 0}, {"skipped", 0}, {"total", 0}, {"blockedCount", 0},
                    {"blocked", json::array()}, {"failed", json::array()}}));
}

// ---------------------------------------------------------------- invoices

json invoice(const std::string& period, const std::string& customer, const std::string& no, double amount) {
    return json{{"period", period},         {"customer", customer}, {"billDate", "2025-09-03"},
                {"invoiceNos", no},         {"materialCode", "M1"}, {"materialName", "纯牛奶"},
                {"qtyEA", 1},               {"totalAmount", amount}, {"receivable", amount}};
}

// A lookup that fails on a damaged page is the group's failure in the user's words: never
// "not registered" (stored nothing, named nobody as failed), never "no stored lines" (the
// new lines went in beside the old ones and the month counted twice).
TEST_F(RowStoreTest, ALookupThatCannotBeReadFailsItsGroup) {
    const std::filesystem::path path = dir.root() / "t.db";
    auto name_of = [](int i) { return "受损测试经销商" + std::to_string(10000 + i); };
    {
        core::Tx tx(*conn);
        Stmt add(*conn, "INSERT INTO customers (name, alias) VALUES (?1, '')");
        Stmt line(*conn, "INSERT INTO sales_invoice (period, customer, invoiceNos, receivable) VALUES ('2025-09', ?1, 'OLD', 10)");
        for (int i = 0; i < 600; ++i) {
            add.reset(), add.bind(1, name_of(i)).run();
            line.reset(), line.bind(1, name_of(i)).run();
        }
        tx.commit();
    }
    core::ensure_sales_indexes(*conn);
    struct Case {
        const char* damaged;
        bool invoices;
    };
    for (const Case c : {Case{"customers", false}, Case{"sales_invoice_bills", true}}) {
        SCOPED_TRACE(c.damaged);
        test::TempDataDir copy_dir;
        const auto copy = copy_dir.root() / "t.db";
        std::filesystem::copy_file(path, copy);
        ASSERT_GE(test::damage_leaf_page(copy, c.damaged), 3);
        auto damaged = Connection::open(copy);
        // Every dealer's month read again, two lines each.
        std::vector<json> rows;
        for (int i = 0; i < 600; ++i)
            for (const char* no : {"N1", "N2"})
                rows.push_back(c.invoices ? invoice("2025-09", name_of(i), no, 20) : sale("2025-09", name_of(i), no, 1));
        json s = c.invoices ? import_invoice_rows(damaged, rows, true) : import_sales_rows(damaged, rows);
        ASSERT_FALSE(s["failed"].empty()) << s.dump().substr(0, 300);
        for (const json& f : s["failed"])
            EXPECT_EQ(f["reason"].get<std::string>().rfind("数据库文件已损坏（", 0), 0u) << f.dump();
        if (!c.invoices) {
            EXPECT_EQ(s["blocked"], json::array());
            continue;
        }
        // Each dealer holds its old line or its two new ones, never both.
        Stmt held(damaged, "SELECT customer, COUNT(*), SUM(invoiceNos = 'OLD') FROM sales_invoice NOT INDEXED GROUP BY customer");
        while (held.step()) EXPECT_TRUE(held.int64(1) == 1 || held.int64(2) == 0) << held.text(0) << " " << held.int64(1);
    }
}

TEST_F(RowStoreTest, InvoiceGroupReplacesStoredLines) {
    import_invoice_rows(*conn, {invoice("2025-09", "甲", "A1", 1), invoice("2025-09", "甲", "A2", 2),
                                invoice("2025-09", "乙", "B1", 3), invoice("2025-08", "甲", "C1", 4)},
                        true);
    json s = import_invoice_rows(*conn, {invoice("2025-09", "甲", "N1", 9), invoice("2025-10", "甲", "N2", 9),
                                         invoice("2025-10", "甲", "N2", 9), json::object()},
                                 true);
    EXPECT_EQ(s, (json{{"inserted", 4}, {"skipped", 0}, {"failed", json::array()}}));
    EXPECT_EQ(query("SELECT period, customer, invoiceNos, region FROM sales_invoice ORDER BY period, customer, id"),
              json::parse(R"([
        {"period":"","customer":"","invoiceNos":"","region":""},
        {"period":"2025-08","customer":"甲","invoiceNos":"C1","region":""},
        {"period":"2025-09","customer":"乙","invoiceNos":"B1","region":""},
        {"period":"2025-09","customer":"甲","invoiceNos":"N1","region":""},
        {"period":"2025-10","customer":"甲","invoiceNos":"N2","region":""},
        {"period":"2025-10","customer":"甲","invoiceNos":"N2","region":""}])"));
}

TEST_F(RowStoreTest, InvoiceGroupSkippedWhenStoredAndOverwriteOff) {
    import_invoice_rows(*conn, {invoice("2025-09", "甲", "A1", 1)}, false);
    json s = import_invoice_rows(
        *conn, {invoice("2025-09", "甲", "X1", 1), invoice("2025-09", "乙", "Y1", 1), invoice("2025-09", "甲", "X2", 1)},
        false);
    EXPECT_EQ(s, (json{{"inserted", 1}, {"skipped", 2}, {"failed", json::array()}}));
    EXPECT_EQ(query("SELECT invoiceNos FROM sales_invoice ORDER BY id"),
              json::parse(R"([{"invoiceNos":"A1"},{"invoiceNos":"Y1"}])"));
    EXPECT_EQ(import_invoice_rows(*conn, {}, false), (json{{"inserted", 0}, {"skipped", 0}, {"failed", json::array()}}));
}

TEST_F(RowStoreTest, FailedInvoiceInsertRollsTheGroupBack) {
    import_invoice_rows(*conn, {invoice("2025-09", "甲", "OLD1", 1), invoice("2025-09", "甲", "OLD2", 1)}, true);
    conn->exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON sales_invoice WHEN NEW.invoiceNos = 'BAD' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    json s = import_invoice_rows(*conn, {invoice("2025-09", "甲", "NEW1", 1), invoice("2025-09", "甲", "BAD", 1),
                                         invoice("2025-09", "乙", "NEW2", 1)},
                                 true);
    EXPECT_EQ(s, json::parse(R"({"inserted":1,"skipped":0,"failed":[{"period":"2025-09","customer":"甲","reason":"数据不符合数据库的要求，未能保存（refused）"}]})"));
    EXPECT_EQ(query("SELECT customer, invoiceNos FROM sales_invoice ORDER BY id"),
              json::parse(R"([{"customer":"甲","invoiceNos":"OLD1"},{"customer":"甲","invoiceNos":"OLD2"},
                              {"customer":"乙","invoiceNos":"NEW2"}])"));
    EXPECT_NE(sqlite3_get_autocommit(conn->raw()), 0);

    // A delete that is refused fails the group too: new lines beside the old would count twice.
    conn->exec("CREATE TRIGGER keep_old BEFORE DELETE ON sales_invoice BEGIN SELECT RAISE(ABORT, 'read-only'); END");
    s = import_invoice_rows(*conn, {invoice("2025-09", "甲", "NEW3", 1)}, true);
    EXPECT_EQ(s["failed"], json::parse(R"([{"period":"2025-09","customer":"甲","reason":"数据不符合数据库的要求，未能保存（read-only）"}])"));
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sales_invoice WHERE customer = '甲'")[0]["n"], 2);
}

// A group is written under a savepoint or not at all: a replace is a delete and then
// inserts, and without a way back a failure half-way would lose the stored lines.
TEST_F(RowStoreTest, AGroupWhoseSavepointCannotBeMadeIsNotWritten) {
    import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "华东", "M2", 1)});
    import_invoice_rows(*conn, {invoice("2025-09", "甲", "OLD1", 1)}, true);
    const json sales_before = query("SELECT materialCode, qtyEA FROM sales ORDER BY id");
    const json invoices_before = query("SELECT customer, invoiceNos FROM sales_invoice ORDER BY id");
    // Every savepoint refused; transactions and statements still run.
    sqlite3_set_authorizer(
        conn->raw(), [](void*, int action, const char*, const char*, const char*, const char*) {
            return action == SQLITE_SAVEPOINT ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
    json s = import_sales_rows(*conn, {sale("2025-09", "华东", "M9", 9), sale("2025-09", "西南经销商", "M3", 1)});
    EXPECT_EQ(s["inserted"], 0);
    EXPECT_EQ(query("SELECT materialCode, qtyEA FROM sales ORDER BY id"), sales_before);
    json i = import_invoice_rows(*conn, {invoice("2025-09", "甲", "NEW1", 1), invoice("2025-09", "乙", "NEW2", 1)}, true);
    // Both groups are named as not stored, so the crawl counts them as failed reads.
    EXPECT_EQ(i, (json{{"inserted", 0},
                       {"skipped", 0},
                       {"failed", {{{"customer", "甲"}, {"period", "2025-09"}, {"reason", "无法建立保存点：数据库操作失败（not authorized）"}},
                                   {{"customer", "乙"}, {"period", "2025-09"}, {"reason", "无法建立保存点：数据库操作失败（not authorized）"}}}}}));
    EXPECT_EQ(query("SELECT customer, invoiceNos FROM sales_invoice ORDER BY id"), invoices_before);
    EXPECT_NE(sqlite3_get_autocommit(conn->raw()), 0) << "connection left inside a transaction";
    sqlite3_set_authorizer(conn->raw(), nullptr, nullptr);
}

// Another connection (the LAN import, the product-series download) is part way through a
// write: storing waits for it as a lone statement would, instead of dropping the rows.
TEST_F(RowStoreTest, WaitsForAnotherWriterInsteadOfDroppingRows) {
    core::ensure_sales_indexes(*conn);  // nothing left that would wait on its own
    for (bool invoices : {false, true}) {
        SCOPED_TRACE(invoices);
        auto other = Connection::open(dir.root() / "t.db");
        other.exec("BEGIN IMMEDIATE");
        other.exec("INSERT INTO product_series (material, series) VALUES ('m" + std::to_string(invoices) + "', 's')");
        std::thread finisher([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            other.exec("COMMIT");
        });
        json s = invoices ? import_invoice_rows(*conn, {invoice("2025-09", "甲", "A1", 1), invoice("2025-09", "乙", "B1", 1)},
                                                true)
                          : import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "华东", "M2", 1)});
        finisher.join();
        EXPECT_EQ(s["inserted"], 2) << s;
    }
    EXPECT_EQ(query("SELECT (SELECT COUNT(*) FROM sales) AS s, (SELECT COUNT(*) FROM sales_invoice) AS i"),
              json::parse(R"([{"s":2,"i":2}])"));
}

// The writer holds its lock longer than a call waits to begin: the rows are then stored
// one by one, and each of them still waits for the lock like a lone statement, rather
// than failing at once because a finished lookup kept the database open for reading.
TEST_F(RowStoreTest, OneByOneFallbackStillWaitsForTheLock) {
    core::ensure_sales_indexes(*conn);
    sqlite3_busy_timeout(conn->raw(), 1000);
    for (bool invoices : {false, true}) {
        SCOPED_TRACE(invoices);
        auto other = Connection::open(dir.root() / "t.db");
        other.exec("BEGIN IMMEDIATE");
        other.exec("INSERT INTO product_series (material, series) VALUES ('w" + std::to_string(invoices) + "', 's')");
        std::thread finisher([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the wait to begin
            other.exec("COMMIT");
        });
        json s = invoices ? import_invoice_rows(*conn, {invoice("2025-07", "甲", "A1", 1)}, true)
                          : import_sales_rows(*conn, {sale("2025-07", "华东", "M1", 1)});
        finisher.join();
        EXPECT_EQ(s["inserted"], 1) << s;
    }
}

TEST_F(RowStoreTest, InvoiceWithoutTable) {
    test::TempDataDir other;
    auto bare = Connection::open(other.root() / "bare.db");
    EXPECT_EQ(import_invoice_rows(bare, {invoice("2025-09", "甲", "A1", 1)}, true),
              json::parse(R"({"inserted":0,"skipped":0,"failed":[{"period":"2025-09","customer":"甲","reason":"本地数据中没有开票对账表（sales_invoice），未能存入"}]})"));
}

}  // namespace
}  // namespace quorin::sales
