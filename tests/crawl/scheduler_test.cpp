// The scheduler on a fixed clock: a simulated stretch of a day runs in milliseconds, the
// jobs are real (the automatic crawl against the fake portal) and leave real crawl_runs rows.
#include "crawl/scheduler.hpp"

#include <map>
#include <set>

#include "crawl/commands.hpp"
#include "desktop/app_commands.hpp"
#include "fixture.hpp"

namespace quorin::crawl::testing {
namespace {

struct Scenario {
    const char* start;  // local time of the program's start
    const char* end;    // the loop stops when the clock reaches it
    std::vector<std::string> rows_before;  // "date slot" rows already in crawl_runs
    bool has_sales;
    std::vector<CrawlJob> jobs;
    std::vector<std::string> rows_after;   // "run_date slot triggered_by status"
};

class Scheduler : public CrawlTest {
protected:
    ClockGuard clock;

    // Runs the loop from `start` until `end`; answers the jobs it started, in order.
    std::vector<CrawlJob> run_loop(const std::string& start, const std::string& end) {
        test::FixedClock from, to;
        from.set_local(start);
        to.set_local(end);
        return run_loop(from.now_ms(), to.now_ms());
    }
    std::vector<CrawlJob> run_loop(std::int64_t start_ms, std::int64_t end_ms) {
        clock.clock.set(start_ms);
        CrawlEnv env{*h.app, profile, clock.clock};
        std::vector<CrawlJob> jobs;
        SchedulerHooks hooks{[&](std::int64_t ms) {
                                 clock.clock.sleep_ms(ms);
                                 return clock.clock.now_ms() < end_ms;
                             },
                             [&](const CrawlJob& job) {
                                 jobs.push_back(job);
                                 run_crawl_job(env, job);
                             }};
        schedule_loop(env, hooks);
        return jobs;
    }

    std::vector<std::string> rows() {
        auto conn = h.open();
        core::Stmt st(conn, "SELECT run_date, slot, triggered_by, status FROM crawl_runs ORDER BY id");
        std::vector<std::string> out;
        while (st.step())
            out.push_back(st.text(0) + " " + std::to_string(st.int64(1)) + " " + st.text(2) + " " + st.text(3));
        return out;
    }

