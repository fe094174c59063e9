#include "crawl/period_crawl.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "core/schema.hpp"
#include "core/text.hpp"
#include "crawl/crawl_lock.hpp"
#include "crawler/login.hpp"
#include "crawler/report.hpp"
#include "sales/store.hpp"

namespace quorin::crawl {

namespace {

using core::YearMonth;

// Only the literal true forces a re-crawl: 1, "true" and the like do not.
bool force_of(const json& request) {
    if (!request.is_object()) return false;
    auto it = request.find("force");
    return it != request.end() && it->is_boolean() && it->get<bool>();
}

bool rows_hold_period(const std::vector<json>& rows, const std::string& label) {
    for (const auto& r : rows) {
        auto it = r.find("period");
        if (it != r.end() && it->is_string() && it->get_ref<const std::string&>() == label) return true;
    }
    return false;
}

// What one run keeps while it works through the accounts.
struct RunState {
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t success = 0;
    std::uint64_t fail = 0;
    std::uint64_t inserted = 0;
    std::uint64_t skipped = 0;
    std::vector<std::string> logs;
    std::string name;                     // the account being crawled
    // Periods whose report page some account could not fetch or read, with the first
    // reason, in the order they failed: what the reply names as failed months.
    std::vector<std::pair<std::string, std::string>> failed_periods;
    std::string first_error;              // the first reason of any failure in the run
    json failed_accounts = json::array();  // accounts the portal refused: {name, account, reason}
    json failed_every_month = json::array();  // accounts that read none of their months: {name, reason}

