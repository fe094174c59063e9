#include "crawl/scheduler.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "core/log.hpp"
#include "core/schema.hpp"
#include "crawl/crawl_lock.hpp"
#include "sales/store.hpp"

namespace quorin::crawl {

namespace {

constexpr std::int64_t kFirstDelayMs = 20000;
constexpr std::int64_t kCheckEveryMs = 60000;

// Each crawl of the automatic run is answered as {Ok: its reply} or {Err: its rejection}.
json wrap(const core::Outcome& outcome) {
    if (const json* value = outcome.value()) return json{{"Ok", *value}};
    const std::string* rejection = outcome.rejection();
    return json{{"Err", rejection ? *rejection : std::string()}};
}

bool ok_true(const json& reply) {
    if (!reply.is_object()) return false;
    auto it = reply.find("ok");
    return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// COUNT(*) of a table the first-use check looks at; a table that does not exist yet counts
// as 0. Any other failure is thrown: an unreadable database is not an empty one.
std::int64_t count_rows(core::Connection& conn, const char* sql) {
    std::int64_t n = 0;
    core::unless_missing_table([&] {
        core::Stmt st(conn, sql);
        if (st.step()) n = st.opt_int64(0).value_or(0);
    });
    return n;
}

// Whether the database holds no sales and no fetch log; nothing when that cannot be read.
std::optional<bool> first_use(core::Db& db) {
    auto conn = core::lock_db(db);
    if (!conn) return std::nullopt;
    try {
        return count_rows(*conn, "SELECT COUNT(*) FROM sales") == 0 && count_rows(*conn, "SELECT COUNT(*) FROM fetch_log") == 0;
    } catch (const core::DbError& e) {
        core::log_line("app", std::string("首次抓取未启动：数据库读取失败: ") + e.what());
        return std::nullopt;
    }
}

// Today's recorded runs, or nothing when Db cannot be locked or the runs cannot be read
// (the pass is skipped: a run list read in part would start a crawl that already ran).
std::optional<std::vector<std::pair<std::int64_t, std::string>>> read_runs(core::Db& db, const LocalNow& now) {
    auto conn = core::lock_db(db);
    if (!conn) return std::nullopt;
    try {
        return runs_on_date(*conn, now);
    } catch (const core::DbError& e) {
        core::log_line("app", std::string("定时抓取跳过：抓取记录读取失败: ") + e.what());
        return std::nullopt;
    }
}

}  // namespace

CrawlJob slot_job(int hour) { return {"schedule", "定时自动抓取", hour, true}; }
CrawlJob makeup_job(int slot) { return {"startup", "错过班次补录", slot, true}; }
CrawlJob first_use_job() { return {"startup", "首次登录自动抓取当前月", 0, false}; }

std::string job_status(const core::Outcome& outcome) {
    const json* value = outcome.value();
    if (!value || !ok_true(*value)) return "fail";
    for (const char* kind : {"sale", "invoice"}) {
        auto it = value->find(kind);
        if (it == value->end()) continue;  // the skip for want of accounts has neither
        if (!it->is_object() || !it->contains("Ok")) return "fail";
        const json& reply = (*it)["Ok"];
        if (!ok_true(reply)) return "fail";
        auto data = reply.find("data");
        if (data != reply.end() && data->is_object() && count_member(*data, "failCount") > 0 &&
            count_member(*data, "successCount") == 0)
            return "fail";
    }
    return "ok";
}

core::Outcome auto_crawl(const CrawlEnv& env) {
    CrawlLockGuard hold(crawl_lock());
    std::vector<json> accounts;
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return core::Outcome::reject(kDbLockedText);
        accounts = sales::load_crawl_accounts(*conn);
    }
    if (accounts.empty())
        return json{{"ok", true}, {"data", {{"message", "暂无客户账号凭证，自动抓取跳过"}}}, {"logs", json::array()}};

    const auto month = current_month(env.clock);
    const std::string now = core::portal_now_datetime(env.clock);
    json sales_request, invoices_request;
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return core::Outcome::reject(kDbLockedText);
        // Each kind asks every ended month some account read before it ended, or in the
        // week after, or failed to read, however long the program was away, and the month
        // just ended and last year's same month (which the current month's 同期 is
        // estimated from) of every account that lacks them: deliveries and invoices
        // of a month's last days and late bills and returns arrive that way. Each crawl
        // then asks only the accounts that lack it.
        auto request = [&](CrawlKind kind) {
            json months = json::array();
            for (const auto& m :
                 automatic_months(env, kind, accounts, sales::load_periods_read(*conn, kind_word(kind), month, now)))
                months.push_back({{"y", m.y}, {"mo", m.mo}});
            return json{{"months", months}};
        };
        sales_request = request(CrawlKind::Sales);
        invoices_request = request(CrawlKind::Invoice);
    }
    auto sale = run_period_crawl(env, sales_request, CrawlKind::Sales, LockMode::Held, Asking::Automatic);
    auto invoice = run_period_crawl(env, invoices_request, CrawlKind::Invoice, LockMode::Held, Asking::Automatic);
    return json{{"ok", true}, {"sale", wrap(sale)}, {"invoice", wrap(invoice)}, {"logs", json::array()}};
}

