/*
 * Settles the portal address and builds the one brand profile that requests and report parsing
 * read. The first call of brand_profile_for builds it and later calls return the same object, so a
 * change of QUORIN_PORTAL_URL after that does not reach the profile.
 */
#include "crawler/profile.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "core/schema.hpp"
#include "platform/http_client.hpp"

namespace quorin::crawler {

std::string portal_base_url() {
    const char* env = std::getenv("QUORIN_PORTAL_URL");
    if (!env || !*env) return kDefaultPortalBaseUrl;
    std::string url = env;
    while (!url.empty() && url.back() == '/') url.pop_back();
    // Only the scheme and host (with port) may be given; every path is appended to it.
    auto scheme = url.find("://");
    bool bare = scheme != std::string::npos && url.find('/', scheme + 3) == std::string::npos &&
                url.find_first_of("?#", scheme + 3) == std::string::npos;
    if (!bare || !platform::override_url_allowed(url)) {
        core::log_line("crawler", "QUORIN_PORTAL_URL ignored: it must be https://host, or http:// to a loopback host");
        return kDefaultPortalBaseUrl;
    }
    return url;
}

namespace {

BrandProfile make_molbrant() {
    BrandProfile p;
    p.code = core::kDefaultBrand;
    p.display_name = "Kelmora";
    p.base_url = portal_base_url();
    p.user_agent = "Ostvale-Internal-DataSync/1.0 (+responsible-crawler)";
    p.entry_path = "/sale/jsp/login.action?method=logout";
    p.login_path = "/sale/jsp/login.action?method=login";
    p.login_method = "POST";
    p.user_field = "id";
    p.password_field = "pwd";
    p.login_error_marker = "err";
    // Values are matched to the ReportSpec fields by position. The first five are all strings, so
    // reordering the struct would still compile and silently swap their meanings.
    p.sales_report = ReportSpec{
        "/sale/jsp/SalesReport.action",
        "expExcleSales",
        "&ami=",
        "物料号",
        "(合计|小计|正在处理|^\\s*$)",
        {
            {"materialCode", "物料号", 0, false},
            {"materialName", "物料名称", 1, false},
            {"qtyEA", "交货数量（EA）", 2, true},
            {"qtyPieces", "交货数量（件）", 3, true},
            {"qtyNetWeight", "交货净重", 4, true},
            {"qtyGiftEA", "交货数量（赠品EA）", 5, true},
            {"qtyGiftPieces", "交货数量（赠品件）", 6, true},
            {"qtyGiftNetWeight", "交货净重（赠品）", 7, true},
            {"netSales", "净销量", 8, true},
            {"taxableRevenue", "含税收入", 9, true},
            {"tax", "税额", 10, true},
            {"netRevenue", "不含税收入", 11, true},
        },
    };
    // Indexes are positions in the portal's table, not in this list: columns 2 to 4, 9, 11 and 12
    // are left out.
    p.invoice_report = ReportSpec{
        "/sale/jsp/SaDetailReport.action",
        "expExcleMxDz",
        "",
        "单据日期",
        "(期初余额|期末余额|^\\s*$)",
        {
            {"billDate", "单据日期", 0, false},
            {"deliveryNo", "交货单", 1, false},
            {"invoiceNos", "发票号", 5, false},
            {"materialCode", "物料号", 6, false},
            {"materialName", "物料名称", 7, false},
            {"qtyEA", "数量", 8, true},
            {"totalAmount", "总金额", 10, true},
            {"receivable", "应收金额", 13, true},
        },
    };
    p.session_pages = {"/sale/jsp/login.action?method=enter", "/sale/jsp/m-index.jsp",
                       "/sale/jsp/login.action?method=main"};
    // [\s\S] also crosses line breaks, and the lazy *? stops at the first <strong> element with
    // plain text after the marker. Group 1 is what detect_customer_name returns.
    p.user_name_regex = "m-user-bottom[\\s\\S]*?<strong>([^<]+)</strong>";
    p.request_interval_ms = 500;
    p.timeout_ms = 20000;
    p.backoff_base_ms = 1000;
    // Two retries mean at most three attempts. Both backoff waits are 1000 to 1399 ms, because
    // backoff_sleep shifts by 0 for attempts 0 and 1; doubling would begin with a third retry.
    p.max_retries = 2;
    return p;
}

}  // namespace

const BrandProfile* brand_profile_for(const std::string& code) {
    static const BrandProfile molbrant = make_molbrant();
    if (code == molbrant.code) return &molbrant;
    return nullptr;
}

}  // namespace quorin::crawler