    void account_failed(const std::string& reason) {
        if (first_error.empty()) first_error = reason;
    }
    void period_failed(const std::string& label, const std::string& reason) {
        if (first_error.empty()) first_error = reason;
        for (const auto& f : failed_periods)
            if (f.first == label) return;
        failed_periods.emplace_back(label, reason);
    }
};

// What the two kinds of crawl do differently, in one place.
struct KindRules {
    crawler::ReportKind report;
    // The run logs the months it skips and records the periods every account has read.
    bool keeps_fetched_periods;
    const char* failed_text;  // after the account's name when its fetch failed
    const char* rows_text;    // after the row count in the account's log line
    bool shows_progress;      // each account's end is a progress event
    bool success_needs_rows;  // an account that read no row is not counted a success
};

const KindRules& rules_of(CrawlKind kind) {
    static const KindRules kSales{crawler::ReportKind::Sales, true, " 抓取失败：", " 行", true, true};
    static const KindRules kInvoice{crawler::ReportKind::Invoice, false, " 开票对账抓取失败：", " 行开票对账", false,
                                    false};
    return kind == CrawlKind::Sales ? kSales : kInvoice;
}

// What every account of one run is crawled with.
struct CrawlPlan {
    CrawlKind kind;
    const KindRules& rules;
    std::vector<YearMonth> months;        // the months to fetch
    bool force = false;
    std::map<std::string, std::string> aliases;
};

// Whether `month` is over: a month before `current`; without a readable current month no
// month counts as over.
bool month_is_over(const core::YearMonth& month, const std::optional<core::YearMonth>& current) {
    if (!current) return false;
    auto y = core::parse_int(month.y), cy = core::parse_int(current->y);
    if (!y || !cy) return false;
    return *y < *cy || (*y == *cy && month.mo < current->mo);
}

json failed_periods_json(const RunState& run) {
    json out = json::array();
    for (const auto& [label, reason] : run.failed_periods) out.push_back({{"period", label}, {"reason", reason}});
    return out;
}

std::string failed_labels(const RunState& run) {
    std::vector<std::string> labels;
    for (const auto& f : run.failed_periods) labels.push_back(f.first);
    return core::join(labels, "、");
}

// Stores one account's sales rows: each month it read with lines becomes its lines of
// that month. Blocked customers are logged once each.
void store_sales_rows(core::Connection& conn, const std::vector<json>& rows, RunState& run,
                      std::vector<std::string>& account_logs) {
    if (rows.empty()) return;
    json summary = sales::import_sales_rows(conn, rows);
    run.inserted += count_member(summary, "inserted");
    run.skipped += count_member(summary, "skipped");
    auto blocked = summary.find("blocked");
    if (blocked == summary.end() || !blocked->is_array()) return;
    for (const auto& name : *blocked)
        if (name.is_string())
            account_logs.push_back("客户 " + name.get<std::string>() + " 未在凭证中，数据被拦截（请先在「客户数据」页添加凭证）");
}

// Records one fetch-log entry; an entry that could not be written is named in the logs,
// since without it the month is asked again (or, for a failure, is not known to have failed).
void log_fetch(core::Connection& conn, const CrawlPlan& plan, const std::string& label, const std::string& name,
               bool has_rows, const std::string& status, const std::string& reason, const std::string& at,
               std::vector<std::string>& account_logs) {
    const std::string error =
        sales::record_fetch_log(conn, label, name, kind_word(plan.kind), has_rows, status, reason, at);
    if (!error.empty()) account_logs.push_back(name + "：期间 " + label + " 的抓取记录写入失败：" + error);
}

// Which of the requested months each account is asked for. Given what each account has
// read, only the months it has not read after they ended, the current month always;
// without it, every account is asked for every month.
struct AccountMonths {
    std::vector<std::vector<YearMonth>> per_account;  // in the order of the accounts
    std::vector<YearMonth> any;                       // asked of some account, request order
    std::vector<std::string> skipped;                 // asked of no account
    std::vector<std::string> account_lines;           // "name：期间 … 已抓取过，跳过"
};

AccountMonths months_per_account(const std::vector<json>& accounts, const std::vector<YearMonth>& months,
                                 const sales::PeriodsRead* reads, const std::optional<std::string>& current_label) {
    AccountMonths out;
    std::set<std::string> asked;
    for (const auto& account : accounts) {
        std::vector<YearMonth> mine;
        const std::string name = text_or_empty(member(account, "name"));
        for (const auto& m : months) {
            const std::string label = core::period_label(m);
            if (!reads || label == current_label || !reads->has_read(name, label)) {
                mine.push_back(m);
                asked.insert(label);
            }
        }
        out.per_account.push_back(std::move(mine));
    }
    for (const auto& m : months)
        (asked.count(core::period_label(m)) ? out.any.push_back(m) : out.skipped.push_back(core::period_label(m)));
    for (size_t i = 0; i < accounts.size(); ++i) {
        std::vector<std::string> read_before;
        for (const auto& m : out.any)
            if (std::find(out.per_account[i].begin(), out.per_account[i].end(), m) == out.per_account[i].end())
                read_before.push_back(core::period_label(m));
        if (!read_before.empty())
            out.account_lines.push_back(text_or_empty(member(accounts[i], "name")) + "：期间 " + core::join(read_before, "、") +
                                        " 已抓取过，跳过");
    }
    return out;
}

// An account whose fetch failed as a whole (its sign-in, a portal that is down): every
// month is logged as failed. False when Db cannot be locked.
bool record_account_failure(const CrawlEnv& env, const CrawlPlan& plan, const std::vector<YearMonth>& months,
                            const std::string& at, const json& account, const std::string& error, RunState& run,
                            std::vector<std::string>& account_logs) {
    account_logs.push_back(run.name + plan.rules.failed_text + error);
    run.failed_every_month.push_back({{"name", run.name}, {"reason", error}});
    // Only a refused password is the credentials' fault; a portal that is down is not.
    if (error.rfind(crawler::kWrongPasswordText, 0) == 0)
        run.failed_accounts.push_back({{"name", run.name}, {"account", text_or_empty(member(account, "account"))}, {"reason", error}});
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return false;
        for (const auto& m : months)
            log_fetch(*conn, plan, core::period_label(m), run.name, false, "fail", error, at, account_logs);
        run.account_failed(run.name + "：" + error);
    }
    run.fail += 1;
    if (plan.rules.shows_progress)
        emit_progress(env.app, run.done + months.size(), run.total, run.name, "error", run.name + "：" + error,
                      plan.kind);
    return true;
}

// Stores what an account read and logs each month: failed (with the page's reason) unless
// some row of it arrived. False when Db cannot be locked.
bool record_account_rows(const CrawlEnv& env, const CrawlPlan& plan, const std::vector<YearMonth>& months,
                         const std::string& at, const crawler::ReportOutcome& fetch, RunState& run,
                         std::vector<std::string>& account_logs) {
    std::map<std::string, std::string> month_errors(fetch.failed_periods.begin(), fetch.failed_periods.end());
    bool every_month_failed = !months.empty();
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return false;
        if (plan.kind == CrawlKind::Sales) {
            store_sales_rows(*conn, fetch.rows, run, account_logs);
        } else {
            json summary = sales::import_invoice_rows(*conn, fetch.rows, true);
            run.inserted += count_member(summary, "inserted");
            run.skipped += count_member(summary, "skipped");
        }
        for (const auto& m : months) {
            std::string label = core::period_label(m);
            const bool has_rows = rows_hold_period(fetch.rows, label);
            auto err = month_errors.find(label);
            if (err != month_errors.end() && !has_rows) {
                log_fetch(*conn, plan, label, run.name, false, "fail", err->second, at, account_logs);
                run.period_failed(label, run.name + "：" + err->second);
            } else {
                log_fetch(*conn, plan, label, run.name, has_rows, "", "", at, account_logs);
                every_month_failed = false;
            }
        }
        // An account whose every month failed has failed, though its session opened;
        // otherwise an account counts once it read a page, or for sales once it read a row
        // (a sales account that returned no row is neither a success nor a failure).
        if (every_month_failed) {
            run.fail += 1;
            run.failed_every_month.push_back({{"name", run.name}, {"reason", month_errors.begin()->second}});
        }
        else if (!plan.rules.success_needs_rows || !fetch.rows.empty()) run.success += 1;
    }
    const std::string count = std::to_string(fetch.rows.size());
    account_logs.push_back(run.name + "：" + count + plan.rules.rows_text);
    if (plan.rules.shows_progress)
        emit_progress(env.app, run.done + months.size(), run.total, run.name, "fetch",
                      run.name + " 完成：" + count + " 行", plan.kind);
    return true;
}

