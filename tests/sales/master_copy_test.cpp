// The workbook copy's stale mark: cleared only by the rewrite that read the latest write,
// kept through every way a rewrite can fail, never ending the program.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <new>
#include <optional>
#include <thread>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/schema.hpp"
#include "sales/master_copy.hpp"
#include "sales/master_reader.hpp"
#include "sales/master_writer.hpp"
#include "support/harness.hpp"

namespace quorin::sales {
namespace {

namespace fs = std::filesystem;

// A rewrite of the stores here takes milliseconds (a large one seconds): a copier that never
// ends is caught within this, not by a hang.
constexpr std::chrono::milliseconds kSoon = std::chrono::seconds(30);

// Whether every rewrite ended within kSoon.
bool idle_soon() {
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    std::thread([done] {
        wait_master_idle();
        done->set_value();
    }).detach();
    return ended.wait_for(kSoon) == std::future_status::ready;
}

// A store in a data folder with a few rows, in the program's journal mode, the copier
// idle and hookless around each test.
struct CopyStore {
    test::TempDataDir dir;
    std::optional<core::Connection> conn;
    CopyStore() {
        fs::create_directories(dir.data());
        conn.emplace(core::Connection::open(core::db_path()));
        core::use_write_ahead_log(*conn);
        core::ensure_core_tables(*conn);
        conn->exec(
            "INSERT INTO sales (period, customer, materialCode, qtyEA) VALUES "
            "('2025-07', 'A', 'M1', 1), ('2025-07', 'B', 'M1', 2), ('2025-08', 'B', 'M2', 3)");
    }
    ~CopyStore() {
        set_master_rewrite_hook({});
        core::set_thread_start_refusal({});
        EXPECT_TRUE(idle_soon());
    }
    // How many rows each dealer has, in the store and in the copy.
    std::map<std::string, int> stored() {
        std::map<std::string, int> out;
        core::Stmt st(*conn, "SELECT customer, COUNT(*) FROM sales GROUP BY customer");
        while (st.step()) out[st.text(0)] = int(st.int64(1));
        return out;
    }
    static std::map<std::string, int> copied() {
        std::map<std::string, int> out;
        json book = json::parse(read_master_workbook().text);
        for (const auto& row : book.at("data")) out[row.at("customer").get<std::string>()]++;
        return out;
    }
    bool marked() { return master_stale_reason(*conn).has_value(); }
};

// A gate a rewrite waits at, and the sign that it got there.
struct Gate {
    std::promise<void> reached, open;
    std::shared_future<void> opened = open.get_future().share();
};

// Another connection the program opens on the same database (the phone's import keeps the
// program's DatabaseState) asks the same copier: its request waits for the running rewrite
// and is served by the one after it, never by a second rewrite beside it.
TEST(MasterCopy, AnotherConnectionOnTheDatabaseWaitsItsTurnWithTheSameCopier) {
    CopyStore s;
    Gate first;
    std::atomic<int> begun{0};
    set_master_rewrite_hook([&](int) {
        if (++begun > 1) return;
        first.reached.set_value();
        first.opened.wait();
    });
    const auto t1 = request_master_rewrite(*s.conn);
    ASSERT_EQ(first.reached.get_future().wait_for(kSoon), std::future_status::ready);
    auto import = core::Connection::open(core::db_path());
    import.share_state(s.conn->state_handle());
    import.exec("UPDATE sales SET customer = 'RenA' WHERE customer = 'A'");
    const auto t2 = request_master_rewrite(import);
    EXPECT_EQ(t2.copier, t1.copier);
    EXPECT_FALSE(await_master_rewrite(t2, std::chrono::milliseconds(0)).done);
    EXPECT_EQ(begun.load(), 1);
    first.open.set_value();
    auto done = await_master_rewrite(t2, kSoon);
    ASSERT_TRUE(done.done);
    EXPECT_EQ(done.error, "");
    EXPECT_EQ(begun.load(), 2);
    EXPECT_EQ(CopyStore::copied(), (std::map<std::string, int>{{"B", 2}, {"RenA", 1}}));
    EXPECT_FALSE(s.marked());
}

TEST(MasterCopy, AWriteDuringARewriteKeepsTheMarkUntilItsOwnRewriteEnds) {
    CopyStore s;
    Gate first, second;
    set_master_rewrite_hook([&](int nth) {
        Gate& g = nth == 1 ? first : second;
        g.reached.set_value();
        g.opened.wait();
        if (nth == 2) throw std::bad_alloc();  // the second rewrite fails (or the program is killed in it)
    });
    const auto t1 = request_master_rewrite(*s.conn);
    ASSERT_EQ(first.reached.get_future().wait_for(kSoon), std::future_status::ready);
    // A rename while the first rewrite writes the store as it was before it.
    s.conn->exec("UPDATE sales SET customer = 'RenB' WHERE customer = 'B'");
    const auto t2 = request_master_rewrite(*s.conn);
    first.open.set_value();
    auto done1 = await_master_rewrite(t1, kSoon);
    ASSERT_TRUE(done1.done);
    EXPECT_EQ(done1.error, "");
    ASSERT_EQ(second.reached.get_future().wait_for(kSoon), std::future_status::ready);
    // The first rewrite ended without the rename: a kill now must find the copy marked.
    EXPECT_TRUE(s.marked());
    EXPECT_EQ(CopyStore::copied(), (std::map<std::string, int>{{"A", 1}, {"B", 2}}));
    // The second runs out of memory: a failed rewrite, said and marked, the program going on.
    second.open.set_value();
    auto done2 = await_master_rewrite(t2, kSoon);
    ASSERT_TRUE(done2.done);
    EXPECT_EQ(done2.error, "销售数据总表未能更新：内存不足，未能完成销售数据总表的重写");
    EXPECT_EQ(master_stale_reason(*s.conn), std::optional<std::string>("内存不足"));
    // The next start rewrites it: the copy equals the store and the mark is gone.
    set_master_rewrite_hook({});
    mend_master_copy(*s.conn);
    ASSERT_TRUE(idle_soon());
    EXPECT_FALSE(s.marked());
    EXPECT_EQ(CopyStore::copied(), s.stored());
    EXPECT_EQ(CopyStore::copied(), (std::map<std::string, int>{{"A", 1}, {"RenB", 2}}));
}

// A stop while the copy of a large store is being written: the rewrite is abandoned where it
// is (not written to its end), the old copy and the mark stay, nothing is left beside them,
// and the next start writes the copy.
TEST(MasterCopy, AStopAbandonsTheRewriteInProgressAndTheNextStartDoesIt) {
    CopyStore s;
    ASSERT_EQ(await_master_rewrite(request_master_rewrite(*s.conn), std::chrono::seconds(30)).error, "");
    // Enough rows that writing them takes far longer than the stop needs.
    s.conn->exec(
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 400000) "
        "INSERT INTO sales (period, customer, materialCode, materialName, qtyEA, netRevenue) "
        "SELECT '2025-09', 'D' || (n % 1000), 'M' || (n % 120), '奶' || (n % 120), n, n * 1.5 FROM c");
    Gate begun;
    set_master_rewrite_hook([&](int) { begun.reached.set_value(); });
    const auto ticket = request_master_rewrite(*s.conn);
    ASSERT_EQ(begun.reached.get_future().wait_for(kSoon), std::future_status::ready);
    stop_master_rewrites(s.conn->state());
    const auto done = await_master_rewrite(ticket, std::chrono::milliseconds(0));
    ASSERT_TRUE(done.done);
    EXPECT_EQ(done.error, "销售数据总表的重写因程序退出而中止，下次启动时重写");
    EXPECT_TRUE(s.marked());
    EXPECT_EQ(CopyStore::copied(), (std::map<std::string, int>{{"A", 1}, {"B", 2}}));
    // A write asked after the stop marks the copy and starts no rewrite.
    const auto after = await_master_rewrite(request_master_rewrite(*s.conn), std::chrono::milliseconds(0));
    EXPECT_EQ(after.error, "销售数据总表的重写因程序退出而中止，下次启动时重写");
    for (const auto& entry : fs::directory_iterator(s.dir.data())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("customers.db", 0) == 0 || entry.path() == master_path()) << name;
    }
    // The next start: a connection of a program started again finds the mark and rewrites.
    set_master_rewrite_hook({});
    auto next = core::Connection::open(core::db_path());
    mend_master_copy(next);
    ASSERT_TRUE(idle_soon());
    EXPECT_FALSE(s.marked());
    EXPECT_EQ(CopyStore::copied().size(), 1002u);
}

