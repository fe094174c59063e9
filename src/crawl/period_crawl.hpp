// The period crawls: for every stored portal account, the monthly sales report (stored in
// `sales`) or invoice-reconciliation report (stored in `sales_invoice`) of each requested
// month, with the fetch log, progress events and a reply carrying counts and log lines.
//
// A run, in order: read the months (nothing asked: answer at once), take the crawl lock
// unless the caller holds it, load the accounts, the alias map (and what each account has
// read before) under Db, then one portal session per account for the months it is asked
// for, then the kind's end (sales: mark the periods every present account has read,
// rewrite the master workbook). Db is held only for
// short database steps, never across a portal request or the wait for the crawl lock.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "core/dispatcher.hpp"
#include "core/period.hpp"
#include "crawl/progress.hpp"
#include "crawler/profile.hpp"
#include "sales/periods_read.hpp"

namespace quorin::crawl {

// What every crawl works with: the application (Db and events), the portal profile of the
// one configured brand, and the clock that names the current month.
struct CrawlEnv {
    const core::App& app;
    const crawler::BrandProfile& profile;
    const core::Clock& clock;
};

// The process's own profile and clock.
CrawlEnv default_env(const core::App& app);

// Whether the caller already holds the crawl lock (the automatic crawl) or the run must
// take it itself (started by its command).
enum class LockMode { Take, Held };

inline constexpr const char* kDbLockedText = "数据库锁定";

// Which of the requested months each account is asked for, judged from its own fetch-log
// entries of the crawl's kind, the current month always:
//   Every      every one;
//   Unread     those it has not read (`ok` or `no_data`) after they ended;
//   Automatic  what the automatic crawls ask: of those, the previous month and the same
//              month a year earlier (sales and invoices: the current month's estimates
//              compare both) and the months it worked on before: read before they ended, or
//              whose latest attempt failed; and, once a day, a month it read after its end
//              but before the month settled (sales::read_settles). Months it never read
//              are left to the all-months pull.
// A sales request with `force` asks every month whatever is given.
enum class Asking { Every, Unread, Automatic };

// The current month's label, the previous month's and that of the same month a year
// earlier, when the clock can be read.
struct MonthsNow {
    std::optional<std::string> current, previous, year_ago;
};
MonthsNow months_now(const core::Clock& clock);

// The run: a reply value, or the rejection "数据库锁定" when Db is poisoned.
core::Outcome run_period_crawl(const CrawlEnv& env, const json& request, CrawlKind kind, LockMode mode,
                               Asking asking);

// The months of a request's `months` member, as a crawl takes them: elements that do not
// parse are dropped, and so are months outside 1-12 and years outside 1-9999 (a portal
// answers month 13 with January's rows, which would be stored a second time under
// "2025-13"); a month asked for twice is crawled once, where it first appears.
std::vector<core::YearMonth> requested_months(const json& request);

// The command that records the payload's months as fetched without crawling them:
// {data: {marked}, ok}. Only months that are over by `clock` are marked: the current
// month and months that have not begun never count as fetched.
json crawler_prefetch(const json& payload, const core::Clock& clock);

// The current local month by `clock`, or nothing when the local date cannot be read.
std::optional<core::YearMonth> current_month(const core::Clock& clock);

// The months an automatic crawl asks for `kind`, oldest first: every ended month some
// account of the profile's brand would be asked (Asking::Automatic), and the current month.
// `reads` is what the accounts have read of that kind. Empty without a current month.
std::vector<core::YearMonth> automatic_months(const CrawlEnv& env, CrawlKind kind, const std::vector<json>& accounts,
                                              const sales::PeriodsRead& reads);

// Members of payloads and accounts are read with the core readers.
using core::member;
using core::text_or_empty;
// The `brand` member, core::kDefaultBrand when missing, not text or empty.
std::string brand_member(const json& object);
// A count in a reply or summary: a non-negative integer, anything else 0.
std::uint64_t count_member(const json& object, const char* key);

// Portal alias -> registered customer name, from `customers`; a later row with the same
// alias wins; an unreadable table gives what was read (possibly nothing).
std::map<std::string, std::string> load_alias_map(core::Connection& conn);

}  // namespace quorin::crawl
