// The guard around model-written SQL, on a real database file: hostile statements are
// refused and change nothing; a plain query answers its columns and rows; values, results
// and running time are bounded.
#include <gtest/gtest.h>

#include <chrono>

#include "ai/sql_guard.hpp"
#include "core/paths.hpp"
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
        return run_readonly_query(core::db_path(), sql, limits);
    }
    CoreHarness h;
};

TEST_F(SqlGuardTest, RefusesEveryStatementThatIsNotOneReadOfSales) {
    struct Case {
        const char* sql;
        const char* error;  // the start of the reason
    };
    const Case cases[] = {
        {"WITH x AS (SELECT 1) DELETE FROM sales", "查询被拒绝，只能读取销售表 sales（not authorized）"},
        {"WITH x AS (SELECT 1) INSERT INTO sales(region) SELECT 'x' FROM x", "查询被拒绝，只能读取销售表 sales（not authorized）"},
        {"WITH x AS (SELECT 1) UPDATE customers SET name = 'x'", "查询被拒绝，只能读取销售表 sales（not authorized）"},
        {"SELECT name, credential FROM customers", "查询被拒绝，只能读取销售表 sales（access to customers.name is prohibited）"},
        {"SELECT * FROM main.customers", "查询被拒绝，只能读取销售表 sales（access to customers.id is prohibited）"},
        {"SELECT count(*) FROM customers", "查询被拒绝，只能读取销售表 sales（not authorized）"},
        {"SELECT 1 FROM sqlite_master", "查询被拒绝，只能读取销售表 sales（not authorized）"},
        {"SELECT name FROM sqlite_master", "查询被拒绝，只能读取销售表 sales（access to sqlite_master.name is prohibited）"},
        {"WITH RECURSIVE c(x) AS (SELECT count(*) FROM customers) SELECT x FROM c", "查询被拒绝，只能读取销售表 sales（not authorized）"},
        {"SELECT * FROM pragma_table_info('customers')", "查询被拒绝，只能读取销售表 sales（not authorized）"},
        {"SELECT load_extension('/tmp/evil.so')", "查询被拒绝，只能读取销售表 sales（not authorized"},
        {"SELECT hex(fts3_tokenizer('simple'))", "查询被拒绝，只能读取销售表 sales（not authorized"},
        {"SELECT FTS3_TOKENIZER('evil', X'0011223344556677')", "查询被拒绝，只能读取销售表 sales（not authorized"},
        {"WITH t(p) AS (SELECT fts3_tokenizer('porter')) SELECT p FROM t", "查询被拒绝，只能读取销售表 sales（not authorized"},
        {"SELECT s.region FROM sales s JOIN customers c ON c.name = s.customer", "查询被拒绝，只能读取销售表 sales（access to customers.name"},
        {"ATTACH DATABASE '/tmp/quorin-x.db' AS x", "仅支持 SELECT 查询"},
        {"PRAGMA writable_schema = 1", "仅支持 SELECT 查询"},
        {"DELETE FROM sales", "仅支持 SELECT 查询"},
        {"SELECT * FROM sales; DELETE FROM sales", "仅支持单条语句"},
        {"SELECT * FROM sales; ATTACH DATABASE '/tmp/quorin-x.db' AS x", "仅支持单条语句"},
        {"SELECT 1; SELECT 2;", "仅支持单条语句"},
        {"SELECT * FROM nope", "语句无法执行（no such table: nope）"},
        {"SELECT * FROM sales WHERE region = ?", "查询语句不能含参数（语句中有 1 个参数占位符）"},
    };
    const auto before = fingerprint();
    for (const auto& c : cases) {
        auto r = run(c.sql);
        EXPECT_FALSE(r.ok) << c.sql;
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << c.sql << " -> " << r.error;
    }
    EXPECT_EQ(fingerprint(), before);
}

