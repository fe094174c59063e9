// The fake brand portal: the login entry and form, the three session pages with the
// customer name, and the sales and invoice-reconciliation report exports served as GBK
// HTML (title rows, decoy and nested tables, total and balance rows), with scripted
// faults per account, page and month.
#include "fakes/portal.hpp"

#include <httplib.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/clock.hpp"
#include "fakes/fakes.hpp"

namespace quorin::fakes {

namespace {

// Monotonic, so differences between logged times hold even if the system clock is set; the value
// itself is not a time of day.
std::int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 text pass through
// unharmed.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// "1,234.50": thousands separators and two decimals, as the portal's exports show money.
std::string money(double v) {
    bool neg = v < 0;
    // Rounds once to whole cents and splits those, so a carry reaches the integer part: 9.999
    // becomes 1000 cents and shows as 10.00.
    long long cents = std::llround(std::fabs(v) * 100);
    std::string whole = std::to_string(cents / 100);
    std::string grouped;
    for (size_t i = 0; i < whole.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: for "1234" that is at i =
        // 1, giving "1,234". The test on i keeps "123" from starting with a comma.
        if (i && (whole.size() - i) % 3 == 0) grouped += ',';
        grouped += whole[i];
    }
    char frac[4];
    std::snprintf(frac, sizeof frac, "%02lld", cents % 100);
    return (neg ? "-" : "") + grouped + "." + frac;
}

// Groups as money() does but without decimals: -1234567 gives "-1,234,567". The sign is added last
// so that it does not count as a digit.
std::string grouped_int(std::int64_t v) {
    std::string s = std::to_string(v < 0 ? -v : v), out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i && (s.size() - i) % 3 == 0) out += ',';
        out += s[i];
    }
    return (v < 0 ? "-" : "") + out;
}

