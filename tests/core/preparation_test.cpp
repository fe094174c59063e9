// The store's preparation at start, on a real database file of the previous release's shape
// (the one-column dealer index and the bills' (month, dealer) index instead of the ones
// the views read now): it runs beside the calls, holds the ones that need the store until
// it has ended, stops at once with the step rolled back, and waits for the next start when
// the disk cannot take a new index.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app.hpp"
#include "core/paths.hpp"
#include "core/preparation.hpp"
#include "core/schema.hpp"
#include "support/harness.hpp"

using namespace quorin::core;
namespace test = quorin::test;
using quorin::json;

namespace {

constexpr const char* kNewIndexes =
    "sales.sales_by_customer_region,sales.sales_identity,sales_invoice.sales_invoice_bills,"
    "sales_invoice.sales_invoice_by_customer";

// A folder as the previous release left it: its indexes, a few thousand lines and bills.
Connection old_store(int lines) {
    ensure_private_dir(data_dir());
    auto conn = open_database();
    EXPECT_TRUE(conn);
    ensure_core_tables(*conn);
    ensure_program_table_shapes(*conn);
    conn->exec("CREATE INDEX sales_identity ON sales (period, customer, materialCode);"
               "CREATE INDEX sales_by_customer ON sales (customer);"
               "CREATE INDEX sales_invoice_group ON sales_invoice (period, customer);"
               "CREATE INDEX sales_invoice_by_customer ON sales_invoice (customer);"
               "CREATE INDEX sales_by_period ON sales (period, customer, materialCode);");
    Tx tx(*conn);
    Stmt line(*conn, "INSERT INTO sales (period, region, customer, materialCode, taxableRevenue) VALUES (?1, ?2, ?3, ?4, ?5)");
    Stmt bill(*conn,
              "INSERT INTO sales_invoice (period, billDate, region, customer, materialCode, receivable) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    for (int i = 0; i < lines; ++i) {
        const std::string period = "2025-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1);
        const std::string dealer = "经销商" + std::to_string(i % 300);
        line.reset();
        line.bind(1, period).bind(2, "华东").bind(3, dealer).bind(4, "M" + std::to_string(i % 97)).bind(5, double(i));
        line.run();
        bill.reset();
        bill.bind(1, period).bind(2, period + "-15").bind(3, "华东").bind(4, dealer).bind(5, "M" + std::to_string(i % 97));
        bill.bind(6, double(i) / 2);
        bill.run();
    }
    tx.commit();
    return std::move(*conn);
}

std::string sales_indexes(Connection& conn) {
    Stmt q(conn, "SELECT coalesce(group_concat(name, ','), '') FROM (SELECT tbl_name || '.' || name AS name FROM sqlite_master "
                 "WHERE type = 'index' AND sql IS NOT NULL AND tbl_name IN ('sales', 'sales_invoice') ORDER BY 1)");
    EXPECT_TRUE(q.step());
    return q.text(0);
}

// Rows and sums the preparation must leave as they were.
std::string contents(Connection& conn) {
    Stmt q(conn, "SELECT (SELECT count(*) || '/' || total(taxableRevenue) FROM sales) || ' ' || "
                 "(SELECT count(*) || '/' || total(receivable) FROM sales_invoice)");
    EXPECT_TRUE(q.step());
    return q.text(0);
}

std::string integrity(Connection& conn) {
    Stmt q(conn, "PRAGMA integrity_check");
    EXPECT_TRUE(q.step());
    return q.text(0);
}

// The statuses a preparation reports, in order.
struct Reports {
    std::mutex m;
    std::vector<json> seen;
    StorePreparation::Report sink() {
        return [this](const json& s) {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(s);
        };
    }
    std::vector<json> all() {
        std::lock_guard<std::mutex> g(m);
        return seen;
    }
};

// The preparation runs beside the calls: while it is in a step, a call that needs the store
// is held and one that does not is answered; at its end the held call runs, the hooks that
// waited for it run, the page was told each step and the end, and the store holds the new
// indexes, not the retired ones, with every row as before.
TEST(StorePreparation, RunsAfterStartHoldingTheCallsThatNeedTheStore) {
    test::TempDataDir dir;
    Connection conn = old_store(3000);
    const std::string before = contents(conn);

    std::atomic<bool> entered{false}, release{false};
    PreparationOptions options;
    options.inside_step = [&] {
        entered = true;
        test::wait_until([&] { return release.load(); }, std::chrono::seconds(20));
    };
    StorePreparation prep(db_path(), options);
    Reports reports;
    std::atomic<int> after_runs{0};
    prep.when_settled([&] { after_runs++; });
    prep.start(conn, reports.sink());
    ASSERT_TRUE(test::wait_until([&] { return entered.load(); }, std::chrono::seconds(20)));

    EXPECT_FALSE(prep.settled());
    EXPECT_EQ(prep.status()["phase"], "preparing");
    EXPECT_EQ(prep.status()["steps"], 3);  // the retired indexes dropped, two indexes made
    EXPECT_TRUE(prep.progress_text().starts_with("正在升级本地数据…（第 ")) << prep.progress_text();
    EXPECT_TRUE(prep.progress_text().ends_with(" 步，" + std::to_string(prep.status()["percent"].get<int>()) + "%）"))
        << prep.progress_text();
    std::atomic<int> ran{0};
    std::string refused;
    EXPECT_TRUE(prep.hold([&] { ran++; }, [&](std::string t) { refused = t; }));
    EXPECT_EQ(after_runs.load(), 0);

    release = true;
    prep.wait_settled();
    EXPECT_TRUE(prep.settled());
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(refused, "");
    EXPECT_EQ(after_runs.load(), 1);
    EXPECT_FALSE(prep.hold([] {}, [](std::string) {}));  // ended: calls go straight on

    const auto seen = reports.all();
    ASSERT_GE(seen.size(), 4u);
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["phase"], "preparing");
        EXPECT_EQ(seen[i]["step"], std::int64_t(i + 1));
    }
    EXPECT_EQ(seen.back()["phase"], "ready");
    EXPECT_EQ(seen.back()["percent"], 100);

    EXPECT_EQ(sales_indexes(conn), kNewIndexes);
    EXPECT_EQ(contents(conn), before);
    EXPECT_EQ(integrity(conn), "ok");

    // The next start finds nothing to do: ready at once, no call held.
    StorePreparation again(db_path());
    again.start(conn, {});
    EXPECT_TRUE(again.settled());
    EXPECT_EQ(again.status()["steps"], 0);
    EXPECT_FALSE(again.hold([] {}, [](std::string) {}));
}