void run_crawl_job(const CrawlEnv& env, const CrawlJob& job) {
    // The start is read before the wait for the crawl lock, so it shows when the slot
    // asked for its run.
    // Both times carry the zone's offset, so the run keeps its instant when the folder is
    // opened in another zone.
    const LocalNow start = schedule_now(env.clock);
    const std::string started_at = start.datetime.empty() ? "now" : start.stamp();
    const core::Outcome outcome = auto_crawl(env);
    if (!job.record) return;
    const std::string finished_at = schedule_now(env.clock).stamp();
    const std::string status = job_status(outcome);

    auto conn = core::lock_db(env.app.db());
    if (!conn) {
        core::log_line("app", "定时抓取记录未写入: " + std::string(core::kPoisonedText));
        return;
    }
    try {
        core::Stmt st(*conn,
                      "INSERT INTO crawl_runs (run_date, slot, triggered_by, status, started_at, finished_at, note) "
                      "VALUES (?1,?2,?3,?4,?5,?6,?7)");
        st.bind(1, start.date).bind(2, job.slot).bind(3, job.trigger).bind(4, status);
        st.bind(5, started_at).bind(6, finished_at).bind(7, job.note);
        st.run();
    } catch (const core::DbError& e) {
        core::log_line("app", std::string("定时抓取记录未写入: ") + e.what());
    }
}

std::vector<std::pair<std::int64_t, std::string>> runs_on_date(core::Connection& conn, const LocalNow& now) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& run : runs_that_happened(conn, now))
        if (run.date == now.date && run.slot && run.status) out.emplace_back(*run.slot, *run.status);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

std::vector<int> missed_slots(int hour, const std::vector<int>& done) {
    std::vector<int> out;
    for (int h : kSlotHours)
        if (h < hour && std::find(done.begin(), done.end(), h) == done.end()) out.push_back(h);
    return out;
}

void schedule_loop(const CrawlEnv& env, const SchedulerHooks& hooks) {
    core::Db& db = env.app.db();
    // Every (date, slot) started in this process, so a run whose row could not be stored
    // is not started again and again within its hour.
    std::set<std::pair<std::string, int>> started;
    auto run = [&](const CrawlJob& job, const std::string& date) {
        if (job.record) started.insert({date, job.slot});
        try {
            hooks.run_job(job);
        } catch (const std::exception& e) {
            core::log_line("app", std::string("定时抓取失败: ") + e.what());
        }
    };

    if (!hooks.sleep(kFirstDelayMs)) return;

    // The start-up pass: make up the later slot missed today, or crawl an empty database
    // once so a first start shows data without waiting for a slot.
    {
        const LocalNow now = schedule_now(env.clock);
        if (auto runs = read_runs(db, now)) {
            std::vector<int> done;
            for (const auto& [slot, status] : *runs) done.push_back(static_cast<int>(slot));
            const auto missed = missed_slots(now.hour, done);
            if (!missed.empty() && runs->empty()) {
                if (!started.count({now.date, missed.back()})) run(makeup_job(missed.back()), now.date);
            } else {
                if (first_use(db).value_or(false)) run(first_use_job(), now.date);
            }
        }
    }

    while (hooks.sleep(kCheckEveryMs)) {
        const LocalNow now = schedule_now(env.clock);
        // Runs started on a later date were started while the clock was ahead: once it is
        // set back they are not this process's runs of those dates either.
        std::erase_if(started, [&](const auto& run) { return !now.date.empty() && run.first > now.date; });
        if (std::find(std::begin(kSlotHours), std::end(kSlotHours), now.hour) == std::end(kSlotHours)) continue;
        auto runs = read_runs(db, now);
        if (!runs) continue;
        bool recorded = std::any_of(runs->begin(), runs->end(), [&](const auto& r) { return r.first == now.hour; });
        if (recorded || started.count({now.date, now.hour})) continue;
        run(slot_job(now.hour), now.date);
    }
}

void start_scheduler(const core::App& app) {
    if (!scheduler_enabled()) return;
    std::thread([&app] {
        // Whatever ends the loop (out of memory included) ends the schedule, never the program.
        try {
            const CrawlEnv env = default_env(app);
            SchedulerHooks hooks{[&env](std::int64_t ms) { return env.clock.sleep_ms(ms); },
                                 [&env](const CrawlJob& job) { run_crawl_job(env, job); }};
            schedule_loop(env, hooks);
        } catch (const std::exception& e) {
            core::log_line("app", std::string("定时抓取已停止: ") + e.what());
        }
    }).detach();
}

}  // namespace quorin::crawl