// Covers what would break text between tags. Quotes are left alone, so the result is not meant for
// attribute values.
std::string escape_html(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

const char* kGbkHtml = "text/html;charset=GBK";

// Maps a request to the short page name that faults are matched on, the log records and serve()
// branches on. A known path with another method gives an empty name, and so does loop.action,
// which serve() recognises by its path.
std::string page_of(const httplib::Request& req) {
    const std::string& p = req.path;
    std::string method = req.has_param("method") ? req.get_param_value("method") : "";
    if (p == "/sale/jsp/login.action") {
        if (method == "logout") return "entry";
        if (method == "login") return "login";
        if (method == "enter") return "enter";
        if (method == "main") return "main";
    }
    if (p == "/sale/jsp/m-index.jsp") return "index";
    if (p == "/sale/jsp/SalesReport.action" && method == "expExcleSales") return "sales";
    if (p == "/sale/jsp/SaDetailReport.action" && method == "expExcleMxDz") return "invoice";
    return "";
}

// Returns the first cookie of that name, or an empty string if there is none. For "a=1;
// JSESSIONID=S1X5" the second pair loses its leading space and yields "S1X5". The value runs from
// the first '=' on, so it may contain further ones.
std::string cookie_value(const httplib::Request& req, const std::string& name) {
    for (auto it = req.headers.lower_bound("Cookie"); it != req.headers.end(); ++it) {
        // The headers are a sorted multimap, so repeated Cookie headers sit next to each other;
        // the first other name ends the search.
        if (lower(it->first) != "cookie") break;
        const std::string& v = it->second;
        size_t pos = 0;
        while (pos < v.size()) {
            size_t end = v.find(';', pos);
            if (end == std::string::npos) end = v.size();
            std::string pair = v.substr(pos, end - pos);
            while (!pair.empty() && pair.front() == ' ') pair.erase(0, 1);
            auto eq = pair.find('=');
            if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
            pos = end + 1;
        }
    }
    return "";
}

std::string tomcat_page(int status) {
    return "<!doctype html><html lang=\"en\"><head><title>HTTP Status " + std::to_string(status) +
           " – Internal Server Error</title></head><body><h1>HTTP Status " + std::to_string(status) +
           " – Internal Server Error</h1><hr class=\"line\" /><p><b>Type</b> Exception Report</p>"
           "<p><b>Message</b> java.lang.NullPointerException</p><hr class=\"line\" />"
           "<h3>Apache Tomcat/8.5.57</h3></body></html>";
}

// Puts the title and inner HTML in as they are, so callers escape their own data. The string is
// still UTF-8 here; it matches the charset named in the meta tag only after to_gbk.
std::string shell_page(const std::string& title, const std::string& inner) {
    return "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=GBK\">\n"
           "<title>" + title + "</title>\n</head>\n<body>\n" + inner + "\n</body>\n</html>\n";
}

// Builds the sales export as UTF-8 HTML. The values vary their form on purpose of the reader's
// cell handling: padded text, grouped numbers, dashes, non-breaking spaces and a currency sign in
// a span. With no lines, the table still has its headers and a total row of 0 and 0.00.
std::string sales_html(const std::string& customer, const std::string& period,
                       const std::vector<PortalSalesLine>& lines, const std::vector<std::string>& headers) {
    std::string h;
    // A layout table holding a nested one: the outer table's text ends at the inner
    // "</table>", so neither is a report table.
    h += "<table class=\"toolbar\"><tr><td><table><tr><td>打印</td><td>导出Excel</td></tr></table></td>"
         "<td>说明：本表数据仅供对账参考</td></tr></table>\n";
    h += "<table border=\"1\" cellspacing=\"0\">\n";
    h += "<tr><td colspan=\"12\" align=\"center\"><b>销售(交货)明细报表</b></td></tr>\n";
    // A wide title row above the header row.
    h += "<tr>";
    const char* title[] = {"送达方", nullptr, "期间", nullptr, "币种", "人民币", "单位", "元", "", "", "", "", "", ""};
    // Fourteen cells, two more than the default header row has. The null slots are filled in here:
    // index 1 with the customer, index 3 with the period.
    for (int i = 0; i < 14; ++i) {
        std::string cell = title[i] ? title[i] : (i == 1 ? escape_html(customer) : period);
        h += "<td>" + cell + "</td>";
    }
    h += "</tr>\n<tr>";
    // An account's own headers replace only the heading texts; the cells below keep their order
    // and number.
    std::vector<std::string> heads = headers;
    if (heads.empty())
        heads = {"物料号", "物料名称", "交货数量（EA）", "交货数量（件）", "交货净重", "交货数量（赠品EA）",
                 "交货数量（赠品件）", "交货净重（赠品）", "净销量", "含税收入", "税额", "不含税收入"};
    for (const auto& head : heads) h += "<th nowrap>" + head + "</th>";
    h += "</tr>\n";
    std::int64_t sum_ea = 0;
    double sum_taxable = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        sum_ea += l.qty_ea;
        sum_taxable += l.taxable;
        // The line breaks and spaces around the code are part of the cell's text, so a reader has
        // to trim before comparing codes.
        h += "<tr>\n  <td>\n    " + escape_html(l.material_code) + "\n  </td>";
        h += "<td>" + escape_html(l.material_name) + "</td>";
        h += "<td align=\"right\">" + grouped_int(l.qty_ea) + "</td>";
        h += "<td>" + std::to_string(l.qty_pieces) + "</td>";
        h += "<td>" + money(l.net_weight) + "</td>";
        // A zero gift quantity shows as "-" here and as a non-breaking space in the next column,
        // two ways of writing nothing that a reader must not take for numbers.
        h += "<td>" + (l.gift_ea ? grouped_int(l.gift_ea) : std::string("-")) + "</td>";
        h += "<td>" + (l.gift_pieces ? std::to_string(l.gift_pieces) : std::string("&nbsp;")) + "</td>";
        h += "<td>" + money(l.gift_weight) + "</td>";
        h += "<td>" + grouped_int(l.net_sales) + "</td>";
        h += "<td><span class=\"num\">¥" + money(l.taxable) + "</span></td>";
        h += "<td>" + money(l.tax) + "</td>";
        h += "<td>" + money(l.net_revenue) + "</td>\n</tr>\n";
        // A subtotal after the first line puts a short row of four cells between data rows. It
        // repeats that line's quantity, so adding up every row would count it twice; a single-line
        // report has none.
        if (i == 0 && lines.size() > 1)
            h += "<tr><td>小计</td><td></td><td>" + grouped_int(l.qty_ea) + "</td><td></td></tr>\n";
    }
    // Only the EA quantity and the taxable amount are totalled. The empty cells keep the sums
    // under their headings, in the third and tenth of the twelve columns.
    h += "<tr><td>合计</td><td></td><td>" + grouped_int(sum_ea) + "</td><td></td><td></td><td></td><td></td><td></td>"
         "<td></td><td>" + money(sum_taxable) + "</td><td></td><td></td></tr>\n";
    // A row that looks blank but holds three different kinds of empty cell: no text, a
    // non-breaking space and a plain space.
    h += "<tr><td></td><td>&nbsp;</td><td> </td></tr>\n";
    h += "</table>\n";
    // A narrow note table that mentions the anchor text in a cell of its own.
    h += "<table><tr><td>注：" + heads[0] + "为空的行为运费</td><td>-</td></tr></table>\n";
    return shell_page("销售报表", h);
}