// The statement is judged as SQLite reads it: semicolons inside quotes or comments, or
// after it with only white space and comments, leave it one statement; keywords are read
// in any case, past leading comments; VALUES is a read. Whatever hides a second statement
// or a write behind such text is still refused, and changes nothing.
TEST_F(SqlGuardTest, JudgesTheStatementSqliteWouldRun) {
    struct Answered {
        std::string sql;
        json rows;
    };
    const json one = json::parse(R"([{"n":1}])");
    const Answered answered[] = {
        {"SELECT region FROM sales WHERE customer = 'a;b'", json::array()},
        {"SELECT 1 AS n; -- done", one},
        {"SELECT 1 AS n;", one},
        {"SELECT 1 AS n ;; ;\n/* end; */ ;\n-- last", one},
        {"SELECT ';' AS n", json::parse(R"([{"n":";"}])")},
        {"SELECT \"region\" AS n FROM sales WHERE region = 'x;--y'", json::array()},
        {"SELECT 1 AS n /* ; DELETE FROM sales */", one},
        {"SELECT 1 AS n -- ; DELETE FROM sales", one},
        {"Select count(*) AS n from sales", json::parse(R"([{"n":3}])")},
        {"select count(*) as n from SALES", json::parse(R"([{"n":3}])")},
        {"/* c */ SELECT 1 AS n", one},
        {"-- q\nSELECT 1 AS n", one},
        {"  /* a */ -- b\n\t/* c */select 1 AS n", one},
        {"WiTh t AS (SELECT 1 AS n) SELECT n FROM t", one},
        {"VALUES(1)", json::parse(R"([{"column1":1}])")},
        {"values (1), (2)", json::parse(R"([{"column1":1},{"column1":2}])")},
        {"; SELECT 1 AS n", one},
    };
    for (const auto& c : answered) {
        auto r = run(c.sql);
        ASSERT_TRUE(r.ok) << c.sql << " -> " << r.error;
        EXPECT_EQ(r.rows, c.rows) << c.sql;
    }

    struct Refused {
        std::string sql;
        std::string error;  // the whole reason, or its start when it ends in SQLite's words
    };
    const Refused refused[] = {
        {"SELECT 1; DELETE FROM sales", "仅支持单条语句"},
        {"SELECT 1;DELETE FROM sales", "仅支持单条语句"},
        {"SELECT 'a;b'; DROP TABLE sales", "仅支持单条语句"},
        {"SELECT 1 AS n; -- c\nDELETE FROM sales", "仅支持单条语句"},
        {"SELECT 1 /* c */; /* d */ UPDATE sales SET region = 'x'", "仅支持单条语句"},
        {"VALUES(1); ATTACH DATABASE '/tmp/quorin-x.db' AS x", "仅支持单条语句"},
        {"SELECT 1; SELECT 2", "仅支持单条语句"},
        {"SELECT 1; garbage(", "仅支持单条语句"},
        {"SELECT 1; PRAGMA query_only = 0", "仅支持单条语句"},
        {std::string("SELECT 1 AS n\0; DELETE FROM sales", 33), "语句中含有空字符，无法执行"},
        {"-- SELECT\nDELETE FROM sales", "仅支持 SELECT 查询"},
        {"/* SELECT */ DELETE FROM sales", "仅支持 SELECT 查询"},
        {"-- SELECT 1", "仅支持 SELECT 查询"},
        {"/* SELECT 1", "仅支持 SELECT 查询"},
        {"SELECTED", "仅支持 SELECT 查询"},
        {"valuesx(1)", "仅支持 SELECT 查询"},
        {"EXPLAIN SELECT 1", "仅支持 SELECT 查询"},
        {"pragma writable_schema = 1", "仅支持 SELECT 查询"},
        {"/* c */ with x as (select 1) delete from sales", "查询被拒绝，只能读取销售表 sales（not authorized）"},
        {"VALUES((SELECT count(*) FROM customers))", "查询被拒绝，只能读取销售表 sales（not authorized）"},
        {"values(load_extension('/tmp/evil.so'))", "查询被拒绝，只能读取销售表 sales（not authorized"},
        {"select * from SQLITE_MASTER", "查询被拒绝，只能读取销售表 sales（"},
        {"SELECT * FROM json_each('[1]')", "查询被拒绝，只能读取销售表 sales（"},
        {"SELECT FROM sales", "语句无法执行（near \"FROM\": syntax error）"},
    };
    const auto before = fingerprint();
    for (const auto& c : refused) {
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

TEST_F(SqlGuardTest, SearchFunctionsAnswerAsTheBuiltIns) {
    auto r = run("SELECT instr(customer, '甲') AS i, instr('华东区', '区') AS c, instr(X'0102', X'02') AS b,"
                 " instr(NULL, 'a') AS n, replace(region, '区', '') AS r, replace(12, '', 'x') AS same,"
                 " trim('xx华东xx', 'x') AS t, ltrim('aab', 'a') AS l, rtrim('baa', 'a') AS rt, trim('  a ') AS sp"
                 " FROM sales WHERE customer = '甲'");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows, json::parse(R"([{"i":1,"c":3,"b":2,"n":null,"r":"华东","same":12,"t":"华东","l":"b","rt":"b","sp":"a"}])"));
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

}

// The text cap counts the column names each row repeats, not only its values: rows of
// long names and short values stop where their text reaches the cap.
TEST_F(SqlGuardTest, TheTextCapCountsColumnNames) {
    const std::string name(200, 'n');
    auto r = run("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 10) SELECT 'x' AS " + name + " FROM c",
                 {20000, 5000, 1000});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.truncated);
    EXPECT_TRUE(r.row_dropped);
    EXPECT_FALSE(r.rows.empty());
    EXPECT_LE(r.rows.dump().size(), 1000u);
}