    void add_run(const std::string& date, int slot) {
        auto conn = h.open();
        core::Stmt st(conn, "INSERT INTO crawl_runs (run_date, slot, triggered_by, status, started_at, finished_at, note) "
                            "VALUES (?1, ?2, 'schedule', 'fail', '', '', '')");
        st.bind(1, date).bind(2, slot).run();
    }
};

TEST_F(Scheduler, StartsAtDifferentHoursOfTheDay) {
    const Scenario cases[] = {
        // Before the first slot on an empty database: the first-use crawl (not recorded), then slot 7.
        {"2025-03-07 06:30:00", "2025-03-07 07:05:00", {}, false, {first_use_job(), slot_job(7)},
         {"2025-03-07 7 schedule ok"}},
        // Within hour 7 nothing is missed yet: the first-use crawl, then slot 7 at the first check.
        {"2025-03-07 07:20:00", "2025-03-07 07:30:00", {}, false, {first_use_job(), slot_job(7)},
         {"2025-03-07 7 schedule ok"}},
        {"2025-03-07 08:10:00", "2025-03-07 09:00:00", {}, false, {makeup_job(7)}, {"2025-03-07 7 startup ok"}},
        // 21 is not missed at 21:15: the make-up run for 7, then the slot run for 21.
        {"2025-03-07 21:15:00", "2025-03-07 21:30:00", {}, true, {makeup_job(7), slot_job(21)},
         {"2025-03-07 7 startup ok", "2025-03-07 21 schedule ok"}},
        // Both missed: one make-up run, for the later slot.
        {"2025-03-07 22:30:00", "2025-03-07 23:00:00", {}, true, {makeup_job(21)}, {"2025-03-07 21 startup ok"}},
        // A row for today (even "fail") rules out the make-up run; data exists, so no first use.
        {"2025-03-07 22:30:00", "2025-03-07 23:00:00", {"2025-03-07 7"}, true, {}, {"2025-03-07 7 schedule fail"}},
        // Across midnight and a year end: the new day's slot 7 is due again.
        {"2025-12-31 23:50:00", "2026-01-01 07:02:00", {"2025-12-31 7", "2025-12-31 21"}, true, {slot_job(7)},
         {"2025-12-31 7 schedule fail", "2025-12-31 21 schedule fail", "2026-01-01 7 schedule ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        h.open().exec("DELETE FROM crawl_runs; DELETE FROM sales;");
        for (const auto& r : c.rows_before) add_run(r.substr(0, 10), std::stoi(r.substr(11)));
        if (c.has_sales) h.open().exec("INSERT INTO sales (period, customer) VALUES ('2025-01', 'x')");
        EXPECT_EQ(run_loop(c.start, c.end), c.jobs);
        EXPECT_EQ(rows(), c.rows_after);
    }

    // What the settings view is told about the day that ended the last case.
    clock.clock.set_local("2026-01-01 08:00:00");
    json status = desktop::app_get_schedule_status()["data"];
    EXPECT_EQ(status["lastRunDate"], "2026-01-01");
    ASSERT_EQ(status["todayRuns"].size(), 1u);
    EXPECT_EQ(status["todayRuns"][0]["slot"], 7);
    EXPECT_EQ(status["todayRuns"][0]["triggered_by"], "schedule");
    EXPECT_EQ(status["todayRuns"][0]["status"], "ok");
    EXPECT_EQ(status["todayRuns"][0]["started_at"].get<std::string>().substr(0, 13), "2026-01-01T07");
    EXPECT_EQ(status["nextRunTime"], "2026-01-01T21:00:00");
}

// A run list that cannot be read whole is no run list: the start-up pass starts no make-up
// crawl from the part before a damaged page, and the settings view is told of the fault
// instead of a day without runs.
TEST_F(Scheduler, AnUnreadableRunListStartsNoMakeUpCrawl) {
    {
        auto conn = h.open();
        conn.exec("INSERT INTO sales (period, customer) VALUES ('2025-01', 'x')");
        core::Tx tx(conn);
        // Yesterday's runs, then today's: the damaged middle page hides every run of today.
        core::Stmt st(conn, "INSERT INTO crawl_runs (run_date, slot, triggered_by, status, started_at, finished_at, note) "
                            "VALUES (?1, 7, 'schedule', 'ok', ?1 || 'T07:00:00', ?1 || 'T07:01:00', "
                            "'padding padding padding padding padding padding padding padding')");
        for (int i = 0; i < 3000; ++i) st.reset(), st.bind(1, i < 2000 ? "2025-03-06" : "2025-03-07").run();
        tx.commit();
    }
    ASSERT_GE(test::damage_leaf_page(h.dir.data() / "customers.db", "crawl_runs"), 3);
    EXPECT_EQ(run_loop("2025-03-07 22:30:00", "2025-03-07 23:00:00"), std::vector<CrawlJob>{});

    clock.clock.set_local("2025-03-07 22:40:00");
    json status = desktop::app_get_schedule_status();
    EXPECT_EQ(status["ok"], false) << status.dump();
    EXPECT_EQ(status["error"].get<std::string>().rfind("数据库文件已损坏（", 0), 0u) << status.dump();
}

TEST_F(Scheduler, ASlotRunsOnceEvenWhenItsRowCannotBeStored) {
    h.open().exec("INSERT INTO sales (period, customer) VALUES ('2025-01', 'x'); DROP TABLE crawl_runs;");
    EXPECT_EQ(run_loop("2025-03-07 06:50:00", "2025-03-07 08:00:00"), (std::vector<CrawlJob>{slot_job(7)}));
}

TEST_F(Scheduler, ScheduledCrawlStoresDataAndRecordsItsOutcome) {
    add_customer("菏泽鲜达商贸有限公司", "kd1001", "pass1001");
    EXPECT_EQ(run_loop("2025-03-07 08:10:00", "2025-03-07 08:20:00"), (std::vector<CrawlJob>{makeup_job(7)}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"2025-03-07 7 startup ok"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE period = '2025-03'"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales_invoice WHERE period = '2025-03'"), 3);

    // Every account failing makes the slot's row "fail".
    // (another portal account: the saved session of the first would still be honoured)
    h.open().exec("UPDATE customers SET account = 'kd1003', credential = 'd3Jvbmc='");  // "wrong"
    EXPECT_EQ(run_loop("2025-03-07 20:59:30", "2025-03-07 21:05:00"), (std::vector<CrawlJob>{slot_job(21)}));
    EXPECT_EQ(rows().back(), "2025-03-07 21 schedule fail");
}

TEST_F(Scheduler, JobRecordsStartAndEnd) {
    test::ZoneScope zone("Asia/Shanghai");
    CrawlEnv env{*h.app, profile, clock.clock};
    clock.clock.set_local("2025-03-07 23:59:30");
    run_crawl_job(env, first_use_job());
    EXPECT_TRUE(rows().empty());  // not recorded

    // A clock that moves a minute with every reading: the run ends on the next day.
    struct Ticking : core::Clock {
        mutable std::atomic<std::int64_t> ms{0};
        std::int64_t now_ms() const override { return ms.fetch_add(60000); }
    } ticking;
    test::FixedClock start;
    start.set_local("2025-03-07 23:59:30");
    ticking.ms = start.now_ms();
    run_crawl_job(CrawlEnv{*h.app, profile, ticking}, slot_job(21));
    auto conn = h.open();
    {
        core::Stmt st(conn, "SELECT run_date, started_at, finished_at, note, status FROM crawl_runs");
        ASSERT_TRUE(st.step());
        EXPECT_EQ(st.text(0), "2025-03-07");
        EXPECT_EQ(st.text(1), "2025-03-07T23:59:30+08:00");
        EXPECT_EQ(st.text(2), "2025-03-08T00:00:30+08:00");
        EXPECT_EQ(st.text(3), "定时自动抓取");
        EXPECT_EQ(st.text(4), "ok");  // the skip for want of accounts
    }

    // A clock SQLite cannot read: the start is "now", the end empty.
    clock.clock.set(std::int64_t(1) << 60);
    run_crawl_job(env, makeup_job(7));
    core::Stmt last(conn, "SELECT started_at, finished_at FROM crawl_runs ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(last.step());
    EXPECT_EQ(last.text(0), "now");
    EXPECT_EQ(last.text(1), "");
}

// A clock a day ahead, then set right: the run it recorded for "tomorrow" never counts as
// a run of that day (today's runs, the last run date, the slot itself), and a month it
// read "after its end" is not marked and is read again once it truly ends.
TEST_F(Scheduler, AClockADayAheadThenCorrected) {
    add_customer("菏泽鲜达商贸有限公司", "kd1001", "pass1001");
    clock.clock.set_local("2027-02-27 10:00:00");
    EXPECT_EQ(h.value("crawler_auto_run")["ok"], true);  // January and February, before it ends (and last February's invoices)
    auto asked = [&] {
        std::map<std::string, std::set<std::string>> out;
        for (const auto& r : portal().log())
            if (r.page == "sales" || r.page == "invoice") out[r.page].insert(r.period);
        portal().clear_log();
        return out;
    };
    auto status = [&] { return desktop::app_get_schedule_status()["data"]; };
    auto marks = [&] { return fetch_status_marks(h.dir.data()); };
    using Months = std::map<std::string, std::set<std::string>>;
    asked();

    // Real time 2027-02-28 06:50, the clock says March 1st.
    clock.clock.set_local("2027-03-01 06:50:00");
    struct Stop {
        const char* at;     // when the clock reaches it...
        const char* to;     // ...it is set here
    };
    const Stop stops[] = {{"2027-03-01 07:05:00", "2027-02-28 07:10:00"},   // set right
                          {"2027-02-28 07:30:00", "2027-03-01 06:58:00"},   // the real next morning
                          {"2027-03-01 07:10:00", nullptr}};
    std::vector<Months> seen;
    std::vector<std::vector<std::string>> marked;
    std::vector<json> shown;
    size_t next = 0;
    CrawlEnv env{*h.app, profile, clock.clock};
    std::vector<CrawlJob> jobs;
    SchedulerHooks hooks{[&](std::int64_t ms) {
                             clock.clock.sleep_ms(ms);
                             test::FixedClock at;
                             at.set_local(stops[next].at);
                             if (clock.clock.now_ms() < at.now_ms()) return true;
                             seen.push_back(asked());
                             marked.push_back(marks());
                             shown.push_back(status());
                             if (!stops[next].to) return false;
                             clock.clock.set_local(stops[next++].to);
                             return true;
                         },
                         [&](const CrawlJob& job) {
                             jobs.push_back(job);
                             run_crawl_job(env, job);
                         }};
    schedule_loop(env, hooks);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(jobs, (std::vector<CrawlJob>{slot_job(7), slot_job(7), slot_job(7)}));

    // While ahead: February "ended", read and marked (with last March's lines and invoices,
    // read long after their end, as last February's were).
    EXPECT_EQ(seen[0], (Months{{"sales", {"2026-03", "2027-02", "2027-03"}}, {"invoice", {"2026-03", "2027-02", "2027-03"}}}));
    EXPECT_EQ(marked[0], (std::vector<std::string>{"2026-02", "2026-03", "2027-01", "2027-02"}));
    EXPECT_EQ(shown[0]["lastRunDate"], "2027-03-01");

    // Set right on the 28th: the 7 o'clock slot of the 28th runs, the run of "March 1st" is
    // not one of the 28th's, February is the current month again and no longer marked.
    EXPECT_EQ(seen[1], (Months{{"sales", {"2027-02"}}, {"invoice", {"2027-02"}}}));
    EXPECT_EQ(marked[1], (std::vector<std::string>{"2026-02", "2026-03", "2027-01"}));
    EXPECT_EQ(shown[1]["lastRunDate"], "2027-02-28");
    ASSERT_EQ(shown[1]["todayRuns"].size(), 1u) << shown[1].dump();
    EXPECT_EQ(shown[1]["todayRuns"][0]["started_at"].get<std::string>().substr(0, 13), "2027-02-28T07");

    // The real March 1st: its 7 o'clock slot runs, February is read after its end.
    EXPECT_EQ(seen[2], (Months{{"sales", {"2027-02", "2027-03"}}, {"invoice", {"2027-02", "2027-03"}}}));
    EXPECT_EQ(marked[2], (std::vector<std::string>{"2026-02", "2026-03", "2027-01", "2027-02"}));
    EXPECT_EQ(shown[2]["lastRunDate"], "2027-03-01");
    ASSERT_EQ(shown[2]["todayRuns"].size(), 1u) << shown[2].dump();
    EXPECT_EQ(shown[2]["todayRuns"][0]["started_at"].get<std::string>().substr(0, 16), "2027-03-01T07:00");
    EXPECT_EQ(rows(), (std::vector<std::string>{"2027-03-01 7 schedule ok", "2027-02-28 7 schedule ok",
                                                "2027-03-01 7 schedule ok"}));
}

// Runs recorded in Shanghai, read at one later instant in four zones: each run is one of
// the local day it started on, standing for the local slot its start fell in, so no zone
// takes the day's runs for a clock set back or crawls again a slot that already ran; the
// stored rows are never rewritten, and a zone's own run carries its offset.
TEST_F(Scheduler, RunsKeepTheirMeaningAcrossZones) {
    h.open().exec("INSERT INTO sales (period, customer) VALUES ('2026-11', 'x')");
    CrawlEnv env{*h.app, profile, clock.clock};
    {
        test::ZoneScope zone("Asia/Shanghai");
        clock.clock.set_portal("2026-12-16 07:00:05");
        run_crawl_job(env, slot_job(7));
        clock.clock.set_portal("2026-12-16 21:00:05");
        run_crawl_job(env, slot_job(21));
    }
    auto stored = [&] {
        std::vector<std::string> out;
        auto conn = h.open();
        core::Stmt st(conn, "SELECT run_date || ' ' || slot || ' ' || started_at || ' ' || finished_at FROM crawl_runs ORDER BY id");
        while (st.step()) out.push_back(st.text(0));
        return out;
    };
    const auto written = stored();
    ASSERT_EQ(written, (std::vector<std::string>{"2026-12-16 7 2026-12-16T07:00:05+08:00 2026-12-16T07:00:05+08:00",
                                                 "2026-12-16 21 2026-12-16T21:00:05+08:00 2026-12-16T21:00:05+08:00"}));
    test::FixedClock at, until;
    at.set_portal("2026-12-16 23:30:00");
    until.set_portal("2026-12-16 23:59:00");
    struct Case {
        const char* tz;
        const char* last_run_date;
        std::vector<std::string> today;  // "slot started_at" as the settings view is told
        std::vector<CrawlJob> jobs;      // what the scheduler starts in the half hour
        std::vector<std::string> own;    // the rows it records
    };
    const Case cases[] = {
        {"Asia/Shanghai", "2026-12-16", {"7 2026-12-16T07:00:05", "21 2026-12-16T21:00:05"}, {}, {}},
        {"UTC", "2026-12-16", {"7 2026-12-16T13:00:05"}, {}, {}},
        // 05:00 there: a run before the first slot, so 7 o'clock's slot is still due.
        {"America/Los_Angeles", "2026-12-16", {"0 2026-12-16T05:00:05"}, {slot_job(7)},
         {"2026-12-16 7 2026-12-16T07:31:20-08:00 2026-12-16T07:31:20-08:00"}},
        {"Pacific/Kiritimati", "2026-12-17", {"0 2026-12-17T03:00:05"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        test::ZoneScope zone(c.tz);
        clock.clock.set(at.now_ms());
        json status = desktop::app_get_schedule_status()["data"];
        EXPECT_EQ(status["lastRunDate"], c.last_run_date);
        std::vector<std::string> today;
        for (const auto& run : status["todayRuns"])
            today.push_back(std::to_string(run["slot"].get<int>()) + " " + run["started_at"].get<std::string>());
        EXPECT_EQ(today, c.today);
        EXPECT_EQ(run_loop(at.now_ms(), until.now_ms()), c.jobs);
        auto rows = stored();
        std::vector<std::string> own(rows.begin() + std::min(rows.size(), written.size()), rows.end());
        rows.resize(std::min(rows.size(), written.size()));
        EXPECT_EQ(rows, written);
        EXPECT_EQ(own, c.own);
        h.open().exec("DELETE FROM crawl_runs WHERE id > 2");
    }
}

TEST(JobStatus, OutcomesOfTheAutomaticCrawl) {
    auto crawl = [](json data) { return json{{"Ok", {{"ok", true}, {"data", data}, {"logs", json::array()}}}}; };
    const json good = crawl({{"successCount", 1}, {"failCount", 2}});
    struct Case {
        core::Outcome outcome;
        const char* status;
    };
    const Case cases[] = {
        {json{{"ok", true}, {"data", {{"message", "暂无客户账号凭证，自动抓取跳过"}}}, {"logs", json::array()}}, "ok"},
        {json{{"ok", true}, {"sale", good}, {"invoice", good}}, "ok"},
        {core::Outcome::reject("数据库锁定"), "fail"},
        {json{{"ok", true}, {"sale", {{"Err", "数据库锁定"}}}, {"invoice", good}}, "fail"},
        {json{{"ok", true}, {"sale", good}, {"invoice", {{"Ok", {{"ok", false}, {"error", "未指定抓取期间"}}}}}}, "fail"},
        {json{{"ok", true}, {"sale", crawl({{"successCount", 0}, {"failCount", 1}})}, {"invoice", good}}, "fail"},
        {json{{"ok", true}, {"sale", crawl({{"successCount", 0}, {"failCount", 0}})}, {"invoice", good}}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(job_status(c.outcome), c.status) << (c.outcome.value() ? c.outcome.value()->dump() : *c.outcome.rejection());
}

TEST(MissedSlots, OnlySlotsBeforeTheHourWithoutARun) {
    EXPECT_EQ(missed_slots(7, {}), std::vector<int>{});
    EXPECT_EQ(missed_slots(8, {}), std::vector<int>{7});
    EXPECT_EQ(missed_slots(21, {}), std::vector<int>{7});
    EXPECT_EQ(missed_slots(22, {}), (std::vector<int>{7, 21}));
    EXPECT_EQ(missed_slots(23, {21}), std::vector<int>{7});
    EXPECT_EQ(missed_slots(0, {}), std::vector<int>{});
}

}  // namespace
}  // namespace quorin::crawl::testing