// Builds the reconciliation export: title, a header row made of plain td cells, an opening
// balance, one row per line and a closing balance. Unlike the sales export it has no total row,
// and its headings cannot be replaced.
std::string invoice_html(const std::string& customer, const std::string& period,
                         const std::vector<PortalInvoiceLine>& lines) {
    std::string h;
    h += "<table border=\"1\">\n";
    h += "<tr><td colspan=\"14\">开票对账明细表 " + period + " " + escape_html(customer) + "</td></tr>\n<tr>";
    for (const char* head : {"单据日期", "交货单", "单据类型", "客户编号", "行号", "发票号", "物料号", "物料名称", "数量",
                             "单价", "总金额", "税额", "已收金额", "应收金额"})
        h += std::string("<td>") + head + "</td>";
    h += "</tr>\n";
    h += "<tr><td></td><td>期初余额</td><td></td><td></td><td></td><td></td><td></td><td></td><td></td><td></td>"
         "<td></td><td></td><td></td><td>12,000.00</td></tr>\n";
    // Has to equal the 12,000.00 written in the opening row. Each receivable is added, so a single
    // line of 35 closes at 12,035.00 and a negative line lowers the balance.
    double balance = 12000;
    for (const auto& l : lines) {
        balance += l.receivable;
        h += "<tr><td>" + l.bill_date + "</td><td>" + l.delivery_no + "</td><td>ZF2</td><td>C0001</td><td>10</td>";
        h += "<td>" + escape_html(l.invoice_nos) + "</td><td> " + escape_html(l.material_code) + " </td><td>" +
             escape_html(l.material_name) + "</td>";
        // The unit price is worked out from the total, and left blank for a quantity of zero,
        // which would otherwise divide by zero.
        h += "<td>" + grouped_int(l.qty) + "</td><td>" + (l.qty ? money(l.total / double(l.qty)) : "") + "</td>";
        // The total includes 13 % tax, so the tax is total * 0.13 / 1.13: 113.00 contains 13.00.
        h += "<td>" + money(l.total) + "</td><td>" + money(l.total * 0.13 / 1.13) + "</td><td>0.00</td>";
        h += "<td>" + money(l.receivable) + "</td></tr>\n";
    }
    h += "<tr><td></td><td>期末余额</td><td></td><td></td><td></td><td></td><td></td><td></td><td></td><td></td>"
         "<td></td><td></td><td></td><td>" + money(balance) + "</td></tr>\n";
    h += "</table>\n";
    return shell_page("开票对账表", h);
}

// The page has two strong elements; the customer name is in the second, inside m-user-bottom, with
// line breaks around it. A reader that takes the first one gets the platform's title.
std::string index_html(const std::string& customer) {
    return shell_page("销售管理平台",
                      "<div class=\"m-header\"><strong>Kelmora 销售管理平台</strong></div>\n"
                      "<div class=\"m-user\">\n  <div class=\"m-user-bottom\">\n    <span>欢迎您</span>\n    <strong>\n      " +
                          escape_html(customer) + "\n    </strong>\n  </div>\n</div>");
}

// Sent with status 200, so a client can tell an expired session only from the body.
std::string expired_html() {
    return shell_page("提示", "<script>alert('登录已过期，请重新登录');top.location='/sale/jsp/login.action?method=logout';</script>");
}

// Converts at the last moment, so the page builders work in UTF-8 throughout. The content type is
// only a label: a caller may name another one without changing the bytes sent.
void send_gbk(httplib::Response& res, int status, const std::string& utf8_html,
              const char* content_type = kGbkHtml) {
    res.status = status;
    res.set_content(to_gbk(utf8_html), content_type);
}