TEST_F(SqlGuardTest, RunsOnItsOwnConnectionWithoutTheDbLock) {
    // The shared connection stays locked and inside a transaction of its own for the whole
    // query; the query still answers, sees what was committed, and the shared connection
    // carries on afterwards.
    auto conn = core::lock_db(*h.db);
    conn->exec("BEGIN; INSERT INTO sales(region, netRevenue) VALUES ('西北', 1)");
    auto r = run("SELECT count(*) AS n, count(DISTINCT region) AS regions FROM sales");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows, json::parse(R"([{"n":3,"regions":2}])"));
    conn->exec("COMMIT");
    EXPECT_EQ(run("SELECT count(*) AS n FROM sales").rows, json::parse(R"([{"n":4}])"));
    EXPECT_NO_THROW(conn->exec("INSERT INTO customers(name) VALUES ('乙')"));

    auto gone = run_readonly_query(h.dir.root() / "nope" / "customers.db", "SELECT 1");
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.error, "unable to open database file");
}

TEST_F(SqlGuardTest, ValuesAndResultsAreBoundedInSize) {
    struct Case {
        const char* sql;
        const char* error;     // the reason, or nullptr when the query answers
        std::size_t rows;      // rows kept when it answers
    };
    const Case cases[] = {
        // One value larger than 16 MiB ends the statement before it is built.
        {"WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM r WHERE i<5000) SELECT zeroblob(300000000) FROM r",
         "string or blob too big", 0},
        {"SELECT count(randomblob(100000000)) FROM sales", "string or blob too big", 0},
        {"SELECT length(hex(zeroblob(9000000))) AS n", "string or blob too big", 0},
        {"SELECT length(zeroblob(16777216)) AS n", nullptr, 1},
        {"SELECT count(*) AS n FROM sales WHERE customer LIKE '%甲%'", nullptr, 1},
        // Searches of one long value for another are single steps: refused before they start.
        {"SELECT instr(hex(zeroblob(8000000)), hex(zeroblob(100000)) || '1') AS n", "arguments of instr too large", 0},
        {"SELECT length(replace(hex(zeroblob(8000000)), hex(zeroblob(100000)) || '1', 'x')) AS n",
         "arguments of replace too large", 0},
        {"SELECT length(trim(hex(zeroblob(8000000)), hex(zeroblob(100000)))) AS n", "arguments of trim too large", 0},
        {"SELECT count(*) AS n FROM sales WHERE hex(zeroblob(8000000)) LIKE replace(hex(zeroblob(101)), '00', '%0') || '1'",
         "LIKE or GLOB pattern too complex", 0},
        // 1 MB blobs become 1,333,336 characters of base64: twelve rows fit in 16 MiB.
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100) SELECT x, randomblob(1000000) AS b FROM c",
         nullptr, 12},
        // A first row beyond the budget leaves nothing to show.
        {"SELECT randomblob(10000000) AS a, randomblob(10000000) AS b", nullptr, 0},
    };
    for (const auto& c : cases) {
        auto r = run(c.sql);
        if (c.error) {
            EXPECT_FALSE(r.ok) << c.sql;
            EXPECT_EQ(r.error, c.error) << c.sql;
            continue;
        }
        ASSERT_TRUE(r.ok) << c.sql << " -> " << r.error;
        EXPECT_EQ(r.rows.size(), c.rows) << c.sql;
        EXPECT_EQ(r.truncated, c.rows != 1) << c.sql;
    }
    // Every column of a row may hold such a value at once, so a row has few columns.
    std::string wide = "SELECT 1";
    for (int i = 0; i < 64; ++i) wide += ", 1";
    auto too_wide = run(wide);
    EXPECT_FALSE(too_wide.ok);
    EXPECT_EQ(too_wide.error, "语句无法执行（too many columns in result set）");
}

TEST_F(SqlGuardTest, TheWatchdogStopsAStatementWhoseEveryStepIsSlow) {
    // Each step makes 16 MiB of random bytes; a check every thousand steps would come
    // long after the deadline.
    {
        auto conn = core::lock_db(*h.db);
        conn->exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 2000)"
                   " INSERT INTO sales(region) SELECT 'r' || x FROM c");
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = run("SELECT count(randomblob(16777216)) AS n FROM sales", {1000, 5000});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "查询超过 1 秒未完成，已停止");
    EXPECT_LT(took, std::chrono::seconds(25));
}

}  // namespace
}  // namespace quorin::ai
