// The schedule readers under a fixed clock, against a real database file.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/paths.hpp"
#include "core/schema.hpp"
#include "crawl/schedule_status.hpp"
#include "support/harness.hpp"

namespace quorin::crawl {
namespace {

using test::FixedClock;
using test::TempDataDir;

// Installs its own clock as the process-wide one for as long as the guard lives. The destructor
// body runs before the member is destroyed, so core is never left pointing at a dead clock.
struct ClockGuard {
    FixedClock clock;
    ClockGuard() { core::set_clock(&clock); }
    ~ClockGuard() { core::set_clock(nullptr); }
};

// Gives a test a temporary data folder, a fixed clock and a database with the program tables.
// Members are destroyed in reverse order, so the clock is uninstalled before the folder object
// goes.
struct RunsFixture : ::testing::Test {
    TempDataDir dir;
    ClockGuard clock;
    void SetUp() override {
        // The folder must exist before the open, which throws when it cannot create the database
        // file.
        core::ensure_private_dir(dir.data());
        auto conn = core::Connection::open(core::db_path());
        core::ensure_program_tables(conn);
    }
    // Uses a connection of its own that is closed on return, so the readers have to find the rows
    // in the database file.
    void exec(const std::string& sql) {
        auto conn = core::Connection::open(core::db_path());
        conn.exec(sql);
    }
};

TEST(NextRunTime, SlotBoundaries) {
    ClockGuard g;
    struct Case {
        const char* now;
        const char* iso;
        const char* local;
    };
    // A slot counts as passed from its very first second: 06:59:59 still gives 07:00 today, while
    // 07:00:00 gives 21:00. From 21:00:00 on the answer is 07:00 of the next day, which has to
    // carry over month ends, the leap day and the year end.
    const Case cases[] = {
        {"2025-03-07 00:00:00", "2025-03-07T07:00:00", "2025-03-07 07:00"},
        {"2025-03-07 06:59:59", "2025-03-07T07:00:00", "2025-03-07 07:00"},
        {"2025-03-07 07:00:00", "2025-03-07T21:00:00", "2025-03-07 21:00"},
        {"2025-03-07 07:30:00", "2025-03-07T21:00:00", "2025-03-07 21:00"},
        {"2025-03-07 20:59:59", "2025-03-07T21:00:00", "2025-03-07 21:00"},
        {"2025-03-07 21:00:00", "2025-03-08T07:00:00", "2025-03-08 07:00"},
        {"2025-03-07 23:59:59", "2025-03-08T07:00:00", "2025-03-08 07:00"},
        {"2025-02-28 22:15:00", "2025-03-01T07:00:00", "2025-03-01 07:00"},
        {"2024-02-28 21:00:00", "2024-02-29T07:00:00", "2024-02-29 07:00"},
        {"2025-12-31 21:00:00", "2026-01-01T07:00:00", "2026-01-01 07:00"},
        {"2025-12-31 23:59:59", "2026-01-01T07:00:00", "2026-01-01 07:00"},
    };
    for (const auto& c : cases) {
        g.clock.set_local(c.now);
        auto [iso, local] = next_run_time();
        // Stops the test here on an empty optional, since the next line dereferences it.
        ASSERT_TRUE(iso.has_value()) << c.now;
        EXPECT_EQ(*iso, c.iso) << c.now;
        EXPECT_EQ(local, c.local) << c.now;
    }
}

TEST(ScheduleNow, ReadsDateHourAndTimeOfTheClock) {
    ClockGuard g;
    // A one-digit hour shows both forms: the number 9 in hour, and a zero-padded 09 in datetime.
    g.clock.set_local("2025-03-07 09:05:01");
    auto now = schedule_now();
    EXPECT_EQ(now.date, "2025-03-07");
    EXPECT_EQ(now.hour, 9);
    EXPECT_EQ(now.datetime, "2025-03-07T09:05:01");
}

TEST_F(RunsFixture, EmptyTableGivesNothing) {
    clock.clock.set_local("2025-03-07 12:00:00");
    EXPECT_FALSE(last_run_date().has_value());
    EXPECT_EQ(today_runs(), json::array());
}

TEST_F(RunsFixture, LastRunIsTheRowInsertedLastNotTheLatestDate) {
    exec("INSERT INTO crawl_runs (run_date, slot, triggered_by, status, started_at, finished_at) VALUES "
         "('2025-03-09', 7, 'slot', 'ok', 'a', 'b'), ('2025-03-01', 21, 'slot', 'ok', 'a', 'b')");
    // 2025-03-09 is the later date but went in first, so picking the greatest date would fail
    // here.
    EXPECT_EQ(last_run_date(), "2025-03-01");
    // A value that is no text counts as no date.
    exec("INSERT INTO crawl_runs (run_date, slot) VALUES (X'00', 7)");
    // The blob row is now the newest, and the reader does not fall back to the 2025-03-01 row
    // before it.
    EXPECT_FALSE(last_run_date().has_value());
}

TEST_F(RunsFixture, TodayRunsKeepsTodaysWellFormedRowsInSlotOrder) {
    clock.clock.set_local("2025-03-07 22:00:00");
    // Rows are recorded in the order their runs started (a row with a time that is no
    // time is not judged by it).
    exec("INSERT INTO crawl_runs (run_date, slot, triggered_by, status, started_at, finished_at) VALUES "
         "('2025-03-07', 21, 'slot', 'ok', 'second', 'same slot'),"
         "('2025-03-06', 7, 'slot', 'ok', 'x', 'y'),"
         "('2025-03-07', 7, 'makeup', 'failed', '2025-03-07T07:00:01', '2025-03-07T07:00:09'),"
         "('2025-03-07', 21, 'slot', 'ok', '2025-03-07T21:00:03', '2025-03-07T21:04:00'),"
         "('2025-03-07', 7, 'slot', 'running', 'now', NULL),"
         "('2025-03-07', 'seven', 'slot', 'ok', 'a', 'b'),"
         "('2025-03-07', 4294967296, 'slot', 'ok', 'a', 'b')");
    json runs = today_runs();
    // Three of seven rows remain. Dropped are the row of 2025-03-06, the running row whose
    // finished_at is NULL, the slot stored as text, and 4294967296, which is 2^32 and would become
    // 0 if cut to 32 bits.
    ASSERT_EQ(runs.size(), 3u) << runs.dump();
    EXPECT_EQ(runs[0], (json{{"finished_at", "2025-03-07T07:00:09"}, {"slot", 7}, {"started_at", "2025-03-07T07:00:01"},
                             {"status", "failed"}, {"triggered_by", "makeup"}}));
    EXPECT_EQ(runs[1]["slot"], 21);
    // Both runs of slot 21 are kept, in insertion order. Sorting by the started_at text would swap
    // them, because "2025" sorts before "second".
    EXPECT_EQ(runs[1]["started_at"], "second");
    EXPECT_EQ(runs[2]["started_at"], "2025-03-07T21:00:03");
    // Comparing the serialized text also pins the key order and shows slot as a bare number.
    EXPECT_EQ(runs[0].dump(), R"({"finished_at":"2025-03-07T07:00:09","slot":7,"started_at":"2025-03-07T07:00:01",)"
                              R"("status":"failed","triggered_by":"makeup"})");
}

// A database that cannot be opened is a failure, not a day without runs; one without the
// table has no runs yet.
TEST(ScheduleReaders, UnopenableDatabaseFailsAMissingTableHasNoRuns) {
    TempDataDir dir;  // the data folder does not exist, so the file cannot be created
    ClockGuard g;
    g.clock.set_local("2025-03-07 12:00:00");
    EXPECT_THROW(last_run_date(), core::DbError);
    EXPECT_THROW(today_runs(), core::DbError);
    // With the folder in place, the open below succeeds and leaves a database without tables, as
    // ensure_program_tables is not called here.
    core::ensure_private_dir(dir.data());
    { auto c = core::Connection::open(core::db_path()); }
    EXPECT_FALSE(last_run_date().has_value());
    EXPECT_EQ(today_runs(), json::array());
}

}  // namespace
}  // namespace quorin::crawl