// Applies a scripted fault; true when the fault answered the request.
bool apply_fault(const PortalFault& f, const httplib::Request& req, httplib::Response& res) {
    // Kinds that return false leave the answer to serve(): Delay has only slept, while Hold and
    // Status are carried out by the request handler itself.
    switch (f.kind) {
        case PortalFaultKind::NotFound:
            res.status = 404;
            res.set_content("<html><body><h1>404 Not Found</h1></body></html>", "text/html");
            return true;
        case PortalFaultKind::TomcatError:
            res.status = 500;
            res.set_content(tomcat_page(500), "text/html;charset=utf-8");
            return true;
        case PortalFaultKind::RateLimited:
            res.status = 429;
            res.headers.emplace("Set-Cookie", "rl_hint=slow; Path=/");
            res.set_content("Too Many Requests", "text/plain");
            return true;
        case PortalFaultKind::Unavailable:
            res.status = 503;
            res.set_content("<html><body>503 Service Unavailable</body></html>", "text/html");
            return true;
        case PortalFaultKind::RedirectLoop:
            res.set_redirect("/sale/jsp/loop.action?n=1", 302);
            return true;
        case PortalFaultKind::Stall:
            // Sleeps on the server's worker thread, so each stalled request occupies one of the
            // pool's threads until it ends. The late text then replaces the real page, whereas
            // Delay goes on to send it.
            std::this_thread::sleep_for(std::chrono::milliseconds(f.stall_ms));
            res.status = 200;
            res.set_content("late", "text/plain");
            return true;
        case PortalFaultKind::CutBody: {
            std::string page = to_gbk(shell_page("报表", std::string(4000, 'x')));
            res.status = 200;
            // The provider runs after this function has returned, so it captures its own copy of
            // the page.
            res.set_content_provider(page.size(), kGbkHtml, [page](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0) sink.write(page.data(), page.size() / 2);
                return false;  // the connection closes with half the declared length sent
            });
            return true;
        }
        case PortalFaultKind::StallBody: {
            std::string page = to_gbk(shell_page("报表", std::string(4000, 'x')));
            int stall = f.stall_ms;
            res.status = 200;
            res.set_content_provider(page.size(), kGbkHtml, [page, stall](size_t offset, size_t, httplib::DataSink& sink) {
                // The first call sends half and returns true, which makes the server ask for more
                // at a later offset. That second call sleeps and then gives up, so the client sees
                // a body that starts, goes quiet and ends early.
                if (offset == 0) {
                    sink.write(page.data(), page.size() / 2);
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(stall));
                return false;
            });
            return true;
        }
        case PortalFaultKind::Marker:
            send_gbk(res, 200, shell_page("提示", "<div class=\"tip-box\">" + f.marker + "</div>"));
            return true;
        case PortalFaultKind::Redirect:
            // For this kind the marker field holds the target address; without a positive status
            // the redirect is a 302.
            res.set_redirect(f.marker, f.status > 0 ? f.status : 302);
            return true;
        case PortalFaultKind::Status:
            return false;
        case PortalFaultKind::Delay:
            std::this_thread::sleep_for(std::chrono::milliseconds(f.stall_ms));
            return false;
        case PortalFaultKind::Hold:
            return false;
    }
    (void)req;
    return false;
}

}  // namespace

std::string to_gbk(const std::string& utf8) {
    UErrorCode e = U_ZERO_ERROR;
    // Large enough for the whole result: GBK needs at most two bytes for a character, and one that
    // needs two takes at least two in UTF-8. The resize below drops the unused rest.
    std::string out(utf8.size() * 2 + 16, '\0');
    int32_t n = ucnv_convert("GBK", "UTF-8", out.data(), int32_t(out.size()), utf8.data(), int32_t(utf8.size()), &e);
    // If ICU reports a failure, the text goes out unconverted.
    if (U_FAILURE(e)) return utf8;
    out.resize(size_t(n));
    return out;
}

// Makes up four lines from a hash of the user and period, so the same account and month give the
// same report on each request. The arithmetic is unsigned, where overflow wraps in a defined way.
std::vector<PortalSalesLine> generated_sales(const std::string& user, const std::string& period) {
    unsigned seed = 7;
    for (char c : user + period) seed = seed * 31 + static_cast<unsigned char>(c);
    std::vector<PortalSalesLine> out;
    const char* names[] = {"纯牛奶250ml*24盒", "高钙奶200ml*20盒", "酸奶风味饮品450g*12瓶", "儿童成长奶190ml*15盒"};
    for (int i = 0; i < 4; ++i) {
        PortalSalesLine l;
        l.material_code = std::to_string(100200 + i * 11);
        l.material_name = names[i];
        // Quantities are whole cases of 24. With seed % 50 at 9, the first line has 240 EA in 10
        // cases, weighs 62.50 and costs 585.00, of which 67.30 is tax and 517.70 net revenue.
        l.qty_ea = 24 * (int(seed % 50) + 1 + i);
        l.qty_pieces = l.qty_ea / 24;
        l.net_weight = double(l.qty_pieces) * 6.25;
        // Only the second line has a gift, so one report shows both filled and empty gift cells.
        l.gift_ea = i == 1 ? 24 : 0;
        l.gift_pieces = i == 1 ? 1 : 0;
        l.gift_weight = i == 1 ? 6.25 : 0;
        l.net_sales = l.qty_ea;
        l.taxable = double(l.qty_pieces) * 58.5;
        l.tax = std::round(l.taxable * 0.13 / 1.13 * 100) / 100;
        l.net_revenue = std::round((l.taxable - l.tax) * 100) / 100;
        out.push_back(l);
        // Steps the seed so that the next line gets a different quantity.
        seed = seed * 1103515245u + 12345u;
    }
    return out;
}

