// The scheduler: the program crawls the current month by itself. 20 seconds after start
// it makes one start-up pass (a make-up run for a slot missed today, or the first-use
// crawl of an empty database), then checks every 60 seconds whether the local hour is a
// slot hour (7 or 21) whose run is not recorded today. Every slot and make-up run leaves
// one row in `crawl_runs`; the first-use crawl leaves none.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/db.hpp"
#include "crawl/period_crawl.hpp"
#include "crawl/schedule_status.hpp"

namespace quorin::crawl {

// One run of the scheduled job: what started it, its note, the slot it stands for and
// whether it is recorded in `crawl_runs`.
struct CrawlJob {
    std::string trigger;
    std::string note;
    int slot = 0;
    bool record = true;
    bool operator==(const CrawlJob&) const = default;
};

CrawlJob slot_job(int hour);     // "schedule", "定时自动抓取", the hour, recorded
CrawlJob makeup_job(int slot);   // "startup", "错过班次补录", the missed slot, recorded
CrawlJob first_use_job();        // "startup", "首次登录自动抓取当前月", 0, not recorded

// The automatic crawl behind the scheduled job and `crawler_auto_run`: the current
// month's sales crawl and then its invoice crawl, under one hold of the crawl lock, each
// adding the previous month for the accounts that have not read it of that kind since it
// ended:
// {invoice: {Ok|Err}, logs: [], ok, sale: {Ok|Err}}, or, without any stored account,
// {data: {message}, logs: [], ok}. Rejected with "数据库锁定" when Db is poisoned.
core::Outcome auto_crawl(const CrawlEnv& env);

// "ok" or "fail" for an automatic crawl's outcome: "fail" when it was rejected, when
// either crawl ended with an error or a reply whose ok is not true, or when a crawl's
// accounts all failed (failCount above 0, successCount 0). The skip for want of accounts
// is "ok".
std::string job_status(const core::Outcome& outcome);

// Runs the automatic crawl and, when the job is recorded, inserts its row. A row that
// cannot be stored is logged ("[app] ") and otherwise dropped.
void run_crawl_job(const CrawlEnv& env, const CrawlJob& job);

// (slot, status) of the rows of now's local date that count as runs that happened by now
// (runs_that_happened), by slot; unreadable rows are left out. No table is no run; any
// other database failure is thrown.
std::vector<std::pair<std::int64_t, std::string>> runs_on_date(core::Connection& conn, const LocalNow& now);

// The slot hours below `hour` that have no run today, in slot order.
std::vector<int> missed_slots(int hour, const std::vector<int>& done);

// What the loop is given: how it waits (false ends the loop, for tests) and how it runs
// a job (run_crawl_job; a test may watch the calls).
struct SchedulerHooks {
    std::function<bool(std::int64_t ms)> sleep;
    std::function<void(const CrawlJob&)> run_job;
};

// The loop itself, on the calling thread: returns only when `sleep` answers false.
void schedule_loop(const CrawlEnv& env, const SchedulerHooks& hooks);

// Starts the loop on a thread of its own for the life of the process, on the program's
// clock and portal profile. QUORIN_SCHEDULER=off leaves it unstarted (browser tests set
// it, so a test running past 20 seconds is not joined by a crawl of its own).
void start_scheduler(const core::App& app);

}  // namespace quorin::crawl