// One account: its own portal session for the months it is asked for (none: not signed in
// at all). False when Db cannot be locked.
bool crawl_account(const CrawlEnv& env, const CrawlPlan& plan, const std::vector<YearMonth>& months,
                   const json& account, RunState& run) {
    if (months.empty()) return true;
    run.name = text_or_empty(member(account, "name"));
    const std::string brand = brand_member(account);
    if (brand != env.profile.code) {
        const std::string reason = "品牌适配器未配置 " + brand;
        run.logs.push_back(run.name + "：" + reason);
        if (run.first_error.empty()) run.first_error = run.name + "：" + reason;
        // None of its months was read: the reply names it like a refused account.
        run.failed_every_month.push_back({{"name", run.name}, {"reason", reason}});
        run.fail += months.size();
        run.done += months.size();
        return true;
    }
    std::vector<std::string> account_logs;
    // The fetch-log entries carry when the account's reading began: a month counts as read
    // after its end only when the portal was asked after the end.
    const std::string at = core::now_local_datetime(env.clock);
    crawler::ReportOutcome fetch;
    {
        auto session = crawler::new_portal_session(env.profile, text_or_empty(member(account, "account")),
                                                   text_or_empty(member(account, "credential")), run.name,
                                                   push_crawl_log(account_logs),
                                                   crawl_progress(env.app, run.done, run.total, run.name, plan.kind));
        session.aliases = plan.aliases;
        fetch = crawler::fetch_report(session, plan.rules.report, months);
    }
    bool locked = fetch.ok ? record_account_rows(env, plan, months, at, fetch, run, account_logs)
                           : record_account_failure(env, plan, months, at, account, fetch.error, run, account_logs);
    if (!locked) return false;
    for (auto& l : account_logs) run.logs.push_back(std::move(l));
    run.done += months.size();
    return true;
}

// The names of the accounts a crawl would ask: the present dealers.
std::vector<std::string> account_names(const std::vector<json>& accounts) {
    std::vector<std::string> names;
    for (const auto& a : accounts)
        if (auto name = text_or_empty(member(a, "name")); !name.empty()) names.push_back(name);
    return names;
}