// Makes up three goods lines and a freight line, repeatable like generated_sales. The quantities
// come from a seed of their own, so these totals are not meant to add up to the sales report of
// the same month.
std::vector<PortalInvoiceLine> generated_invoices(const std::string& user, const std::string& period) {
    unsigned seed = 11;
    for (char c : user + period) seed = seed * 31 + static_cast<unsigned char>(c);
    std::vector<PortalInvoiceLine> out;
    for (int i = 0; i < 3; ++i) {
        PortalInvoiceLine l;
        l.bill_date = period + "-" + (i == 0 ? "05" : i == 1 ? "12" : "20");
        l.delivery_no = std::to_string(80012000 + seed % 1000 + unsigned(i));
        l.invoice_nos = std::to_string(4400100 + i);
        l.material_code = std::to_string(100200 + i * 11);
        l.material_name = i == 2 ? "酸奶风味饮品450g*12瓶" : "纯牛奶250ml*24盒";
        l.qty = 24 * (int(seed % 20) + 1);
        l.total = double(l.qty) * 2.5;
        l.receivable = l.total;
        out.push_back(l);
        seed = seed * 1103515245u + 12345u;
    }
    // Freight has no delivery or invoice number, and a quantity of 1, so its unit price equals its
    // total.
    PortalInvoiceLine freight;
    freight.bill_date = period + "-28";
    freight.delivery_no = "";
    freight.invoice_nos = "";
    freight.material_code = "FY01";
    freight.material_name = "运费";
    freight.qty = 1;
    freight.total = 35;
    freight.receivable = 35;
    out.push_back(freight);
    return out;
}

// A listed month wins, even if its list is empty. Otherwise an only_listed account has no rows,
// and others get made-up ones. It takes no lock: serve() and correct() call it with the state's
// mutex already held.
std::vector<PortalSalesLine> portal_sales(const PortalAccount& a, const std::string& user, const std::string& period) {
    auto it = a.sales.find(period);
    if (it != a.sales.end()) return it->second;
    return a.only_listed ? std::vector<PortalSalesLine>{} : generated_sales(user, period);
}

// Follows the same order as portal_sales, but looks in its own map, so one report of a month can
// be listed while the other is made up.
std::vector<PortalInvoiceLine> portal_invoices(const PortalAccount& a, const std::string& user,
                                               const std::string& period) {
    auto it = a.invoices.find(period);
    if (it != a.invoices.end()) return it->second;
    return a.only_listed ? std::vector<PortalInvoiceLine>{} : generated_invoices(user, period);
}

// Replaces an account of the same name. Sessions store just the name, so a user who is signed in
// stays so and sees the new data.
void PortalState::add_account(const std::string& user, PortalAccount account) {
    std::lock_guard<std::mutex> lock(mutex);
    accounts[user] = std::move(account);
}

// The order of adding matters: a request takes the first fault that fits it, and later ones wait
// their turn.
void PortalState::add_fault(PortalFault fault) {
    std::lock_guard<std::mutex> lock(mutex);
    faults.push_back(std::move(fault));
}

// Empties the account name but keeps the session id, so the next page request gets the expired
// page, while a login with the same cookie is still accepted.
void PortalState::expire_sessions(const std::string& user) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [id, s] : sessions)
        if (s.account == user) s.account.clear();
}

std::vector<PortalRequestRecord> PortalState::log() const {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

// Matches the account noted when the request arrived. A login counts under the id it submitted,
// even if the password was wrong; an empty name returns the requests that belonged to nobody.
std::vector<PortalRequestRecord> PortalState::log_of(const std::string& account) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<PortalRequestRecord> out;
    for (const auto& r : requests)
        if (r.account == account) out.push_back(r);
    return out;
}

// Waits until at least n requests are held and returns false if that takes more than a minute. The
// wait gives up the mutex, so requests can arrive and be counted meanwhile.
bool PortalState::wait_held(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return held_changed.wait_for(lock, std::chrono::minutes(1), [&] { return held >= n; });
}

void PortalState::release_held() {
    std::lock_guard<std::mutex> lock(mutex);
    // A counter instead of a flag: each held request waits for it to differ from the value it saw,
    // so one that is held after this release waits for the next.
    ++releases;
    // Released requests stop counting as held now, not once their threads wake: a caller
    // that asks right after a release sees only requests held since.
    held = 0;
    held_changed.notify_all();
}

// Uses the state's own clock if one is set, otherwise the program's. It does not lock, since
// serve() calls it while holding the mutex, which cannot be taken twice.
std::optional<TrialDay> portal_today(const PortalState& state) {
    return trial_day_of(core::today_local(state.clock ? *state.clock : core::clock()));
}

