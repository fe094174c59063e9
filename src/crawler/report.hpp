// The monthly report pages of one customer account: open the account (restore or sign
// in, session pages, customer name), then fetch, judge and parse one page per month.
// The crawl runs either call the list fetches or drive open_account and
// fetch_report_month themselves, one period at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "crawler/login.hpp"
#include "crawler/session.hpp"
#include "core/period.hpp"

namespace quorin::crawler {

enum class ReportKind { Sales, Invoice };

// A requested month as the crawl requests carry it (year text, month number); no range
// check: the month reaches the portal as given.
using ReportMonth = core::YearMonth;

// The month as the report address and the texts spell it "two-digit": 9 -> "09",
// 123 -> "123".
std::string two_digit_month(std::int64_t month);

// The first error-page marker the page contains, in the portal's order of markers.
std::optional<std::string> page_error_marker(const std::string& page);
// Whether a marker says the portal's session is over.
bool is_session_expired_marker(const std::string& marker);

// ensure_session, visit_session_pages, detect_customer_name and the name rules (store,
// log, progress "客户：{}"). An error text when the account cannot be prepared.
PortalStatus open_account(PortalSession& session);

struct MonthOutcome {
    bool ok = false;
    std::string error;       // when the month failed
    std::vector<json> rows;  // when accepted: the rows with "period" and "customer"
};

// One month's report page on an open account, with its log lines and progress.
MonthOutcome fetch_report_month(PortalSession& session, ReportKind kind, const ReportMonth& month);

struct ReportOutcome {
    bool ok = false;
    std::string error;
    std::vector<json> rows;
    // The labels of the months whose page was fetched and parsed (with or without rows),
    // in request order: what a crawl may record as fetched.
    std::vector<std::string> accepted_periods;
    // The months whose page could not be fetched or read, with the reason, in request
    // order: these are failures, never "no data".
    std::vector<std::pair<std::string, std::string>> failed_periods;
};

ReportOutcome fetch_report(PortalSession& session, ReportKind kind, const std::vector<ReportMonth>& months);
inline ReportOutcome fetch_sales_report(PortalSession& s, const std::vector<ReportMonth>& months) {
    return fetch_report(s, ReportKind::Sales, months);
}
inline ReportOutcome fetch_invoice_report(PortalSession& s, const std::vector<ReportMonth>& months) {
    return fetch_report(s, ReportKind::Invoice, months);
}

}  // namespace quorin::crawler