// A stop in the middle of making an index ends at once: the index is not there, the rows
// are, held calls are told the program is stopping, the hooks waiting for the store never
// run, the closing connection folds the log away, and the next start makes the index.
TEST(StorePreparation, AStopRollsTheStepBackAndTheNextStartDoesItAgain) {
    test::TempDataDir dir;
    std::string before;
    {
        Connection setup = old_store(3000);
        before = contents(setup);
    }
    Db db(*open_database());
    StorePreparation* current = nullptr;
    std::atomic<bool> entered{false};
    PreparationOptions options;
    options.inside_step = [&] {
        // Inside the first index being made (the retired ones are dropped by then).
        if (current->status()["step"] != 2) return;
        entered = true;
        test::wait_until([&] { return current->stopping(); }, std::chrono::seconds(20));
    };
    StorePreparation prep(db_path(), options);
    current = &prep;
    bool after_ran = false;
    prep.when_settled([&] { after_ran = true; });
    {
        auto c = lock_db(db);
        ASSERT_TRUE(c);
        prep.start(*c, {});
    }
    ASSERT_TRUE(test::wait_until([&] { return entered.load(); }, std::chrono::seconds(20)));
    std::string refused;
    ASSERT_TRUE(prep.hold([] { ADD_FAILURE() << "ran after a stop"; }, [&](std::string t) { refused = t; }));

    const auto t0 = std::chrono::steady_clock::now();
    prep.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(refused, kPreparationStoppedText);
    EXPECT_FALSE(after_ran);
    EXPECT_FALSE(prep.settled());
    // A call that comes after the stop is refused too, never run on a closing store.
    std::string late;
    EXPECT_TRUE(prep.hold([] { ADD_FAILURE() << "ran after a stop"; }, [&](std::string t) { late = t; }));
    EXPECT_EQ(late, kPreparationStoppedText);

    close_for_exit(db);
    EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-shm"));

    auto conn = Connection::open(db_path());
    EXPECT_EQ(integrity(conn), "ok");
    EXPECT_EQ(contents(conn), before);
    EXPECT_EQ(sales_indexes(conn), "sales.sales_identity,sales_invoice.sales_invoice_by_customer");

    StorePreparation next(db_path());
    next.start(conn, {});
    next.wait_settled();
    EXPECT_EQ(next.status()["phase"], "ready");
    EXPECT_EQ(sales_indexes(conn), kNewIndexes);
    EXPECT_EQ(contents(conn), before);
}