// The marks views and replies show are the months every account stored now has read after
// they ended, taken afresh from the fetch log at the end of every sales crawl: a dealer
// removed, or an older folder's log given its times, leaves no month unmarked that all the
// present dealers have read. Crawls judge each account by its own entries instead. Answers
// the periods fetched after the marking, or nothing when Db cannot be locked.
std::optional<sales::PeriodSet> record_marks(const CrawlEnv& env, const std::optional<YearMonth>& current) {
    sales::PeriodSet read_by_all;
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return std::nullopt;
        auto names = account_names(sales::load_crawl_accounts(*conn));
        read_by_all = sales::load_periods_read(*conn, "sale", current).read_by_all(names);
    }
    for (const auto& label : read_by_all) sales::mark_period_fetched(label);
    auto conn = core::lock_db(env.app.db());
    if (!conn) return std::nullopt;
    return sales::load_fetched_periods(*conn);
}

// The sales kind's end: record the periods, rewrite the workbook, sum up and answer.
core::Outcome finish_sales(const CrawlEnv& env, const std::optional<YearMonth>& current, RunState& run) {
    auto fetched = record_marks(env, current);
    if (!fetched) return core::Outcome::reject(kDbLockedText);
    auto conn = core::lock_db(env.app.db());
    if (!conn) return core::Outcome::reject(kDbLockedText);
    auto master = sales::write_sales_master(*conn);
    std::string csv_path = master.ok() ? master.path : "";
    if (!master.ok()) run.logs.push_back("同步销售数据总表失败：" + master.error);
    const std::string counts = "成功 " + std::to_string(run.success) + " 个，失败 " + std::to_string(run.fail) +
                               " 个，新增 " + std::to_string(run.inserted) + " 行";
    run.logs.push_back("=== 按期间抓取完成：" + counts + "，跳过 " + std::to_string(run.skipped) + " 行 ===");
    if (!run.failed_periods.empty()) run.logs.push_back("抓取失败的期间：" + failed_labels(run));
    if (run.inserted != 0 || run.success != 0) {
        std::string message = "销售抓取完成：" + counts;
        if (!run.failed_periods.empty()) message += "；抓取失败：" + failed_labels(run);
        sales::emit_data_updated(env.app, message);
    }
    return json{{"ok", true},
                {"data",
                 {{"successCount", run.success},
                  {"failCount", run.fail},
                  {"totalInserted", run.inserted},
                  {"totalSkipped", run.skipped},
                  {"fetchedPeriods", sales::set_to_list(*fetched)},
                  {"failedPeriods", failed_periods_json(run)},
                  {"failedAccounts", run.failed_accounts},
                  {"failedEveryMonth", run.failed_every_month},
                  {"firstError", run.first_error},
                  {"csvPath", csv_path}}},
                {"logs", json(run.logs)}};
}

core::Outcome finish_invoices(const CrawlEnv& env, RunState& run) {
    const std::string counts = "成功 " + std::to_string(run.success) + " 个，失败 " + std::to_string(run.fail) +
                               " 个，写入 " + std::to_string(run.inserted) + " 行";
    run.logs.push_back("=== 开票对账抓取完成：" + counts + " ===");
    if (!run.failed_periods.empty()) run.logs.push_back("抓取失败的期间：" + failed_labels(run));
    if (run.inserted != 0 || run.success != 0) sales::emit_data_updated(env.app, "开票对账抓取完成：" + counts);
    return json{{"ok", true},
                {"data",
                 {{"successCount", run.success},
                  {"failCount", run.fail},
                  {"totalInserted", run.inserted},
                  {"totalSkipped", run.skipped},
                  {"failedPeriods", failed_periods_json(run)},
                  {"failedAccounts", run.failed_accounts},
                  {"failedEveryMonth", run.failed_every_month},
                  {"firstError", run.first_error}}},
                {"logs", json(run.logs)}};
}

}  // namespace

std::string brand_member(const json& object) {
    return core::non_empty_text_or(core::member(object, "brand"), core::kDefaultBrand);
}

std::uint64_t count_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

CrawlEnv default_env(const core::App& app) {
    return CrawlEnv{app, *crawler::brand_profile_for(core::kDefaultBrand), core::clock()};
}

std::vector<YearMonth> requested_months(const json& request) {
    std::vector<YearMonth> out;
    if (!request.is_object()) return out;
    auto it = request.find("months");
    if (it == request.end()) return out;
    std::set<std::string> seen;
    for (auto& m : core::parse_month_specs(*it))
        if (core::month_in_range(m) && seen.insert(core::period_label(m)).second) out.push_back(std::move(m));
    return out;
}

