#include "crawl/period_crawl.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "core/log.hpp"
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

// The dealer an account of the crawl reads for: its register name and account now.
sales::Reader reader_of(const json& account) {
    return {text_or_empty(member(account, "name")), text_or_empty(member(account, "account"))};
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

// The name the dealer who owns `account` has now, looked up inside the write transaction:
// a rename during the crawl moves the rows with it. The register row the crawl began with
// when it still holds the account (an older folder may give one account two rows), else
// the row that holds the account now; nothing when no row does (the account was changed
// or removed meanwhile).
std::optional<std::string> holder_name(core::Connection& conn, const json& account) {
    const std::string login = text_or_empty(member(account, "account"));
    const json& id = member(account, "id");
    core::Stmt st(conn,
                  "SELECT name FROM customers WHERE account = ?1 ORDER BY (id = ?2) DESC, id LIMIT 1");
    st.bind(1, login).bind(2, id.is_number_integer() ? id.get<std::int64_t>() : std::int64_t(-1));
    if (!st.step()) return std::nullopt;
    return st.opt_text(0).value_or("");
}

// The rows of one month, carrying the name they are stored under.
std::vector<json> month_rows(const std::vector<json>& rows, const std::string& label, const std::string& name) {
    std::vector<json> out;
    for (const auto& r : rows) {
        auto it = r.find("period");
        if (it == r.end() || !it->is_string() || it->get_ref<const std::string&>() != label) continue;
        out.push_back(r);
        if (!name.empty()) out.back()["customer"] = name;
    }
    return out;
}

// Stores one month's rows; the reason when a group of it could not be stored, empty when
// every group was. Blocked customers are logged once each.
std::string store_month(core::Connection& conn, CrawlKind kind, const std::vector<json>& rows, RunState& run,
                        std::vector<std::string>& account_logs) {
    if (rows.empty()) return "";
    json summary = kind == CrawlKind::Sales ? sales::import_sales_rows(conn, rows)
                                            : sales::import_invoice_rows(conn, rows, true);
    run.inserted += count_member(summary, "inserted");
    run.skipped += count_member(summary, "skipped");
    auto blocked = summary.find("blocked");
    if (blocked != summary.end() && blocked->is_array())
        for (const auto& name : *blocked)
            if (name.is_string())
                account_logs.push_back("客户 " + name.get<std::string>() + " 未在凭证中，数据被拦截（请先在「客户数据」页添加凭证）");
    auto failed = summary.find("failed");
    if (failed == summary.end() || !failed->is_array() || failed->empty()) return "";
    const std::string reason = text_or_empty(member((*failed)[0], "reason"));
    return reason.empty() ? "数据库写入失败" : reason;
}

// A month an account read without lines leaves the stored lines alone, unless an account
// the dealer no longer has read them (its account was changed, swapped, or it was deleted
// and added again): they are not this account's figures, so they go. Another account
// registered under the same name (an older folder may hold two) keeps its lines.
void drop_other_accounts_lines(core::Connection& conn, CrawlKind kind, const std::string& label,
                               const std::string& name, const std::string& login) {
    core::Stmt other(conn,
                     "SELECT 1 FROM fetch_log WHERE period = ?1 AND customer = ?2 AND kind = ?3 AND account IS NOT NULL "
                     "AND account != '' AND account != ?4 AND account NOT IN (SELECT account FROM customers "
                     "WHERE name = ?2 AND account IS NOT NULL)");
    other.bind(1, label).bind(2, name).bind(3, kind_word(kind)).bind(4, login);
    if (!other.step()) return;
    other.reset();
    core::Stmt drop(conn, std::string("DELETE FROM ") + (kind == CrawlKind::Sales ? "sales" : "sales_invoice") +
                              " WHERE period = ?1 AND customer = ?2");
    drop.bind(1, label).bind(2, name);
    drop.run();
}

// Records one fetch-log entry under the account that read it; an entry that could not be
// written is named in the logs, since without it the month is asked again (or, for a
// failure, is not known to have failed). Answers the database's error, empty when written.
std::string log_fetch(core::Connection& conn, const CrawlPlan& plan, const sales::FetchEntry& entry,
                      std::vector<std::string>& account_logs) {
    const std::string error = sales::record_fetch_log(conn, entry);
    if (!error.empty())
        account_logs.push_back(entry.customer + "：期间 " + entry.period + " 的抓取记录写入失败：" + error);
    return error;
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

// The ended months the automatic crawls ask of every account that has not read them after
// their end: the month just ended (its last days), and the same month a year earlier, since
// the current month's 上期 and 同期 are estimated from both months' bills up to the cut-off
// day, scaled by their revenue: the year-ago month's sales lines as well as its bills.
bool asked_until_read(const std::string& label, const MonthsNow& now) {
    return label == now.previous || label == now.year_ago;
}

// Whether an account is asked for the month `label` (see Asking).
bool asks(Asking asking, const sales::PeriodsRead* reads, const sales::Reader& who,
          const std::string& label, const MonthsNow& now) {
    if (!reads || asking == Asking::Every || label == now.current) return true;
    // The portal posts a month's late bills and returns in the week after its end: the
    // automatic crawls read it again, once a day, until a read has settled it.
    if (reads->has_read(who, label)) return asking == Asking::Automatic && reads->unsettled(who, label);
    return asking == Asking::Unread || asked_until_read(label, now) || reads->read_again(who, label);
}

AccountMonths months_per_account(const std::vector<json>& accounts, const std::vector<YearMonth>& months, CrawlKind kind,
                                 Asking asking, const sales::PeriodsRead* reads, const MonthsNow& now) {
    AccountMonths out;
    std::set<std::string> asked;
    for (const auto& account : accounts) {
        std::vector<YearMonth> mine;
        const sales::Reader who = reader_of(account);
        for (const auto& m : months) {
            const std::string label = core::period_label(m);
            if (asks(asking, reads, who, label, now)) {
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

// The text of a month whose lines were read but could not be stored.
std::string not_stored_text(std::size_t lines, const std::string& error) {
    return "已读取 " + std::to_string(lines) + " 行，但未能存入本地数据：" + error;
}

// An account whose fetch failed as a whole (its sign-in, a portal that is down): every
// month is logged as failed. False when Db cannot be locked.
bool record_account_failure(const CrawlEnv& env, const CrawlPlan& plan, const std::vector<YearMonth>& months,
                            const std::string& at, const json& account, const std::string& error, RunState& run,
                            std::vector<std::string>& account_logs) {
    const std::string login = text_or_empty(member(account, "account"));
    const std::size_t first_line = account_logs.size();
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return false;
        // Under the name the dealer has when the entries are written, all in one step.
        std::optional<core::Tx> tx;
        try {
            tx.emplace(*conn, "BEGIN IMMEDIATE");
        } catch (const core::DbError& e) {
            // Each entry is then written on its own; one that fails is named below.
            core::log_line("app", run.name + ": fetch-log entries written one by one: " + e.what());
        }
        std::optional<std::string> holder;
        try {
            holder = holder_name(*conn, account);
        } catch (const core::DbError&) {
            holder = run.name;
        }
        if (holder) {
            run.name = *holder;
            for (const auto& m : months)
                log_fetch(*conn, plan, {core::period_label(m), run.name, login, kind_word(plan.kind), false, "fail", error, at},
                          account_logs);
        }
        if (tx) {
            try {
                tx->commit();
            } catch (const core::DbError& e) {
                account_logs.push_back(run.name + "：抓取记录写入失败：" + core::db_failure_text(e));
            }
        }
        run.account_failed(run.name + "：" + error);
    }
    account_logs.insert(account_logs.begin() + static_cast<std::ptrdiff_t>(first_line), run.name + plan.rules.failed_text + error);
    run.failed_every_month.push_back({{"name", run.name}, {"reason", error}});
    // Only a refused password is the credentials' fault; a portal that is down is not.
    if (error.starts_with(crawler::kWrongPasswordText))
        run.failed_accounts.push_back({{"name", run.name}, {"account", login}, {"reason", error}});
    run.fail += 1;
    if (plan.rules.shows_progress)
        emit_progress(env.app, run.done + 1, run.total, run.name, "error", run.name + "：" + error,
                      plan.kind);
    return true;
}

// What became of one month an account read, and why it failed.
enum class MonthOutcome { Read, Failed, Gone };
struct MonthResult {
    MonthOutcome outcome;
    std::string reason;
    std::size_t stored = 0;  // the lines of the month now stored
};

// Why an account's reads can be stored under no register row: the account is gone from the
// register, or its row has no name (the key its history would be stored under).
std::string no_holder_text(const std::string& login, bool gone) {
    return "账号 " + login + (gone ? " 已不在客户凭证中" : " 未填写送达方描述（客户名称）");
}

// Stores one month an account read and its fetch-log entry in one transaction, under the
// name the dealer has then: both or neither. A month whose lines could not be stored is a
// failed read, logged "fail" with the reason (so later crawls ask it again); a read the
// portal refused is logged "fail" with the page's reason. Gone: no register row holds
// the account any more, or the row holding it has no name, so nothing is stored for it.
MonthResult record_month(core::Connection& conn, const CrawlPlan& plan, const json& account, const std::string& label,
                          const crawler::ReportOutcome& fetch, const std::string* read_error, const std::string& at,
                          RunState& run, std::vector<std::string>& account_logs) {
    const std::string login = text_or_empty(member(account, "account"));
    const bool has_rows = rows_hold_period(fetch.rows, label);
    std::string failure;  // why the month was not stored
    const std::size_t lines = month_rows(fetch.rows, label, "").size();
    try {
        core::Tx tx(conn, "BEGIN IMMEDIATE");
        auto holder = holder_name(conn, account);
        if (!holder || core::trim_ws(*holder).empty()) return {MonthOutcome::Gone, no_holder_text(login, !holder)};
        run.name = *holder;
        std::vector<json> rows = month_rows(fetch.rows, label, *holder);
        const std::uint64_t inserted = run.inserted, skipped = run.skipped;
        failure = store_month(conn, plan.kind, rows, run, account_logs);
        const bool read_failed = read_error && !has_rows;
        if (failure.empty() && !has_rows && !read_failed)
            drop_other_accounts_lines(conn, plan.kind, label, *holder, login);
        if (failure.empty()) {
            const std::string error = log_fetch(conn, plan,
                                                {label, run.name, login, kind_word(plan.kind), has_rows,
                                                 read_failed ? "fail" : "", read_failed ? *read_error : "", at},
                                                account_logs);
            if (error.empty()) {
                tx.commit();
                if (!read_failed) return {MonthOutcome::Read, "", lines};
                run.period_failed(label, run.name + "：" + *read_error);
                return {MonthOutcome::Failed, *read_error};
            }
            failure = error;
        }
        // Neither the lines nor the entry: the counts go back to what was stored.
        run.inserted = inserted;
        run.skipped = skipped;
    } catch (const core::DbError& e) {
        core::log_line("app", run.name + ": month " + label + " not stored: " + e.what());
        failure = core::db_failure_text(e);
    }
    const std::string reason = not_stored_text(lines, failure);
    account_logs.push_back(run.name + "：月份 " + label + " " + reason);
    log_fetch(conn, plan, {label, run.name, login, kind_word(plan.kind), false, "fail", reason, at}, account_logs);
    run.period_failed(label, run.name + "：" + reason);
    return {MonthOutcome::Failed, reason};
}

// Before an account's months are stored, the ones it has read count as not read: a month
// whose new lines and whose "fail" entry both go unwritten (the disk full) is then still
// asked again, instead of standing on the earlier read's entry. Each month's own entry
// replaces the mark in the month's transaction; the Db lock is held from here to there, so
// no command sees the mark in between. A mark that cannot be written is named in the logs.
void mark_months_unstored(core::Connection& conn, const CrawlPlan& plan, const json& account,
                          const std::vector<YearMonth>& months, const RunState& run,
                          std::vector<std::string>& account_logs) {
    std::vector<std::string> labels;
    for (const auto& m : months) labels.push_back(core::period_label(m));
    std::string error;
    try {
        auto holder = holder_name(conn, account);
        if (!holder || core::trim_ws(*holder).empty()) return;
        error = sales::mark_reads_unstored(conn, *holder, text_or_empty(member(account, "account")),
                                           kind_word(plan.kind), labels);
    } catch (const core::DbError& e) {
        error = core::db_failure_text(e);
    }
    if (!error.empty()) account_logs.push_back(run.name + "：抓取记录写入失败：" + error);
}

// Stores what an account read and logs each month: failed (with the page's reason) unless
// some row of it arrived, failed too when its lines could not be stored. False when Db
// cannot be locked.
bool record_account_rows(const CrawlEnv& env, const CrawlPlan& plan, const std::vector<YearMonth>& months,
                         const std::string& at, const json& account, const crawler::ReportOutcome& fetch,
                         RunState& run, std::vector<std::string>& account_logs) {
    std::map<std::string, std::string> month_errors(fetch.failed_periods.begin(), fetch.failed_periods.end());
    std::size_t read = 0, stored = 0;
    std::string first_failure, gone;
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return false;
        mark_months_unstored(*conn, plan, account, months, run, account_logs);
        for (const auto& m : months) {
            const std::string label = core::period_label(m);
            auto err = month_errors.find(label);
            const MonthResult result = record_month(*conn, plan, account, label, fetch,
                                                    err != month_errors.end() ? &err->second : nullptr, at, run,
                                                    account_logs);
            if (result.outcome == MonthOutcome::Read) ++read;
            if (result.outcome == MonthOutcome::Gone && gone.empty()) gone = result.reason;
            if (result.outcome == MonthOutcome::Failed && first_failure.empty()) first_failure = result.reason;
            stored += result.stored;
        }
    }
    const std::string count = std::to_string(fetch.rows.size());
    if (!gone.empty()) {
        // Read for a dealer that was removed meanwhile, or has no name to store it under:
        // nothing of it is stored, and the reply says so as for an account that failed.
        const std::string reason = gone + "，读取的 " + count + " 行未存入";
        account_logs.push_back(run.name + "：" + reason);
        run.account_failed(run.name + "：" + reason);
        run.failed_every_month.push_back({{"name", run.name}, {"reason", reason}});
        run.failed_accounts.push_back({{"name", run.name}, {"account", text_or_empty(member(account, "account"))},
                                       {"reason", reason}});
        run.fail += 1;
    } else if (read == 0 && !months.empty()) {
        // An account whose every month failed has failed, though its session opened.
        run.fail += 1;
        run.failed_every_month.push_back({{"name", run.name}, {"reason", first_failure}});
    } else if (!plan.rules.success_needs_rows || !fetch.rows.empty()) {
        // Otherwise an account counts once it read a page, or for sales once it read a row
        // (a sales account that returned no row is neither a success nor a failure).
        run.success += 1;
    }
    // What was stored, never more: lines read but not stored are said to be.
    const std::string lines = stored == fetch.rows.size()
                                  ? count + plan.rules.rows_text
                                  : "读取 " + count + plan.rules.rows_text + "，存入 " + std::to_string(stored) + " 行";
    account_logs.push_back(run.name + "：" + lines);
    if (plan.rules.shows_progress)
        emit_progress(env.app, run.done + 1, run.total, run.name, "fetch", run.name + " 完成：" + lines,
                      plan.kind);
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
        run.done += 1;
        return true;
    }
    if (core::trim_ws(run.name).empty()) {
        // A row without a name has no history to store its months under: it is not signed
        // in at all, and each crawl says so until the name is filled in.
        const std::string login = text_or_empty(member(account, "account"));
        const std::string reason = no_holder_text(login, false) + "，未抓取；请在「凭证管理」中填写";
        run.logs.push_back(reason);
        run.account_failed(reason);
        run.failed_every_month.push_back({{"name", run.name}, {"reason", reason}});
        run.failed_accounts.push_back({{"name", run.name}, {"account", login}, {"reason", reason}});
        for (const auto& m : months) run.period_failed(core::period_label(m), reason);
        run.fail += 1;
        run.done += 1;
        return true;
    }
    std::vector<std::string> account_logs;
    // The fetch-log entries carry when the account's reading began: a month counts as read
    // after its end only when the portal was asked after the end.
    const std::string at = core::stored_time_now(env.clock);
    crawler::ReportOutcome fetch;
    {
        auto session = crawler::new_portal_session(env.profile, text_or_empty(member(account, "account")),
                                                   text_or_empty(member(account, "credential")), run.name,
                                                   push_crawl_log(account_logs),
                                                   crawl_progress(env.app, run.done, run.total, run.name, plan.kind));
        session.aliases = plan.aliases;
        fetch = crawler::fetch_report(session, plan.rules.report, months);
    }
    bool locked = fetch.ok ? record_account_rows(env, plan, months, at, account, fetch, run, account_logs)
                           : record_account_failure(env, plan, months, at, account, fetch.error, run, account_logs);
    if (!locked) return false;
    for (auto& l : account_logs) run.logs.push_back(std::move(l));
    run.done += 1;
    return true;
}

// The present dealers a crawl would ask, by the name and account they have now. A row
// without a name is no dealer a month can be read for (its crawl fails at once).
std::vector<sales::Reader> present_readers(const std::vector<json>& accounts) {
    std::vector<sales::Reader> readers;
    for (const auto& a : accounts)
        if (sales::Reader who = reader_of(a); !who.account.empty() && !core::trim_ws(who.name).empty())
            readers.push_back(std::move(who));
    return readers;
}

// The marks views and replies show are exactly the ended months every account stored now
// has read after they ended, taken afresh from the fetch log at the end of every sales
// crawl: a dealer removed, or an older folder's log given its times, leaves no month
// unmarked that all the present dealers have read; a dealer added who has not read a
// month, or a month read while the clock was ahead, leaves it unmarked. Crawls judge each
// account by its own entries instead. Answers the periods fetched after the marking, or
// nothing when Db cannot be locked; `failure` says why the status files could not be
// written (empty when they were).
std::optional<sales::PeriodSet> record_marks(const CrawlEnv& env, std::string& failure) {
    const auto current = current_month(env.clock);
    sales::PeriodSet read_by_all;
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return std::nullopt;
        auto readers = present_readers(sales::load_crawl_accounts(*conn));
        read_by_all = sales::load_periods_read(*conn, "sale", current, core::portal_now_datetime(env.clock))
                          .read_by_all(readers);
    }
    std::erase_if(read_by_all, [&](const std::string& label) {
        auto month = core::parse_period_label(label);
        return !month || !month_is_over(*month, current);
    });
    // The reply's marks are read back below, so they say what the files hold.
    failure = sales::set_fetched_periods(read_by_all).value_or("");
    auto conn = core::lock_db(env.app.db());
    if (!conn) return std::nullopt;
    return sales::load_fetched_periods(*conn);
}

// The sales kind's end: record the periods, rewrite the workbook, sum up and answer.
// What a sales or invoice run answers: its counts, the months and accounts that failed and
// its log, with `more` (the sales run's marks and workbook) beside them.
json run_reply(const RunState& run, json more) {
    json data = {{"successCount", run.success},
                 {"failCount", run.fail},
                 {"totalInserted", run.inserted},
                 {"totalSkipped", run.skipped},
                 {"failedPeriods", failed_periods_json(run)},
                 {"failedAccounts", run.failed_accounts},
                 {"failedEveryMonth", run.failed_every_month},
                 {"firstError", run.first_error}};
    data.update(more);
    return json{{"ok", true}, {"data", std::move(data)}, {"logs", json(run.logs)}};
}

core::Outcome finish_sales(const CrawlEnv& env, RunState& run) {
    std::string marks_failure;
    auto fetched = record_marks(env, marks_failure);
    if (!fetched) return core::Outcome::reject(kDbLockedText);
    if (!marks_failure.empty()) {
        // The rows and the fetch log are stored; only the files people and the views'
        // marks read fell behind, until the next crawl writes them.
        run.logs.push_back(marks_failure);
        if (run.first_error.empty()) run.first_error = marks_failure;
    }
    sales::MasterTicket copy_ticket;
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return core::Outcome::reject(kDbLockedText);
        copy_ticket = sales::request_master_rewrite(*conn);
    }
    // The crawl waits for the copy (without Db) so that its reply says whether the copy
    // people open holds what it stored; the views read the store either way.
    const auto copy = sales::await_master_rewrite(copy_ticket, std::chrono::hours(24));
    std::string csv_path;
    if (copy.done && copy.error.empty()) {
        csv_path = sales::master_path().string();
        core::repair_utf8(csv_path);
    }
    const std::string copy_failure = !copy.done ? "销售数据总表仍在重写中" : copy.error;
    const std::string counts = "成功 " + std::to_string(run.success) + " 个，失败 " + std::to_string(run.fail) +
                               " 个，新增 " + std::to_string(run.inserted) + " 行";
    run.logs.push_back("=== 按期间抓取完成：" + counts + "，跳过 " + std::to_string(run.skipped) + " 行 ===");
    if (!run.failed_periods.empty()) run.logs.push_back("抓取失败的期间：" + failed_labels(run));
    if (!copy_failure.empty()) {
        const std::string said = copy_failure + "（销售数据已存入本地数据库，各视图照常显示；下次启动或写入时重写）";
        run.logs.push_back(said);
        if (run.first_error.empty()) run.first_error = said;
    }
    if (run.inserted != 0 || run.success != 0) {
        std::string message = "销售抓取完成：" + counts;
        if (!run.failed_periods.empty()) message += "；抓取失败：" + failed_labels(run);
        if (!marks_failure.empty()) message += "；" + marks_failure;
        if (!copy_failure.empty()) message += "；" + copy_failure;
        sales::emit_data_updated(env.app, message);
    }
    return run_reply(run, {{"fetchedPeriods", sales::set_to_list(*fetched)}, {"csvPath", csv_path}});
}

core::Outcome finish_invoices(const CrawlEnv& env, RunState& run) {
    const std::string counts = "成功 " + std::to_string(run.success) + " 个，失败 " + std::to_string(run.fail) +
                               " 个，写入 " + std::to_string(run.inserted) + " 行";
    run.logs.push_back("=== 开票对账抓取完成：" + counts + " ===");
    if (!run.failed_periods.empty()) run.logs.push_back("抓取失败的期间：" + failed_labels(run));
    if (run.inserted != 0 || run.success != 0) sales::emit_data_updated(env.app, "开票对账抓取完成：" + counts);
    return run_reply(run, json::object());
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
    auto months = core::recent_months(1, core::portal_today(clock));
    if (months.empty()) return std::nullopt;
    return YearMonth{months[0].first, months[0].second};
}

MonthsNow months_now(const core::Clock& clock) {
    MonthsNow now;
    if (auto current = current_month(clock)) {
        now.current = core::period_label(*current);
        if (auto previous = core::previous_month(*current)) now.previous = core::period_label(*previous);
        if (auto year = core::parse_int(current->y); year && *year > 1)
            now.year_ago = core::period_label({core::to_text(*year - 1), current->mo});
    }
    return now;
}

std::vector<YearMonth> automatic_months(const CrawlEnv& env, CrawlKind kind, const std::vector<json>& accounts,
                                        const sales::PeriodsRead& reads) {
    const auto current = current_month(env.clock);
    if (!current) return {};
    const MonthsNow now = months_now(env.clock);
    std::set<std::string> labels;  // ended months some account is asked
    auto consider = [&](const sales::Reader& who, const std::string& label) {
        auto month = core::parse_period_label(label);
        if (month && month_is_over(*month, current) && asks(Asking::Automatic, &reads, who, label, now))
            labels.insert(label);
    };
    for (const auto& a : accounts) {
        if (brand_member(a) != env.profile.code) continue;
        const sales::Reader who = reader_of(a);
        for (const auto* label : {&now.previous, &now.year_ago})
            if (*label) consider(who, **label);
        for (const auto& label : reads.to_read_again(who)) consider(who, label);
        for (const auto& label : reads.to_settle(who)) consider(who, label);
    }
    std::vector<YearMonth> out;
    for (const auto& label : labels) out.push_back(*core::parse_period_label(label));
    std::sort(out.begin(), out.end(), [](const YearMonth& a, const YearMonth& b) {
        auto ya = core::parse_int(a.y), yb = core::parse_int(b.y);
        return ya != yb ? ya < yb : a.mo < b.mo;
    });
    out.push_back(*current);
    return out;
}

std::map<std::string, std::string> load_alias_map(core::Connection& conn) {
    std::map<std::string, std::string> out;
    // No table: no aliases. A failing step is the crawl's failure: with only the pairs read
    // before it, the other aliases' rows would be stored under the wrong names.
    core::unless_missing_table([&] {
        core::Stmt st(conn, "SELECT name, alias FROM customers WHERE alias IS NOT NULL AND alias != ''");
        while (st.step()) out[st.opt_text(1).value_or("")] = st.opt_text(0).value_or("");
    });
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
    const MonthsNow now = months_now(env.clock);

    std::vector<json> accounts;
    std::optional<sales::PeriodsRead> reads;
    {
        auto conn = core::lock_db(env.app.db());
        if (!conn) return core::Outcome::reject(kDbLockedText);
        accounts = sales::load_crawl_accounts(*conn);
        if (asking != Asking::Every)
            reads = sales::load_periods_read(*conn, kind_word(kind), current, core::portal_now_datetime(env.clock));
        plan.aliases = load_alias_map(*conn);
    }

    RunState run;
    if (accounts.empty())
        return json{{"ok", false}, {"error", "暂无客户账号凭证，请先在「凭证管理」导入或添加凭证"}, {"logs", json::array()}};

    AccountMonths asked = months_per_account(accounts, plan.months, kind, asking, reads ? &*reads : nullptr, now);
    if (plan.rules.keeps_fetched_periods) {
        if (!asked.skipped.empty()) run.logs.push_back("期间 " + core::join(asked.skipped, "、") + " 已抓取过，跳过");
        plan.months = asked.any;
        if (plan.months.empty()) {
            run.logs.push_back("所有请求期间均已抓取过，无需重复抓取");
            std::string marks_failure;
            auto fetched = record_marks(env, marks_failure);
            if (!fetched) return core::Outcome::reject(kDbLockedText);
            json data = {{"successCount", 0},
                         {"failCount", 0},
                         {"totalInserted", 0},
                         {"totalSkipped", 0},
                         {"fetchedPeriods", sales::set_to_list(*fetched)}};
            if (!marks_failure.empty()) {
                run.logs.push_back(marks_failure);
                data["firstError"] = marks_failure;
            }
            return json{{"ok", true}, {"data", std::move(data)}, {"logs", json(run.logs)}};
        }
        run.logs.push_back("开始抓取未抓取过的期间：" + core::join(core::period_labels(plan.months), "、"));
        for (auto& l : asked.account_lines) run.logs.push_back(std::move(l));
    }

    // The overlay counts accounts, as its text says, and estimates the time left per account.
    for (const auto& mine : asked.per_account) run.total += mine.empty() ? 0 : 1;
    for (size_t i = 0; i < accounts.size(); ++i)
        if (!crawl_account(env, plan, asked.per_account[i], accounts[i], run))
            return core::Outcome::reject(kDbLockedText);

    return kind == CrawlKind::Sales ? finish_sales(env, run) : finish_invoices(env, run);
}

}  // namespace quorin::crawl