namespace {


// The last day of a month "YYYY-MM" as "YYYY-MM-DD"; empty for any other text.
std::string last_day_of(const std::string& period) {
    // Tries the longest month first and takes the first date that exists: "2024-02" fails at 31
    // and 30 and gives 2024-02-29.
    for (const char* day : {"-31", "-30", "-29", "-28"})
        if (trial_day_of(period + day)) return period + day;
    return "";
}

}  // namespace

// Changes a material in an ended month and returns an empty string, or else the reason for
// refusing. A return adds a negative sales line; other kinds change the existing line. Returns and
// late bills also add an invoice line, so the two reports move together.
std::string PortalState::correct(const PortalCorrection& c) {
    const auto today = portal_today(*this);
    const auto month = trial_day_of(c.period + "-01");
    if (!today) return "the portal's date cannot be read";
    // Counting months as year * 12 + month makes years comparable: December 2024 is 24300 and
    // January 2025 is 24301. The current month and later ones are refused.
    if (!month || month->year * 12 + month->month >= today->year * 12 + today->month)
        return "only an ended month takes corrections";
    std::lock_guard<std::mutex> lock(mutex);
    // A trial is brought up to today first: growing never touches a month that has ended.
    grow_trial(*this, *today);
    auto account = accounts.find(c.account);
    if (account == accounts.end()) return "no such account";
    PortalAccount& a = account->second;
    // A month the portal makes up is fixed as it stands before it is corrected.
    if (!a.sales.count(c.period)) a.sales[c.period] = portal_sales(a, c.account, c.period);
    // Fixed even for a correction that bills nothing, so both reports of the month are stored from
    // then on.
    if (!a.invoices.count(c.period)) a.invoices[c.period] = portal_invoices(a, c.account, c.period);
    auto& lines = a.sales[c.period];
    // An index, not an iterator: a return adds a line, which may move the others.
    const auto found = std::find_if(lines.begin(), lines.end(),
                                    [&](const PortalSalesLine& l) { return l.material_code == c.material_code; });
    // A line without cases is refused because the values per case below divide by that number.
    if (found == lines.end() || found->qty_pieces == 0) return "the month lists no such material";
    const std::size_t at = std::size_t(found - lines.begin());
    // Looks the line up anew on each use, so it stays valid after the push_back further down.
    auto line = [&]() -> PortalSalesLine& { return lines[at]; };
    // The line's own price, units and weight per case.
    const double price = line().taxable / double(line().qty_pieces);
    const double kg = line().net_weight / double(line().qty_pieces);
    const std::int64_t ea = line().qty_ea / line().qty_pieces;
    // Recomputes everything that depends on the number of cases and leaves the gift fields alone.
    // At 58.5 a case, 12 cases give 288 EA, 702.00 taxable, 80.76 tax and 621.24 net revenue.
    auto set_cases = [&](PortalSalesLine& l, std::int64_t cases) {
        l.qty_pieces = cases;
        l.qty_ea = cases * ea;
        l.net_weight = round2(double(cases) * kg);
        l.net_sales = l.qty_ea;
        l.taxable = round2(double(cases) * price);
        l.tax = round2(l.taxable * 0.13 / 1.13);
        l.net_revenue = round2(l.taxable - l.tax);
    };
    // Signed number of cases to invoice; zero means the correction leaves the invoices as they
    // are.
    std::int64_t billed = 0;
    if (c.kind == PortalCorrectionKind::Return) {
        // The return starts as a copy so that it keeps the code and name. Its gift fields are
        // cleared, since the original line already reports the gift.
        PortalSalesLine back = line();
        back.gift_ea = back.gift_pieces = 0;
        back.gift_weight = 0;
        // Three returned cases of 24 become -3 cases and -72 EA, and at 58.5 a case -175.50
        // taxable.
        set_cases(back, -c.cases);
        lines.push_back(back);
        billed = -c.cases;
    } else {
        set_cases(line(), line().qty_pieces + c.cases);
        // Only a late bill is invoiced here; any other change in place alters the sales report
        // alone.
        if (c.kind == PortalCorrectionKind::LateBill) billed = c.cases;
    }
    if (billed != 0) {
        PortalInvoiceLine bill;
        bill.bill_date = c.bill_date.empty() ? last_day_of(c.period) : c.bill_date;
        // Both numbers use the same next_id, which moves on only after the second: at 5 they are
        // 80090005 and 44090005. The counter also feeds session ids and tokens, so the numbers
        // need not be consecutive.
        bill.delivery_no = std::to_string(80090000 + next_id);
        bill.invoice_nos = std::to_string(44090000 + next_id++);
        bill.material_code = line().material_code;
        bill.material_name = line().material_name;
        bill.qty = billed * ea;
        // Takes the sign of billed, so a return lowers the closing balance of the invoice report.
        bill.total = round2(double(billed) * price);
        bill.receivable = bill.total;
        a.invoices[c.period].push_back(bill);
    }
    return "";
}

