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
    json s = import_sales_rows(*conn, rows, false);
    EXPECT_EQ(s, (json{{"inserted", 3},
                       {"updated", 0},
                       {"skipped", 0},
                       {"total", 10},
                       {"blockedCount", 3},
                       {"blocked", {"未登记甲", "未登记乙", "华东 "}}}));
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
    import_sales_rows(*conn, {row}, false);
    EXPECT_EQ(query("SELECT period, region, customer, owner, materialCode, materialName, qtyEA, qtyGiftEA, "
                    "qtyNetWeight, taxableRevenue, tax, netRevenue, productSeries, productCategory, "
                    "productSubcategory, typeof(qtyEA) AS t FROM sales"),
              json::parse(R"([{"period":"2025-09","region":"","customer":"华东经销商","owner":"","materialCode":"M1",
                  "materialName":"纯牛奶M1","qtyEA":12.0,"qtyGiftEA":0.0,"qtyNetWeight":2.5,"taxableRevenue":113.0,
                  "tax":0.0,"netRevenue":100.0,"productSeries":"常温奶","productCategory":"",
                  "productSubcategory":"","t":"real"}])"));
}

TEST_F(RowStoreTest, UpdateOrSkipAndFillsKeptOnUpdate) {
    import_sales_rows(*conn, {sale("2025-09", "华东经销商", "M1", 10), sale("2025-09", "华东经销商", "M2", 20)}, false);
    conn->exec("UPDATE sales SET region='菏泽-东区', owner='张三', productSeries='常温奶', productCategory='奶', "
               "productSubcategory='纯奶'");

    // overwrite off: a stored line is never changed, even when every value differs
    json changed = sale("2025-09", "华东", "M1", 99);
    changed["region"] = "别处";
    json s = import_sales_rows(*conn, {changed}, false);
    EXPECT_EQ(s["skipped"], 1);
    EXPECT_EQ(s["updated"], 0);
    EXPECT_EQ(query("SELECT qtyEA, region FROM sales WHERE materialCode='M1'"),
              json::parse(R"([{"qtyEA":10.0,"region":"菏泽-东区"}])"));

    // overwrite on: numbers and name replaced; empty crawled fills keep the stored ones,
    // non-empty ones replace them
    json m2 = sale("2025-09", "华东经销商", "M2", 21);
    m2["owner"] = "李四";
    s = import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 11), m2, sale("2025-10", "华东", "M1", 5)}, true);
    EXPECT_EQ(s["updated"], 2);
    EXPECT_EQ(s["inserted"], 1);
    EXPECT_EQ(query("SELECT period, materialCode, qtyEA, region, owner, productSeries, productCategory, "
                    "productSubcategory FROM sales ORDER BY id"),
              json::parse(R"([
        {"period":"2025-09","materialCode":"M1","qtyEA":11.0,"region":"菏泽-东区","owner":"张三","productSeries":"常温奶","productCategory":"奶","productSubcategory":"纯奶"},
        {"period":"2025-09","materialCode":"M2","qtyEA":21.0,"region":"菏泽-东区","owner":"李四","productSeries":"常温奶","productCategory":"奶","productSubcategory":"纯奶"},
        {"period":"2025-10","materialCode":"M1","qtyEA":5.0,"region":"","owner":"","productSeries":"","productCategory":"","productSubcategory":""}])"));
}

TEST_F(RowStoreTest, DuplicateKeysWithinOneCall) {
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        conn->exec("DELETE FROM sales");
        json s = import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "华东经销商", "M1", 2)},
                                   overwrite);
        EXPECT_EQ(s["inserted"], 1);
        EXPECT_EQ(s[overwrite ? "updated" : "skipped"], 1);
        EXPECT_EQ(query("SELECT qtyEA FROM sales"), (json::array({{{"qtyEA", overwrite ? 2.0 : 1.0}}})));
    }
}

TEST_F(RowStoreTest, FailingRowIsDroppedAndTheRestKept) {
    conn->exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON sales WHEN NEW.materialCode = 'BAD' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    json s = import_sales_rows(
        *conn, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "华东", "BAD", 1), sale("2025-09", "华东", "M2", 1)},
        false);
    EXPECT_EQ(s["inserted"], 2);
    EXPECT_EQ(s["total"], 3);
    EXPECT_EQ(query("SELECT materialCode FROM sales ORDER BY id"),
              json::parse(R"([{"materialCode":"M1"},{"materialCode":"M2"}])"));
    EXPECT_NE(sqlite3_get_autocommit(conn->raw()), 0) << "connection left inside a transaction";
}

TEST_F(RowStoreTest, RowsBeforeAFailureThatDropsTheTransactionAreKept) {
    // RAISE(ROLLBACK) ends the whole transaction, as a full disk would: the rows stored
    // before it must not vanish with it.
    conn->exec("CREATE TRIGGER drop_tx BEFORE INSERT ON sales WHEN NEW.materialCode = 'BAD' "
               "BEGIN SELECT RAISE(ROLLBACK, 'gone'); END");
    json s = import_sales_rows(
        *conn, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "华东", "BAD", 1), sale("2025-09", "华东", "M2", 1)},
        false);
    EXPECT_EQ(s["inserted"], 2);
    EXPECT_EQ(query("SELECT materialCode FROM sales ORDER BY id"),
              json::parse(R"([{"materialCode":"M1"},{"materialCode":"M2"}])"));
    EXPECT_NE(sqlite3_get_autocommit(conn->raw()), 0);
}