TEST(MasterCopy, ACopierThatCannotStartIsAFailedRewriteAndTheNextWriteTriesAgain) {
    CopyStore s;
    core::set_thread_start_refusal([] { return true; });
    const auto t = request_master_rewrite(*s.conn);
    auto done = await_master_rewrite(t, kSoon);
    core::set_thread_start_refusal({});
    ASSERT_TRUE(done.done);
    EXPECT_EQ(done.error,
              "销售数据总表未能更新：销售数据总表的重写未能开始：系统资源不足（Resource temporarily unavailable）");
    ASSERT_TRUE(idle_soon());  // a stop waits on no rewrite that never started
    EXPECT_TRUE(s.marked());
    EXPECT_FALSE(fs::exists(master_path()));
    // The next write starts it.
    auto again = await_master_rewrite(request_master_rewrite(*s.conn), kSoon);
    ASSERT_TRUE(again.done);
    EXPECT_EQ(again.error, "");
    EXPECT_FALSE(s.marked());
    EXPECT_EQ(CopyStore::copied(), s.stored());
}

TEST(MasterCopy, ABusyDatabaseWhileClearingTheMarkLeavesTheMarkNotAFailure) {
    CopyStore s;
    std::optional<core::Connection> writer;
    set_master_rewrite_hook([&](int) {
        // Another writer holds the database from before the copy is written until after
        // the copier gave up waiting for it.
        writer.emplace(core::Connection::open(core::db_path()));
        writer->exec("BEGIN IMMEDIATE");
    });
    auto done = await_master_rewrite(request_master_rewrite(*s.conn), kSoon);
    ASSERT_TRUE(done.done);
    EXPECT_EQ(done.error, "");  // the copy was written, and is said to be
    writer->exec("ROLLBACK");
    EXPECT_EQ(CopyStore::copied(), s.stored());
    EXPECT_TRUE(s.marked());  // one more rewrite is due; nothing is lost by it
}

}  // namespace
}  // namespace quorin::sales