json crawler_prefetch(const json& payload, const core::Clock& clock) {
    json marked = json::array();
    const json months = payload.is_object() ? payload.value("months", json()) : json();
    const auto current = current_month(clock);
    if (months.is_array()) {
        for (const auto& item : months) {
            auto month = core::parse_year_month(item);
            if (!month || !core::month_in_range(*month) || !month_is_over(*month, current)) continue;
            std::string label = core::period_label(*month);
            if (auto failed = sales::mark_period_fetched(label)) return core::reply_error(*failed);
            marked.push_back(label);
        }
    }
    return core::reply_ok(json{{"marked", marked}});
}

std::optional<YearMonth> current_month(const core::Clock& clock) {
    auto months = core::recent_months(1, core::today_local(clock));
    if (months.empty()) return std::nullopt;
    return YearMonth{months[0].first, months[0].second};
}

std::map<std::string, std::string> load_alias_map(core::Connection& conn) {
    std::map<std::string, std::string> out;
    try {
        core::Stmt st(conn, "SELECT name, alias FROM customers WHERE alias IS NOT NULL AND alias != ''");
        while (st.step()) out[st.opt_text(1).value_or("")] = st.opt_text(0).value_or("");
    } catch (const core::DbError& e) {
        // No table: no aliases. A failing step is the crawl's failure: with only the pairs
        // read before it, the other aliases' rows would be stored under the wrong names.
        if (!core::is_missing_table(e)) throw;
    }
    return out;
}

core::Outcome run_period_crawl(const CrawlEnv& env, const json& request, CrawlKind kind, LockMode mode,
                               Asking asking) {
    CrawlPlan plan{kind, rules_of(kind), requested_months(request), false, {}};
    if (plan.months.empty()) return json{{"ok", false}, {"error", "未指定抓取期间"}, {"logs", json::array()}};
    plan.force = kind == CrawlKind::Sales && force_of(request);
    if (plan.force) asking = Asking::Every;

    std::optional<CrawlLockGuard> hold;
    if (mode == LockMode::Take) hold.emplace(crawl_lock());

    // The current month is never taken as read: it keeps growing until it ends, so every
    // crawl asked for it fetches it again.
    const auto current = current_month(env.clock);
    const std::optional<std::string> current_label =
        current ? std::optional<std::string>(core::period_label(*current)) : std::nullopt;

    std::vector<json> accounts;
    std::optional<sales::PeriodsRead> reads;
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return core::Outcome::reject(kDbLockedText);
        accounts = sales::load_crawl_accounts(*conn);
        if (asking == Asking::Unread) reads = sales::load_periods_read(*conn, kind_word(kind), current);
        plan.aliases = load_alias_map(*conn);
    }

    RunState run;
    if (accounts.empty())
        return json{{"ok", false}, {"error", "暂无客户账号凭证，请先在「凭证管理」导入或添加凭证"}, {"logs", json::array()}};

    AccountMonths asked = months_per_account(accounts, plan.months, reads ? &*reads : nullptr, current_label);
    if (plan.rules.keeps_fetched_periods) {
        if (!asked.skipped.empty()) run.logs.push_back("期间 " + core::join(asked.skipped, "、") + " 已抓取过，跳过");
        plan.months = asked.any;
        if (plan.months.empty()) {
            run.logs.push_back("所有请求期间均已抓取过，无需重复抓取");
            auto fetched = record_marks(env, current);
            if (!fetched) return core::Outcome::reject(kDbLockedText);
            return json{{"ok", true},
                        {"data",
                         {{"successCount", 0},
                          {"failCount", 0},
                          {"totalInserted", 0},
                          {"totalSkipped", 0},
                          {"fetchedPeriods", sales::set_to_list(*fetched)}}},
                        {"logs", json(run.logs)}};
        }
        run.logs.push_back("开始抓取未抓取过的期间：" + core::join(core::period_labels(plan.months), "、"));
        for (auto& l : asked.account_lines) run.logs.push_back(std::move(l));
    }

    for (const auto& mine : asked.per_account) run.total += mine.size();
    for (size_t i = 0; i < accounts.size(); ++i)
        if (!crawl_account(env, plan, asked.per_account[i], accounts[i], run))
            return core::Outcome::reject(kDbLockedText);

    return kind == CrawlKind::Sales ? finish_sales(env, current, run) : finish_invoices(env, run);
}

}  // namespace quorin::crawl
