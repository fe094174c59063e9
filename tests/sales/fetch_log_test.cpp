#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <stdexcept>
#include <vector>

#include "core/clock.hpp"
#include "core/rows.hpp"
#include "core/schema.hpp"
#include "sales/fetch_log.hpp"
#include "support/commands.hpp"
#include "support/harness.hpp"

namespace quorin {
namespace sales {
namespace {

class FetchLogTest : public ::testing::Test {
protected:
    void SetUp() override { register_sales_commands(*h.dispatcher, *h.services); }
    template <typename F>
    void with_conn(F f) {
        auto conn = core::lock_db(*h.db);
        ASSERT_TRUE(bool(conn));
        f(*conn);
    }
    test::CoreHarness h;
};

TEST_F(FetchLogTest, RecordReplacesAndStatusPrecedence) {
    test::FixedClock clock;
    clock.set_portal("2025-10-01 21:00:05");
    core::set_clock(&clock);
    with_conn([](core::Connection& c) {
        record_fetch_log(c, {"2025-09", "甲", "k1", "sale", true, ""});        // ok
        record_fetch_log(c, {"2025-09", "甲", "k1", "invoice", false, ""});    // no_data
        record_fetch_log(c, {"2025-09", "乙", "k2", "sale", true, "fail", "报表导出请求失败 HTTP 500"});  // given status wins
        record_fetch_log(c, {"", "甲", "k1", "sale", false, "fail"});          // no period: nothing
        record_fetch_log(c, {"2025-09", "", "k1", "sale", false, "fail"});     // no customer: nothing
        // again, read by the dealer's new account: replaced, comes last, with the time the crawl gives
        record_fetch_log(c, {"2025-09", "甲", "k3", "sale", false, "", "", "2025-10-02 07:00:00"});
    });
    core::set_clock(nullptr);
    json log;
    with_conn([&](core::Connection& c) { log = core::rows_reply(c, "SELECT * FROM fetch_log ORDER BY id"); });
    ASSERT_EQ(log["ok"], true);
    EXPECT_EQ(log["data"], json::parse(R"([
        {"id":2,"period":"2025-09","customer":"甲","kind":"invoice","status":"no_data","reason":null,"written_at":"2025-10-01 21:00:05+08:00","account":"k1","stored_at":null},
        {"id":3,"period":"2025-09","customer":"乙","kind":"sale","status":"fail","reason":"报表导出请求失败 HTTP 500","written_at":"2025-10-01 21:00:05+08:00","account":"k2","stored_at":null},
        {"id":4,"period":"2025-09","customer":"甲","kind":"sale","status":"no_data","reason":null,"written_at":"2025-10-02 07:00:00","account":"k3","stored_at":null}])"));
}

// When the lines the store holds of a month were read is kept across the reads that store
// none (a failure, a month marked before a read it could not store, a read found empty),
// and moves with each read that stores lines; another account's reads keep their own.
TEST_F(FetchLogTest, WhenTheStoredLinesWereReadOutlivesLaterFailures) {
    struct Step {
        const char* what;
        const char* account;
        const char* status;  // "ok", "no_data", "fail" or "mark" (mark_reads_unstored)
        const char* at;
        const char* stored_at;  // of the account's entry afterwards; nullptr for none
    } steps[] = {
        {"a read that failed before any was stored", "k1", "fail", "2025-12-02 07:00:00+08:00", nullptr},
        {"the first read that stored lines", "k1", "ok", "2025-12-03 08:30:00+08:00", "2025-12-03 08:30:00+08:00"},
        {"a later failure keeps it", "k1", "fail", "2025-12-03 21:00:00+08:00", "2025-12-03 08:30:00+08:00"},
        {"and the next one", "k1", "fail", "2025-12-04 07:00:00+08:00", "2025-12-03 08:30:00+08:00"},
        {"a read that stored lines again", "k1", "ok", "2025-12-05 07:00:00+08:00", "2025-12-05 07:00:00+08:00"},
        {"marked before a read it could not store", "k1", "mark", "", "2025-12-05 07:00:00+08:00"},
        {"the failure after the mark", "k1", "fail", "2025-12-06 07:00:00+08:00", "2025-12-05 07:00:00+08:00"},
        {"a read found empty stores nothing", "k1", "no_data", "2025-12-07 07:00:00+08:00", "2025-12-05 07:00:00+08:00"},
        {"another account of the name has its own", "k2", "fail", "2025-12-07 08:00:00+08:00", nullptr},
    };
    with_conn([](core::Connection& c) { c.exec("INSERT INTO customers (name, account) VALUES ('甲', 'k1'), ('甲', 'k2')"); });
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        with_conn([&](core::Connection& c) {
            const std::string status = s.status;
            if (status == "mark") {
                EXPECT_EQ(mark_reads_unstored(c, "甲", s.account, "sale", {"2025-12"}), "");
                return;
            }
            const FetchEntry e{"2025-12", "甲", s.account, "sale", status == "ok", status == "fail" ? "fail" : "",
                               status == "fail" ? "登录失败" : "", s.at};
            EXPECT_EQ(record_fetch_log(c, e), "");
            core::Stmt st(c, "SELECT stored_at FROM fetch_log WHERE customer = '甲' AND account = ?1");
            st.bind(1, std::string(s.account));
            ASSERT_TRUE(st.step());
            EXPECT_EQ(st.opt_text(0), s.stored_at ? std::optional<std::string>(s.stored_at) : std::nullopt);
        });
    }
}

// A database from before failures had reasons: start-up adds the column and keeps the
// entries; a log that cannot take it still records the status.
TEST(FetchLogReason, OlderLogTablesGetTheColumn) {
    auto c = core::Connection::open_memory();
    c.exec("CREATE TABLE fetch_log (id INTEGER PRIMARY KEY, period TEXT, customer TEXT, kind TEXT, status TEXT);"
           "INSERT INTO fetch_log (period, customer, kind, status) VALUES ('2025-08', '甲', 'sale', 'ok')");
    record_fetch_log(c, {"2025-09", "甲", "k1", "sale", false, "fail", "登录失败：HTTP 503"});
    core::ensure_core_tables(c);
    core::ensure_program_tables(c);
    record_fetch_log(c, {"2025-10", "甲", "k1", "sale", false, "fail", "登录失败：HTTP 503"});
    core::Stmt st(c, "SELECT period, status, COALESCE(reason, '-'), written_at IS NULL FROM fetch_log ORDER BY id");
    std::vector<std::string> rows;
    while (st.step()) rows.push_back(st.text(0) + " " + st.text(1) + " " + st.text(2) + (st.int64(3) ? " untimed" : ""));
    // The older version's entries keep no time: that is how its data folder is known.
    EXPECT_EQ(rows, (std::vector<std::string>{"2025-08 ok - untimed", "2025-09 fail - untimed",
                                              "2025-10 fail 登录失败：HTTP 503"}));
}

// A failure the log could not take stays with its own database: a reader of it sees it, a
// folder opened later in the same program (as a test program opens many) does not, and its
// own entry of the month written later takes it off.
TEST(FetchLogUnwritten, AFailureNotWrittenBelongsToItsOwnDatabase) {
    test::TempDataDir a_dir, b_dir;
    const auto a = a_dir.root() / "a.db", b = b_dir.root() / "b.db";
    for (const auto& file : {a, b}) {
        auto c = core::Connection::open(file);
        core::ensure_core_tables(c);
        core::ensure_program_tables(c);
    }
    core::Db db_a(core::Connection::open(a)), db_b(core::Connection::open(b));
    const FetchEntry failed{"2025-09", "甲", "k1", "sale", false, "fail", "登录失败：HTTP 503"};
    {
        auto conn = core::lock_db(db_a);
        conn->exec("PRAGMA query_only = 1");  // the file takes no write, as on a full disk
        EXPECT_NE(record_fetch_log(*conn, failed), "");
        conn->exec("PRAGMA query_only = 0");
        EXPECT_EQ(unwritten_failures(*conn, "sale").size(), 1u);
        EXPECT_TRUE(unwritten_failures(*conn, "invoice").empty());
    }
    {
        auto reader = core::read_db(db_a);  // a connection of its own on the file
        ASSERT_TRUE(reader);
        EXPECT_EQ(unwritten_failures(*reader, "sale").size(), 1u);
    }
    {
        auto conn_b = core::lock_db(db_b);
        EXPECT_TRUE(unwritten_failures(*conn_b, "sale").empty());
        EXPECT_EQ(record_fetch_log(*conn_b, failed), "");  // the same month in the other folder
    }
    auto conn_a = core::lock_db(db_a);
    EXPECT_EQ(unwritten_failures(*conn_a, "sale").size(), 1u);
    EXPECT_EQ(record_fetch_log(*conn_a, failed), "");
    EXPECT_TRUE(unwritten_failures(*conn_a, "sale").empty());
}

TEST_F(FetchLogTest, CommandsReadWholeTablesInIdOrder) {
    EXPECT_EQ(h.value("db_get_invoice_sales"), (json{{"ok", true}, {"data", json::array()}}));
    with_conn([](core::Connection& c) {
        c.exec("INSERT INTO sales_invoice (id, period, customer, qtyEA, invoiceNos) VALUES (7, '2025-09', '甲', 2.5, NULL)");
        c.exec("INSERT INTO sales_invoice (id, period, customer, qtyEA, totalAmount) VALUES (3, '2025-08', '乙', 1, 10)");
    });
    json r = h.value("db_get_invoice_sales");
    ASSERT_EQ(r["ok"], true);
    ASSERT_EQ(r["data"].size(), 2u);
    EXPECT_EQ(r["data"][0]["id"], 3);
    EXPECT_EQ(r["data"][0]["totalAmount"], 10.0);
    EXPECT_EQ(r["data"][1], json::parse(R"({"id":7,"period":"2025-09","billDate":null,"region":null,"customer":"甲",
        "invoiceNos":null,"materialCode":null,"materialName":null,"qtyEA":2.5,"totalAmount":null,"receivable":null})"));
}

TEST_F(FetchLogTest, CommandErrorsAnswerInsideTheEnvelope) {
    with_conn([](core::Connection& c) { c.exec("DROP TABLE fetch_log"); });
    for (const char* need : {"any", "months"}) {
        json r = h.value("db_get_fetch_log", {{"need", need}});
        EXPECT_EQ(r, (json{{"ok", false}, {"error", "数据库操作失败（no such table: fetch_log）"}})) << need;
    }

    // a poisoned Db answers the poisoned-lock text
    quorin::test::poison_db(*h.db);
    EXPECT_EQ(h.value("db_get_invoice_sales"), (json{{"ok", false}, {"error", "poisoned lock: another task failed inside"}}));
}

// A view's two reads are answered while a long command holds the main executor and a
// write holds the shared connection inside its transaction: each reads on a connection of
// its own, what was committed and nothing of the open write. Once the write commits, the
// next read has its row.
TEST_F(FetchLogTest, TheViewsReadsGoOnBesideAHeldExecutorAndAnOpenWrite) {
    with_conn([](core::Connection& c) {
        c.exec("INSERT INTO sales (period, customer, materialCode, netRevenue) VALUES ('2025-09', '甲', 'M1', 5)");
        c.exec("INSERT INTO sales_invoice (period, customer, receivable) VALUES ('2025-09', '甲', 6)");
    });
    std::promise<void> writing, release;
    auto released = release.get_future().share();
    h.dispatcher->sync("health_fix", [&](core::Db& db) {
        auto conn = core::lock_db(db);
        core::Tx tx(*conn);
        conn->exec("INSERT INTO sales (period, customer, materialCode, netRevenue) VALUES ('2025-09', '乙', 'M1', 7)");
        conn->exec("INSERT INTO sales_invoice (period, customer, receivable) VALUES ('2025-09', '乙', 8)");
        writing.set_value();
        released.wait();
        tx.commit();
        return core::reply_ok(json::array());
    });
    auto invoke = [&](const std::string& cmd, const json& args) {
        auto answer = std::make_shared<std::promise<test::CallResult>>();
        auto got = answer->get_future();
        h.dispatcher->invoke(cmd, args, std::make_shared<core::Reply>([answer](bool resolved, std::string text) {
            answer->set_value(test::CallResult{resolved, std::move(text)});
        }));
        return got;
    };
    auto held = invoke("health_fix", json::object());
    writing.get_future().wait();
    const json months = {{"periods", {"2025-09"}}};
    auto sales = invoke("sales_read_master", months), bills = invoke("db_get_invoice_sales", months);
    // A hang guard only: the reads have nothing to wait for.
    ASSERT_EQ(sales.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    ASSERT_EQ(bills.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    auto customers = [](const test::CallResult& r) {
        EXPECT_TRUE(r.resolved) << r.text;
        std::vector<std::string> out;
        const json reply = json::parse(r.text);
        EXPECT_EQ(reply["ok"], true) << r.text;
        for (const json& row : reply["data"]) out.push_back(row["customer"].get<std::string>());
        return out;
    };
    EXPECT_EQ(customers(sales.get()), std::vector<std::string>{"甲"});
    EXPECT_EQ(customers(bills.get()), std::vector<std::string>{"甲"});
    release.set_value();
    ASSERT_EQ(held.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    EXPECT_TRUE(held.get().resolved);
    EXPECT_EQ(customers(h.call("sales_read_master", months)), (std::vector<std::string>{"乙", "甲"}));
    EXPECT_EQ(customers(h.call("db_get_invoice_sales", months)), (std::vector<std::string>{"甲", "乙"}));
}

// What the views ask of the log: whether anything was read, the months it names per kind,
// and the dealers a month stands failed for — by each dealer's latest entry, whichever of its
// accounts wrote it, in the order the dealers first appear in that month's log.
TEST_F(FetchLogTest, TheViewsAskWhatTheyShowOfTheLog) {
    const json failed07 = {{"need", "failed"}, {"months", {"2025-07"}}};
    EXPECT_EQ(h.value("db_get_fetch_log", {{"need", "any"}}), (json{{"ok", true}, {"data", false}}));
    EXPECT_EQ(h.value("db_get_fetch_log", {{"need", "months"}}), (json{{"ok", true}, {"data", json::array()}}));
    EXPECT_EQ(h.value("db_get_fetch_log", failed07), (json{{"ok", true}, {"data", json::array()}}));

    with_conn([](core::Connection& c) {
        // an older folder may register one name under two accounts: each keeps its own entry
        c.exec("INSERT INTO customers (name, account) VALUES ('甲', 'k1'), ('乙', 'k2'), ('丙', 'k3'), ('丁', 'k4'), "
               "('丁', 'k5'), ('戊', 'k6')");
        const char* kLogin = "登录失败：HTTP 503";
        const char* kExport = "报表导出请求失败 HTTP 500";
        for (const FetchEntry& e : std::vector<FetchEntry>{
                 {"2025-07", "戊", "k6", "invoice", true, ""},  // 戊 first appears here, with its bills
                 {"2025-07", "甲", "k1", "sale", true, ""},
                 {"2025-07", "乙", "k2", "sale", false, "fail", "登录失败：账号或密码错误"},
                 {"2025-07", "丙", "k3", "sale", false, "fail", kExport},
                 {"2025-07", "丁", "k4", "sale", false, "fail", kLogin},
                 {"2025-07", "丁", "k5", "sale", true, ""},  // the other account read it later
                 {"2025-08", "甲", "k1", "sale", false, "fail", kExport},
                 {"2025-08", "乙", "k2", "sale", false, "fail", ""},
                 {"2025-08", "丁", "k5", "sale", true, ""},
                 {"2025-08", "丁", "k4", "sale", false, "fail", kLogin},  // the later read failed
                 {"2025-08", "甲", "k1", "sale", true, ""},                // corrected
                 {"2025-08", "丙", "k3", "invoice", false, "fail", "开票报表读取失败"},
                 {"2025-09", "甲", "k1", "invoice", true, ""},
                 {"2024-12", "丙", "k3", "sale", false, ""},
                 {"2025-07", "戊", "k6", "sale", false, "fail", kLogin},
             })
            ASSERT_EQ(record_fetch_log(c, e), "");
    });
    auto row = [](const char* period, const char* customer, const char* reason) {
        return json{{"period", period}, {"customer", customer}, {"reason", reason}};
    };
    const struct {
        json ask;
        json data;
    } cases[] = {
        {{{"need", "any"}}, true},
        {{{"need", "months"}}, {"2024-12", "2025-07", "2025-08"}},
        {{{"need", "months"}, {"kind", "sale"}}, {"2024-12", "2025-07", "2025-08"}},
        {{{"need", "months"}, {"kind", "invoice"}}, {"2025-07", "2025-08", "2025-09"}},
        {failed07,
         {row("2025-07", "戊", "登录失败：HTTP 503"), row("2025-07", "乙", "登录失败：账号或密码错误"),
          row("2025-07", "丙", "报表导出请求失败 HTTP 500")}},
        // months asked twice and newest first still come once each, oldest first
        {{{"need", "failed"}, {"months", {"2025-08", "2025-07", "2025-08"}}},
         {row("2025-07", "戊", "登录失败：HTTP 503"), row("2025-07", "乙", "登录失败：账号或密码错误"),
          row("2025-07", "丙", "报表导出请求失败 HTTP 500"), row("2025-08", "乙", ""),
          row("2025-08", "丁", "登录失败：HTTP 503")}},
        {{{"need", "failed"}, {"kind", "invoice"}, {"months", {"2025-08", "2025-09"}}},
         {row("2025-08", "丙", "开票报表读取失败")}},
        {{{"need", "failed"}, {"months", {"2024-12", "2026-01"}}}, json::array()},
        {{{"need", "failed"}, {"months", json::array()}}, json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ask.dump());
        EXPECT_EQ(h.value("db_get_fetch_log", c.ask), (json{{"ok", true}, {"data", c.data}}));
    }
}

// A question the log cannot answer is refused in words, and nothing asks for the log whole.
TEST_F(FetchLogTest, AQuestionOfTheLogItCannotAnswerIsRefused) {
    const std::string months = "查询的月份应为 YYYY-MM 形式的列表，未读取数据";
    const struct {
        json ask;
        std::string error;
    } cases[] = {
        {{{"need", "rows"}}, "未知的抓取记录查询，未读取抓取记录"},
        {{{"need", "months"}, {"kind", "order"}}, "抓取记录的种类应为销售或开票，未读取抓取记录"},
        {{{"need", "failed"}}, months},
        {{{"need", "failed"}, {"months", "2025-07"}}, months},
        {{{"need", "failed"}, {"months", {"2025-7"}}}, months},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ask.dump());
        EXPECT_EQ(h.value("db_get_fetch_log", c.ask), (json{{"ok", false}, {"error", c.error}}));
    }
    EXPECT_FALSE(h.call("db_get_fetch_log").resolved);
}

// A log as three years of crawling leave it — every dealer, month and kind — answers each
// question with what it asks: the months once each and a month's failures, never rows that
// grow with the log.
TEST_F(FetchLogTest, ALargeLogAnswersWithWhatIsAsked) {
    constexpr int kDealers = 600, kMonths = 36;
    std::vector<std::string> periods;
    for (int m = 0; m < kMonths; ++m) {
        char p[8];
        std::snprintf(p, sizeof p, "%04d-%02d", 2023 + m / 12, m % 12 + 1);
        periods.push_back(p);
    }
    with_conn([&](core::Connection& c) {
        core::Tx tx(c);
        core::Stmt st(c, "INSERT INTO fetch_log (period, customer, kind, status, reason, account, written_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2026-01-08 07:00:00+08:00')");
        for (const std::string& p : periods)
            for (int d = 0; d < kDealers; ++d)
                for (const char* kind : {"sale", "invoice"}) {
                    // every 50th dealer failed 2024-06; 经销商300 later read it again, correctly
                    const bool fail = p == "2024-06" && d % 50 == 0;
                    st.reset();
                    st.bind(1, p).bind(2, "经销商" + std::to_string(d)).bind(3, std::string(kind));
                    st.bind(4, std::string(fail ? "fail" : "ok")).bind(5, std::string(fail ? "登录失败：HTTP 503" : ""));
                    st.bind(6, "kd" + std::to_string(d));
                    st.run();
                }
        c.exec("INSERT INTO fetch_log (period, customer, kind, status, account) VALUES ('2024-06', '经销商300', 'sale', 'ok', 'kd300')");
        tx.commit();
    });
    json all = h.value("db_get_fetch_log", {{"need", "months"}});
    ASSERT_EQ(all["ok"], true);
    EXPECT_EQ(all["data"], json(periods));
    json failed = h.value("db_get_fetch_log", {{"need", "failed"}, {"months", periods}});
    ASSERT_EQ(failed["ok"], true);
    ASSERT_EQ(failed["data"].size(), std::size_t(kDealers / 50 - 1));
    for (const json& r : failed["data"]) EXPECT_EQ(r["period"], "2024-06");
    EXPECT_EQ(failed["data"][0]["customer"], "经销商0");
    EXPECT_EQ(h.value("db_get_fetch_log", {{"need", "any"}}), (json{{"ok", true}, {"data", true}}));

    // a store made before the log had its index gets it where the schema is prepared
    with_conn([](core::Connection& c) {
        c.exec("DROP INDEX fetch_log_by_month");
        core::ensure_program_tables(c);
        core::Stmt st(c, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'fetch_log_by_month'");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "CREATE INDEX fetch_log_by_month ON fetch_log (kind, period, customer)");
        // the months and a month's failures are sought through it, not read from the whole log
        for (const char* sql : {"SELECT MIN(period) FROM fetch_log WHERE kind = 'sale' AND period > '2024-01'",
                                "SELECT MAX(id) FROM fetch_log WHERE kind = 'sale' AND period = '2024-06' AND customer = 'x'"}) {
            core::Stmt plan(c, std::string("EXPLAIN QUERY PLAN ") + sql);
            ASSERT_TRUE(plan.step());
            EXPECT_NE(plan.text(3).find("USING COVERING INDEX fetch_log_by_month"), std::string::npos) << plan.text(3);
        }
    });
}

}  // namespace
}  // namespace sales
}  // namespace quorin