// A disk that cannot take an index, the log it passes through and some room besides: the
// step is not begun, the page is told how much is needed, the calls go on with the store as
// it is, and a start with that much free does it (and waits again at the next, larger one).
TEST(StorePreparation, ShortOfSpaceTheIndexWaitsForTheNextStart) {
    test::TempDataDir dir;
    Connection conn = old_store(3000);
    const std::string before = contents(conn);

    std::uint64_t need = 0;
    struct Case {
        const char* name;
        std::function<std::uint64_t()> free;
        const char* phase;
        const char* indexes;
    };
    const std::uint64_t mb = std::uint64_t(1) << 20;
    const Case cases[] = {
        {"a nearly full disk", [&] { return 2 * mb; }, "waiting-space",
         "sales.sales_identity,sales_invoice.sales_invoice_by_customer"},
        {"one byte short of the need", [&] { return need - 1; }, "waiting-space",
         "sales.sales_identity,sales_invoice.sales_invoice_by_customer"},
        // Enough for the dealers' index, whose need was told; the bills' one is larger.
        {"exactly the need", [&] { return need; }, "waiting-space",
         "sales.sales_by_customer_region,sales.sales_identity,sales_invoice.sales_invoice_by_customer"},
        {"room for all", [&] { return std::uint64_t(1) << 40; }, "ready", kNewIndexes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreparationOptions options;
        options.free_space = [&](const std::filesystem::path& folder) -> std::optional<std::uint64_t> {
            EXPECT_EQ(folder, data_dir());
            return c.free();
        };
        StorePreparation prep(db_path(), options);
        Reports reports;
        prep.start(conn, reports.sink());
        prep.wait_settled();
        EXPECT_TRUE(prep.settled());  // the calls go on
        const json status = prep.status();
        EXPECT_EQ(status["phase"], c.phase);
        if (std::string(c.phase) == "waiting-space") {
            need = status["needBytes"].get<std::uint64_t>();
            EXPECT_GT(need, 64 * mb);  // the room kept for the writes after it, at least
            const std::string text = status["text"];
            EXPECT_TRUE(text.starts_with("磁盘空间不足：升级本地数据还需要约 ")) << text;
            EXPECT_NE(text.find(" MB 可用空间"), std::string::npos) << text;
            EXPECT_NE(text.find("升级将在下次启动时继续"), std::string::npos) << text;
            EXPECT_EQ(reports.all().back()["text"], text);
        }
        EXPECT_EQ(sales_indexes(conn), c.indexes);
        EXPECT_EQ(contents(conn), before);
    }
}

// The calls a door hands over while the store is prepared: those that read or write it wait
// and run in their order once it has ended; the account's, the desktop's, the updater's and
// the phone link's do not wait.
TEST(StorePreparation, TheDispatcherHoldsTheCallsThatNeedTheStore) {
    const struct {
        const char* command;
        bool needs;
    } table[] = {{"db_add", true},          {"sales_view_sums", true},     {"crawler_run", true},
                 {"plugin_run", true},      {"health_check", true},        {"auth_login", false},
                 {"app_get_store_status", false}, {"update_state", false}, {"lan_sync_info", false},
                 {"import_parse_file", false}};
    for (const auto& row : table) EXPECT_EQ(needs_prepared_store(row.command), row.needs) << row.command;

    test::CoreHarness h;
    std::atomic<bool> release{false};
    PreparationOptions options;
    options.inside_step = [&] { test::wait_until([&] { return release.load(); }, std::chrono::seconds(20)); };
    {
        // A store with a retired index, so there is a step to be inside.
        auto c = h.open();
        c.exec("DROP INDEX IF EXISTS sales_by_customer_region;"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
               "INSERT INTO sales (customer, region) SELECT '经销商' || i, '华东' FROM n;");
    }
    StorePreparation prep(db_path(), options);
    h.dispatcher->hold_while_preparing([&](const std::string& command, std::function<void()> go,
                                           std::function<void(std::string)> refuse) {
        return needs_prepared_store(command) && prep.hold(std::move(go), std::move(refuse));
    });
    std::vector<std::string> order;
    std::mutex m;
    h.dispatcher->sync("db_add", [&](json payload) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(payload.get<std::string>());
        return json(true);
    });
    h.dispatcher->sync("app_copy_text", [](std::string text) { return json(text); });
    {
        auto c = quorin::core::lock_db(*h.db);
        prep.start(*c, {});
    }
    std::vector<std::shared_ptr<std::promise<bool>>> answers;
    for (const char* p : {"first", "second"}) {
        auto done = std::make_shared<std::promise<bool>>();
        answers.push_back(done);
        h.dispatcher->invoke("db_add", json{{"payload", p}},
                             std::make_shared<Reply>([done](bool ok, std::string) { done->set_value(ok); }));
    }
    auto copy = std::make_shared<std::promise<std::string>>();
    auto copied = copy->get_future();
    h.dispatcher->invoke("app_copy_text", json{{"text", "x"}},
                         std::make_shared<Reply>([copy](bool, std::string t) { copy->set_value(t); }));
    ASSERT_EQ(copied.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(copied.get(), "\"x\"");
    EXPECT_FALSE(prep.settled());
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_TRUE(order.empty());
    }
    release = true;
    for (auto& a : answers) {
        auto f = a->get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(f.get());
    }
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