// Forgets the recorded requests only; sessions, pending faults and accounts stay.
void PortalState::clear_log() {
    std::lock_guard<std::mutex> lock(mutex);
    requests.clear();
}

static PortalAccount trial_account(std::string password, std::string customer) {
    PortalAccount a;
    a.password = std::move(password);
    a.customer = std::move(customer);
    return a;
}

// The caller owns the result and hands it back to destroy(). The accounts are filled in without
// the lock because no other thread can know the state yet.
PortalState* make_portal_state() {
    auto* s = new PortalState();
    // Accounts for local trials and the page tests; unit tests add their own.
    s->accounts["kd1001"] = trial_account("pass1001", "菏泽鲜达商贸有限公司");
    s->accounts["kd1002"] = trial_account("pass1002", "曹县乳品配送中心");
    s->accounts["kd1003"] = trial_account("pass1003", "郓城县惠民副食批发部");
    return s;
}

// Has to be defined where PortalState is complete: fakes.hpp only declares the type, and its
// deleter calls this function.
void destroy(PortalState* s) { delete s; }

namespace {
// The portal's usual answer to a request that no fault took.
void serve(PortalState& state, const httplib::Request& req, httplib::Response& res, const std::string& page,
           const PortalRequestRecord& rec, const std::string& sid);
}  // namespace

void install_portal(httplib::Server& server, PortalState& state) {
    // One handler for all portal paths: it records the request, picks at most one fault, waits if
    // the fault says so, and then lets either the fault or serve() answer. It keeps a reference to
    // the state, which therefore has to outlive the serving.
    auto handle = [&state](const httplib::Request& req, httplib::Response& res) {
        const std::string page = page_of(req);
        PortalRequestRecord rec;
        rec.method = req.method;
        rec.page = page;
        rec.target = req.target;
        rec.body = req.body;
        rec.at_ms = steady_ms();
        for (const auto& [k, v] : req.headers) rec.headers.emplace(lower(k), v);
        // Joined as text without padding, so the month must come as "05" to match a period such as
        // "2024-05".
        if (req.has_param("year") && req.has_param("month"))
            rec.period = req.get_param_value("year") + "-" + req.get_param_value("month");

        std::optional<PortalFault> fault;
        std::string sid = cookie_value(req, "JSESSIONID");
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            auto sit = state.sessions.find(sid);
            if (sit != state.sessions.end()) rec.account = sit->second.account;
            // A login has no signed-in session yet, so the submitted id is used; this lets faults
            // and the log address the login of one account.
            if (page == "login" && req.has_param("id")) rec.account = req.get_param_value("id");
            // Recorded before any fault acts, so requests that are held, stalled or failed are in
            // the log as well.
            state.requests.push_back(rec);
            for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
                // The page must be the same, while an empty account or period in the fault fits
                // any request.
                if (it->page != page || (!it->account.empty() && it->account != rec.account) ||
                    (!it->period.empty() && it->period != rec.period))
                    continue;
                fault = *it;
                // The fault was copied above, so erasing its last use here does no harm. The loop
                // ends right after, as the iterator may no longer be valid.
                if (--it->times <= 0) state.faults.erase(it);
                break;
            }
        }
        if (fault && fault->kind == PortalFaultKind::Hold) {
            std::unique_lock<std::mutex> lock(state.mutex);
            // Noted under the lock before waiting, so a release cannot slip in unseen between the
            // two. Once released, the request goes on to its normal answer.
            const std::uint64_t seen = state.releases;
            ++state.held;
            state.held_changed.notify_all();
            state.held_changed.wait(lock, [&] { return state.releases != seen; });
        }
        if (fault && fault->kind != PortalFaultKind::Status && apply_fault(*fault, req, res)) return;
        // A Status fault with a marker sends a tip page; without one the portal's real page is
        // built. In both cases the status is replaced afterwards, because building the page sets
        // its own.
        if (fault && fault->kind == PortalFaultKind::Status && !fault->marker.empty())
            send_gbk(res, 200, shell_page("提示", "<div class=\"tip-box\">" + fault->marker + "</div>"));
        else
            serve(state, req, res, page, rec, sid);
        if (fault && fault->kind == PortalFaultKind::Status) res.status = fault->status;
    };
    for (const char* path : {"/sale/jsp/login.action", "/sale/jsp/m-index.jsp", "/sale/jsp/SalesReport.action",
                             "/sale/jsp/SaDetailReport.action", "/sale/jsp/loop.action"}) {
        server.Get(path, handle);
        server.Post(path, handle);
    }
    install_portal_control(server, state);
}

