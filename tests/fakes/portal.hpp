// The fake brand portal, as tests drive it: accounts with their monthly sales and
// invoice-reconciliation lines, scripted faults per account, page and month, and a log
// of every request it received.
#pragma once
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/trial.hpp"

namespace httplib {
class Server;
}

namespace quorin::core {
class Clock;
}

namespace quorin::fakes {

// A figure to the cent, as the portal's pages give money and weights.
inline double round2(double v) { return std::round(v * 100) / 100; }

struct PortalSalesLine {
    std::string material_code;
    std::string material_name;
    std::int64_t qty_ea = 0;
    std::int64_t qty_pieces = 0;
    double net_weight = 0;
    std::int64_t gift_ea = 0;  // 0 is shown as "-", which reads as no number
    std::int64_t gift_pieces = 0;
    double gift_weight = 0;
    std::int64_t net_sales = 0;
    double taxable = 0;
    double tax = 0;
    double net_revenue = 0;
};

struct PortalInvoiceLine {
    std::string bill_date;
    std::string delivery_no;
    std::string invoice_nos;
    std::string material_code;  // codes shorter than six bytes stand for freight/discount lines
    std::string material_name;
    std::int64_t qty = 0;
    double total = 0;
    double receivable = 0;
};

struct PortalAccount {
    std::string password;
    std::string customer;  // the name the portal shows on its index page
    // Lines per period ("2025-09"); a period without an entry gets generated lines.
    std::map<std::string, std::vector<PortalSalesLine>> sales;
    std::map<std::string, std::vector<PortalInvoiceLine>> invoices;
    // Header texts of the sales report when the portal has renamed its columns (empty:
    // the usual twelve).
    std::vector<std::string> sales_headers;
    // What the accounts list hands out: the password the user was given when it is no
    // longer the portal's (empty: `password`), and the customer's region.
    std::string listed_password;
    std::string region;
    // When true, a period without an entry has no lines instead of generated ones.
    bool only_listed = false;
};

enum class PortalFaultKind {
    NotFound,      // 404
    TomcatError,   // 500 with the application server's error page
    RateLimited,   // 429, setting a cookie
    Unavailable,   // 503
    RedirectLoop,  // 302 into a loop that never ends
    Stall,         // no answer for stall_ms
    CutBody,       // headers, half the body, then the connection closes
    StallBody,     // headers, part of the body, then nothing for stall_ms
    Marker,        // 200 page showing `marker`
    Redirect,      // 302 (or `status`) to the address in `marker`
    Status,        // the usual answer (or the `marker` page) sent with status `status`
    Delay,         // the usual answer, sent after stall_ms (a slow but working portal)
    Hold,          // the usual answer, sent once the test calls release_held()
};

struct PortalFault {
    std::string account;  // "" = any (the entry page has no account yet)
    std::string page;     // "entry", "login", "enter", "index", "main", "sales", "invoice"
    std::string period;   // "2025-09", or "" = any
    PortalFaultKind kind = PortalFaultKind::Unavailable;
    int times = 1;        // how many matching requests it answers
    std::string marker;
    int stall_ms = 0;
    int status = 0;
};

struct PortalRequestRecord {
    std::string method;
    std::string page;     // as in PortalFault ("" for anything else)
    std::string target;   // path and query as sent
    std::string account;  // the signed-in account of the cookie session, or the login form's
    std::string period;
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::int64_t at_ms = 0;  // steady clock
};

// What the portal posts to an ended month after it ended.
enum class PortalCorrectionKind {
    Quantity,  // the material's delivery line changes by `cases` (no bill of its own)
    Return,    // a second line of the material, `cases` taken back, and its credit bill
    LateBill,  // the material's line grows by `cases`, and its bill
};

struct PortalCorrection {
    std::string account;
    std::string period;         // an ended month, "2027-01"
    PortalCorrectionKind kind = PortalCorrectionKind::Quantity;
    std::string material_code;  // a material the month lists
    std::int64_t cases = 0;     // cases added (Quantity: may be negative; Return: cases taken back)
    std::string bill_date;      // the bill's date; empty: the month's last day
};

struct PortalState {
    mutable std::mutex mutex;
    std::map<std::string, PortalAccount> accounts;
    // The clock the portal's calendar follows (nullptr: the process's clock). A loaded trial
    // grows with it: the current month gains each day's deliveries and bills, and a new
    // month begins when it ends; months ended before keep their lines (and corrections).
    const core::Clock* clock = nullptr;
    std::optional<TrialDay> trial_start;  // the day the trial was loaded for
    std::optional<TrialDay> trial_day;    // the day its lines reach
    std::vector<PortalFault> faults;
    std::vector<PortalRequestRecord> requests;
    struct Session {
        std::string account;  // "" until signed in
    };
    std::map<std::string, Session> sessions;  // JSESSIONID -> session
    std::uint64_t next_id = 1;
    // Requests a Hold fault keeps waiting, and the releases so far.
    std::condition_variable held_changed;
    int held = 0;
    std::uint64_t releases = 0;

    void add_account(const std::string& user, PortalAccount account);
    void add_fault(PortalFault fault);
    // Ends every portal-side session of the account (its cookies stop working).
    void expire_sessions(const std::string& user);
    std::vector<PortalRequestRecord> log() const;
    std::vector<PortalRequestRecord> log_of(const std::string& account) const;
    void clear_log();
    // Waits until `n` requests are held (false when a minute passes: a hang guard), and
    // lets every held request answer.
    bool wait_held(int n);
    void release_held();
    // Posts a correction to an ended month (by the portal's calendar); the reason it was
    // refused, empty when posted.
    std::string correct(const PortalCorrection& correction);
};

// The portal's today by its clock; nothing when the date cannot be read.
std::optional<TrialDay> portal_today(const PortalState& state);

// The lines the portal shows for a period without scripted lines (deterministic).
std::vector<PortalSalesLine> generated_sales(const std::string& user, const std::string& period);
std::vector<PortalInvoiceLine> generated_invoices(const std::string& user, const std::string& period);
// The lines the portal shows for an account and period.
std::vector<PortalSalesLine> portal_sales(const PortalAccount& a, const std::string& user, const std::string& period);
std::vector<PortalInvoiceLine> portal_invoices(const PortalAccount& a, const std::string& user,
                                               const std::string& period);

// JSON control routes under /__fake/portal/ for scripting the fake from another process
// (accounts, faults, the request log); installed by install_portal.
void install_portal_control(httplib::Server& server, PortalState& state);

// UTF-8 text as GBK bytes, the portal's page encoding.
std::string to_gbk(const std::string& utf8);

}  // namespace quorin::fakes
