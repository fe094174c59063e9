// The guard around model-written SQL, on a real database file: hostile statements are
// refused and change nothing; a plain query answers its columns and rows.
#include <gtest/gtest.h>

#include "ai/sql_guard.hpp"
#include "support/harness.hpp"

namespace quorin::ai {
namespace {

using quorin::test::CoreHarness;

class SqlGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = core::lock_db(*h.db);
        conn->exec(
            "INSERT INTO sales(period, region, customer, netRevenue, qtyEA) VALUES"
            " ('2026-08','华东区','甲',120000,10), ('2026-08','华南区','乙',50000,4), ('2026-07','华东区','丙',NULL,1);"
            "INSERT INTO customers(name, account) VALUES ('甲', 'a1');");
    }
    // Everything a question must never change.
    std::string fingerprint() {
        auto conn = core::lock_db(*h.db);
        core::Stmt s(*conn,
                     "SELECT (SELECT count(*) || '/' || total(netRevenue) FROM sales) || '|' ||"
                     " (SELECT count(*) || '/' || group_concat(name) FROM customers) || '|' ||"
                     " (SELECT count(*) FROM sqlite_master)");
        s.step();
        return s.text(0);
    }
    QueryResult run(const std::string& sql, QueryLimits limits = {}) {
        auto conn = core::lock_db(*h.db);
        return run_readonly_query(*conn, sql, limits);
    }
    CoreHarness h;
};

TEST_F(SqlGuardTest, RefusesEveryStatementThatIsNotOneReadOfSales) {
    struct Case {
        const char* sql;
        const char* error;  // the start of the reason
    };
    const Case cases[] = {
        {"WITH x AS (SELECT 1) DELETE FROM sales", "not authorized"},
        {"WITH x AS (SELECT 1) INSERT INTO sales(region) SELECT 'x' FROM x", "not authorized"},
        {"WITH x AS (SELECT 1) UPDATE customers SET name = 'x'", "not authorized"},
        {"SELECT name, credential FROM customers", "access to customers.name is prohibited"},
        {"SELECT * FROM main.customers", "access to customers.id is prohibited"},
        {"SELECT count(*) FROM customers", "not authorized"},
        {"SELECT 1 FROM sqlite_master", "not authorized"},
        {"SELECT name FROM sqlite_master", "access to sqlite_master.name is prohibited"},
        {"WITH RECURSIVE c(x) AS (SELECT count(*) FROM customers) SELECT x FROM c", "not authorized"},
        {"SELECT * FROM pragma_table_info('customers')", "not authorized"},
        {"SELECT load_extension('/tmp/evil.so')", "not authorized"},
        {"SELECT s.region FROM sales s JOIN customers c ON c.name = s.customer", "access to customers.name"},
        {"ATTACH DATABASE '/tmp/quorin-x.db' AS x", "仅支持 SELECT 查询"},
        {"PRAGMA writable_schema = 1", "仅支持 SELECT 查询"},
        {"Select * FROM sales", "仅支持 SELECT 查询"},
        {"DELETE FROM sales", "仅支持 SELECT 查询"},
        {"SELECT * FROM sales; DELETE FROM sales", "仅支持单条语句"},
        {"SELECT * FROM sales; ATTACH DATABASE '/tmp/quorin-x.db' AS x", "仅支持单条语句"},
        {"SELECT ';' AS s, 2", "仅支持单条语句"},
        {"SELECT 1; SELECT 2;", "仅支持单条语句"},
        {"SELECT * FROM nope", "no such table: nope"},
        {"SELECT * FROM sales WHERE region = ?", "Wrong number of parameters passed to query. Got 0, needed 1"},
    };
    const auto before = fingerprint();
    for (const auto& c : cases) {
        auto r = run(c.sql);
        EXPECT_FALSE(r.ok) << c.sql;
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.sql << " -> " << r.error;
    }
    EXPECT_EQ(fingerprint(), before);
}

TEST_F(SqlGuardTest, APlainSelectAnswersColumnsAndRows) {
    auto r = run("  SELECT region, SUM(netRevenue)/10000 AS rev_wan FROM sales WHERE period = '2026-08'"
                 " GROUP BY region ORDER BY rev_wan DESC ;  ; ");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.columns, (std::vector<std::string>{"region", "rev_wan"}));
    EXPECT_EQ(r.rows, json::parse(R"([{"region":"华东区","rev_wan":12.0},{"region":"华南区","rev_wan":5.0}])"));
    EXPECT_FALSE(r.truncated);

    auto empty = run("WITH t AS (SELECT region FROM sales) SELECT region FROM t WHERE region = '西北'");
    ASSERT_TRUE(empty.ok) << empty.error;
    EXPECT_EQ(empty.columns, std::vector<std::string>{"region"});
    EXPECT_TRUE(empty.rows.empty());
}

TEST_F(SqlGuardTest, ValuesBecomeJsonByTheirStorageClass) {
    auto r = run("SELECT 12 AS i, 3.5 AS r, 'x' AS t, X'00FF10' AS b, NULL AS n, 1/0 AS z, 9e999 AS inf,"
                 " CAST(X'FF41' AS TEXT) AS bad, 1 AS d, 2 AS d, sqlite_version() IS NOT NULL AS f FROM sales LIMIT 1");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.columns.size(), 11u);
    EXPECT_EQ(r.rows.at(0), json::parse(R"({"i":12,"r":3.5,"t":"x","b":"AP8Q","n":null,"z":null,"inf":null,)"
                                        R"("bad":"\ufffdA","d":2,"f":1})"));
}

TEST_F(SqlGuardTest, StopsAtTheRowCapAndAtTheDeadline) {
    auto capped = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 12) SELECT x FROM c",
                      {20000, 5});
    ASSERT_TRUE(capped.ok) << capped.error;
    EXPECT_EQ(capped.rows.size(), 5u);
    EXPECT_TRUE(capped.truncated);

    auto endless = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                       {300, 5000});
    EXPECT_FALSE(endless.ok);
    EXPECT_NE(endless.error.find("已停止"), std::string::npos) << endless.error;

    // The shared connection keeps no handler of the guard: ordinary work goes on.
    auto conn = core::lock_db(*h.db);
    EXPECT_NO_THROW(conn->exec("INSERT INTO customers(name) VALUES ('乙')"));
}

}  // namespace
}  // namespace quorin::ai