namespace {

// Holds the mutex for the whole answer, so a report never shows a half-made correction. Nothing
// called from here may lock the state again.
void serve(PortalState& state, const httplib::Request& req, httplib::Response& res, const std::string& page,
           const PortalRequestRecord& rec, const std::string& sid) {
    std::lock_guard<std::mutex> lock(state.mutex);
    // Brings trial data up to the present before a report is read. If the date cannot be read, the
    // report is served from the data as it stands.
    if (page == "sales" || page == "invoice")
        if (auto today = portal_today(state)) grow_trial(state, *today);
    // Looked up again instead of being passed in, because the lock was free since the handler's
    // lookup and the session may have expired during a hold or delay.
    auto sit = state.sessions.find(sid);
    if (page == "entry") {
        // The counter alone makes the id unique. The new session has no account, so it is not
        // signed in until a login fills it.
        std::string id = "S" + std::to_string(state.next_id++) + "X" + std::to_string(steady_ms() % 100000);
        state.sessions[id] = {};
        res.headers.emplace("Set-Cookie", "JSESSIONID=" + id + "; Path=/sale; HttpOnly");
        // Added as a second header of the same name, so a client has to keep both cookies.
        res.headers.emplace("Set-Cookie", "portal_lang=zh_CN; Path=/");
        send_gbk(res, 200, shell_page("用户登录", "<form action=\"login.action?method=login\" method=\"post\">"
                                                  "<input name=\"id\"><input name=\"pwd\" type=\"password\"></form>"));
        return;
    }
    if (page == "login") {
        // The form is only taken with the cookie of the entry page.
        if (sit == state.sessions.end() || req.get_param_value("asyncFlag") != "true") {
            res.set_content("err:nosession", "text/plain;charset=GBK");
            return;
        }
        auto ait = state.accounts.find(req.get_param_value("id"));
        // An unknown user and a wrong password get the same answer.
        if (ait == state.accounts.end() || ait->second.password != req.get_param_value("pwd")) {
            res.set_content("err", "text/plain;charset=GBK");
            return;
        }
        sit->second.account = ait->first;
        res.headers.emplace("Set-Cookie", "SALE_TOKEN=T" + std::to_string(state.next_id++) + "; Path=/sale; HttpOnly");
        res.set_content("{\"result\":\"success\"}", "application/json;charset=GBK");
        return;
    }
    // Being signed in takes both a session with an account and a SALE_TOKEN cookie that is not
    // empty; the token's value is not compared.
    const bool signed_in = sit != state.sessions.end() && !sit->second.account.empty() &&
                           cookie_value(req, "SALE_TOKEN").size() > 0;
    // Comes before the sign-in check, so unknown pages and the redirect loop answer without a
    // login.
    if (page.empty()) {
        if (req.path == "/sale/jsp/loop.action") {
            // Counts n up on each hop, so no address repeats: n=1 leads to n=2. A missing n reads
            // as 0.
            res.set_redirect("/sale/jsp/loop.action?n=" + std::to_string(std::atoi(req.get_param_value("n").c_str()) + 1));
            return;
        }
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
    }
    if (!signed_in) {
        send_gbk(res, 200, expired_html());
        return;
    }
    const std::string& user = sit->second.account;
    // The session stores the name only, so the account's current data is read on each request.
    // Both references are used while the lock is held.
    const PortalAccount& account = state.accounts[user];
    if (page == "enter") {
        res.headers.emplace("Set-Cookie", "menu_state=m1; Path=/sale");
        send_gbk(res, 200, shell_page("进入系统", "<script>location='m-index.jsp';</script>"));
    } else if (page == "index") {
        send_gbk(res, 200, index_html(account.customer));
    } else if (page == "main") {
        send_gbk(res, 200, shell_page("首页", "<iframe src=\"m-index.jsp\"></iframe>"));
    } else if (page == "sales") {
        // The content type says Excel although the body is an HTML table, so a client cannot
        // choose its parser by the type.
        send_gbk(res, 200, sales_html(account.customer, rec.period, portal_sales(account, user, rec.period),
                                      account.sales_headers),
                 "application/vnd.ms-excel;charset=GBK");
    } else if (page == "invoice") {
        // The label says gb2312 while the bytes are GBK, a larger set; characters outside gb2312
        // survive only if the client decodes as GBK.
        send_gbk(res, 200, invoice_html(account.customer, rec.period, portal_invoices(account, user, rec.period)),
                 "text/html; charset=gb2312");
    }
}

}  // namespace

}  // namespace quorin::fakes