TEST_F(RowStoreTest, InsideACallersTransactionLeavesItOpen) {
    core::Tx tx(*conn);
    json s = import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 1)}, false);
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
    json s = import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "华东", "M2", 1)}, false);
    EXPECT_EQ(s["inserted"], 0);
    EXPECT_EQ(s["total"], 2);
    EXPECT_NE(sqlite3_get_autocommit(conn->raw()), 0);
    hold.reset();
    read_tx.commit();
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sales")[0]["n"], 0);
    // and the next call goes through
    EXPECT_EQ(import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 1)}, false)["inserted"], 1);
}

TEST_F(RowStoreTest, MissingTables) {
    test::TempDataDir other;
    auto bare = Connection::open(other.root() / "bare.db");
    json s = import_sales_rows(bare, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "", "M2", 1)}, true);
    EXPECT_EQ(s, (json{{"inserted", 0}, {"updated", 0}, {"skipped", 0}, {"total", 2}, {"blockedCount", 1},
                       {"blocked", {"华东"}}}));
    bare.exec("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, alias TEXT)");
    bare.exec("INSERT INTO customers (name) VALUES ('华东')");
    s = import_sales_rows(bare, {sale("2025-09", "华东", "M1", 1)}, true);
    EXPECT_EQ(s["inserted"], 0);
    EXPECT_EQ(s["blockedCount"], 0);
    EXPECT_EQ(import_sales_rows(bare, {}, true),
              (json{{"inserted", 0}, {"updated", 0}, {"skipped", 0}, {"total", 0}, {"blockedCount", 0},
                    {"blocked", json::array()}}));
}

// ---------------------------------------------------------------- invoices

json invoice(const std::string& period, const std::string& customer, const std::string& no, double amount) {
    return json{{"period", period},         {"customer", customer}, {"billDate", "2025-09-03"},
                {"invoiceNos", no},         {"materialCode", "M1"}, {"materialName", "纯牛奶"},
                {"qtyEA", 1},               {"totalAmount", amount}, {"receivable", amount}};
}

TEST_F(RowStoreTest, InvoiceGroupReplacesStoredLines) {
    import_invoice_rows(*conn, {invoice("2025-09", "甲", "A1", 1), invoice("2025-09", "甲", "A2", 2),
                                invoice("2025-09", "乙", "B1", 3), invoice("2025-08", "甲", "C1", 4)},
                        true);
    json s = import_invoice_rows(*conn, {invoice("2025-09", "甲", "N1", 9), invoice("2025-10", "甲", "N2", 9),
                                         invoice("2025-10", "甲", "N2", 9), json::object()},
                                 true);
    EXPECT_EQ(s, (json{{"inserted", 4}, {"skipped", 0}}));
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
    EXPECT_EQ(s, (json{{"inserted", 1}, {"skipped", 2}}));
    EXPECT_EQ(query("SELECT invoiceNos FROM sales_invoice ORDER BY id"),
              json::parse(R"([{"invoiceNos":"A1"},{"invoiceNos":"Y1"}])"));
    EXPECT_EQ(import_invoice_rows(*conn, {}, false), (json{{"inserted", 0}, {"skipped", 0}}));
}

TEST_F(RowStoreTest, FailedInvoiceInsertRollsTheGroupBack) {
    import_invoice_rows(*conn, {invoice("2025-09", "甲", "OLD1", 1), invoice("2025-09", "甲", "OLD2", 1)}, true);
    conn->exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON sales_invoice WHEN NEW.invoiceNos = 'BAD' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    json s = import_invoice_rows(*conn, {invoice("2025-09", "甲", "NEW1", 1), invoice("2025-09", "甲", "BAD", 1),
                                         invoice("2025-09", "乙", "NEW2", 1)},
                                 true);
    EXPECT_EQ(s, (json{{"inserted", 1}, {"skipped", 0}}));
    EXPECT_EQ(query("SELECT customer, invoiceNos FROM sales_invoice ORDER BY id"),
              json::parse(R"([{"customer":"甲","invoiceNos":"OLD1"},{"customer":"甲","invoiceNos":"OLD2"},
                              {"customer":"乙","invoiceNos":"NEW2"}])"));
    EXPECT_NE(sqlite3_get_autocommit(conn->raw()), 0);
}

// Another connection (the LAN import, the product-series download) is part way through a
// write: storing waits for it as a lone statement would, instead of dropping the rows.
TEST_F(RowStoreTest, WaitsForAnotherWriterInsteadOfDroppingRows) {
    ensure_sales_indexes(*conn);  // nothing left that would wait on its own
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
                          : import_sales_rows(*conn, {sale("2025-09", "华东", "M1", 1), sale("2025-09", "华东", "M2", 1)},
                                              false);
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
    ensure_sales_indexes(*conn);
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
                          : import_sales_rows(*conn, {sale("2025-07", "华东", "M1", 1)}, false);
        finisher.join();
        EXPECT_EQ(s["inserted"], 1) << s;
    }
}

TEST_F(RowStoreTest, InvoiceWithoutTable) {
    test::TempDataDir other;
    auto bare = Connection::open(other.root() / "bare.db");
    EXPECT_EQ(import_invoice_rows(bare, {invoice("2025-09", "甲", "A1", 1)}, true), (json{{"inserted", 0}, {"skipped", 0}}));
}

}  // namespace
}  // namespace quorin::sales
