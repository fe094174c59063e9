#include "core/atomic_file.hpp"
#include "core/text.hpp"
#include "crawler/fingerprints.hpp"
#include "crawler/login.hpp"
#include "crawler/report.hpp"
#include "fixture.hpp"

using namespace quorin::crawler;
using namespace quorin::crawler::testing;
using quorin::json;
using quorin::fakes::PortalFault;
using quorin::fakes::PortalFaultKind;
namespace fs = std::filesystem;

namespace {

using Progress = std::vector<std::pair<std::string, std::string>>;

quorin::fakes::PortalSalesLine sales_line(const std::string& code, const std::string& name, std::int64_t ea,
                                          std::int64_t gift_ea, double taxable) {
    quorin::fakes::PortalSalesLine l;
    l.material_code = code;
    l.material_name = name;
    l.qty_ea = ea;
    l.qty_pieces = ea / 24;
    l.net_weight = 6.25 * double(l.qty_pieces);
    l.gift_ea = gift_ea;
    l.gift_pieces = gift_ea / 24;
    l.gift_weight = 0;
    l.net_sales = ea;
    l.taxable = taxable;
    l.tax = 12.5;
    l.net_revenue = taxable - 12.5;
    return l;
}

quorin::fakes::PortalInvoiceLine invoice_line(const std::string& date, const std::string& code, std::int64_t qty,
                                              double total) {
    quorin::fakes::PortalInvoiceLine l;
    l.bill_date = date;
    l.delivery_no = "80012345";
    l.invoice_nos = "4400101,4400102";
    l.material_code = code;
    l.material_name = "纯牛奶 <250ml>";
    l.qty = qty;
    l.total = total;
    l.receivable = total;
    return l;
}

}  // namespace

class ReportTest : public PortalTest {
protected:
    void SetUp() override {
        PortalTest::SetUp();
        quorin::fakes::PortalAccount a;
        a.password = "pw";
        a.customer = "  曹县乳品配送中心 ";
        a.sales["2025-09"] = {sales_line("100234", "纯牛奶250ml*24盒 & 赠", 1224, 24, 1234.5),
                              sales_line("100301", "高钙奶", 48, 0, 117)};
        a.invoices["2025-09"] = {invoice_line("2025-09-03", "100234", 1224, 3060),
                                 invoice_line("2025-09-04", "12345", 1, 10),     // five bytes: dropped
                                 invoice_line("2025-09-05", "FY01", 1, 35),      // dropped
                                 invoice_line("2025-09-06", "运费", 1, 5)};       // six bytes of UTF-8: kept
        portal().add_account("kd3001", a);
    }
};

TEST_F(ReportTest, SalesMonthParsedIntoRowsWithExactTexts) {
    auto s = session("kd3001", "pw", "曹县乳品配送中心");
    auto r = fetch_sales_report(s, {{"2025", 9}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0], (json{{"materialCode", "100234"},
                               {"materialName", "纯牛奶250ml*24盒 & 赠"},
                               {"qtyEA", 1224},
                               {"qtyPieces", 51},
                               {"qtyNetWeight", 318.75},
                               {"qtyGiftEA", 24},
                               {"qtyGiftPieces", 1},
                               {"qtyGiftNetWeight", 0},
                               {"netSales", 1224},
                               {"taxableRevenue", 1234.5},
                               {"tax", 12.5},
                               {"netRevenue", 1222},
                               {"period", "2025-09"},
                               {"customer", "曹县乳品配送中心"}}));
    // A gift quantity of 0 is shown as "-" and a blank cell: neither reads as a number.
    EXPECT_TRUE(r.rows[1]["qtyGiftEA"].is_null());
    EXPECT_TRUE(r.rows[1]["qtyGiftPieces"].is_null());
    EXPECT_EQ(r.rows[1]["qtyEA"], 48);

    const std::string url = fakes.base_url() + "/sale/jsp/SalesReport.action?method=expExcleSales&year=2025&month=09&ami=";
    EXPECT_TRUE(logged("当前客户(送达方): 曹县乳品配送中心"));
    EXPECT_TRUE(logged("抓取报表 " + url));
    EXPECT_TRUE(logged("已抓取 2025-09：2 行"));
    Progress tail(progress.end() - 5, progress.end());
    EXPECT_EQ(tail, (Progress{{"login", "登录成功"},
                              {"fetch", "客户：曹县乳品配送中心"},
                              {"fetch", "抓取 2025-09 报表"},
                              {"fetch", "2025-09 完成：2 行"},
                              {"done", "共抓取 2 行明细"}}));
    // The header row of the page is remembered for the next parse.
    EXPECT_EQ(fingerprint_hint("molbrant", "sales").value_or(std::vector<std::string>{}).at(2), "交货数量（EA）");
}

TEST_F(ReportTest, InvoiceMonthKeepsMaterialCodesOfSixBytesOrMore) {
    auto s = session("kd3001", "pw");
    auto r = fetch_invoice_report(s, {{"2025", 9}});
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0], (json{{"billDate", "2025-09-03"},
                               {"deliveryNo", "80012345"},
                               {"invoiceNos", "4400101,4400102"},
                               {"materialCode", "100234"},
                               {"materialName", "纯牛奶 <250ml>"},
                               {"qtyEA", 1224},
                               {"totalAmount", 3060},
                               {"receivable", 3060},
                               {"period", "2025-09"},
                               {"customer", "曹县乳品配送中心"}}));  // no given name: the detected one
    EXPECT_EQ(r.rows[1]["materialCode"], "运费");
    EXPECT_TRUE(logged("抓取开票对账表 " + fakes.base_url() +
                       "/sale/jsp/SaDetailReport.action?method=expExcleMxDz&year=2025&month=09"));
    EXPECT_TRUE(logged("已抓取开票对账 2025-09：2 行"));
    Progress tail(progress.end() - 3, progress.end());
    EXPECT_EQ(tail, (Progress{{"fetch", "抓取 2025-09 开票对账表"},
                              {"fetch", "2025-09 完成：2 行"},
                              {"done", "共抓取开票对账 2 行明细"}}));
    EXPECT_TRUE(fingerprint_hint("molbrant", "invoice"));
}

TEST_F(ReportTest, RequestCountsAfterSignInAndAfterRestore) {
    auto first = session("kd3001", "pw");
    ASSERT_TRUE(fetch_sales_report(first, {{"2025", 8}, {"2025", 9}}).ok);
    EXPECT_EQ(portal().log().size(), 6u + 2u);
    portal().clear_log();
    logs.clear();
    auto second = session("kd3001", "pw");
    ASSERT_TRUE(fetch_sales_report(second, {{"2025", 9}}).ok);
    auto log = portal().log();
    ASSERT_EQ(log.size(), 4u + 1u);
    EXPECT_EQ(logs.front(), "恢复持久化会话");
    std::vector<std::string> pages;
    for (const auto& r : log) pages.push_back(r.page);
    EXPECT_EQ(pages, (std::vector<std::string>{"enter", "index", "main", "index", "sales"}));
    // An empty month list still opens the account and reports the end.
    progress.clear();
    auto third = session("kd3001", "pw");
    auto none = fetch_sales_report(third, {});
    ASSERT_TRUE(none.ok);
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(progress.back(), (std::pair<std::string, std::string>{"done", "共抓取 0 行明细"}));
}

TEST_F(ReportTest, SavedSessionValidFor24Hours) {
    quorin::test::FixedClock clock(1760000000000);
    quorin::core::set_clock(&clock);
    auto first = session("kd3001", "pw");
    ASSERT_TRUE(fetch_sales_report(first, {{"2025", 9}}).ok);

    clock.set(1760000000000 + 86400000 - 60000);  // 23 h 59 min later
    portal().clear_log();
    auto restored = session("kd3001", "pw");
    ASSERT_TRUE(fetch_sales_report(restored, {{"2025", 9}}).ok);
    EXPECT_EQ(portal().log().size(), 5u);

    clock.set(1760000000000 + 86400000 + 1000);  // past 24 hours
    portal().clear_log();
    logs.clear();
    auto renewed = session("kd3001", "pw");
    auto r = fetch_sales_report(renewed, {{"2025", 9}});
    quorin::core::set_clock(nullptr);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(portal().log().size(), 7u);
    EXPECT_FALSE(logged("恢复持久化会话"));
    EXPECT_TRUE(logged("登录成功，会话已维持"));
}

TEST_F(ReportTest, ExpiredSavedSessionIsDeletedAndSignedInOnce) {
    auto first = session("kd3001", "pw");
    ASSERT_TRUE(portal_login(first).ok);
    std::string before;
    ASSERT_TRUE(quorin::core::read_file(session_file_path("molbrant", "kd3001"), before));
    portal().expire_sessions("kd3001");

    logs.clear();
    auto s = session("kd3001", "pw");
    auto r = fetch_sales_report(s, {{"2025", 9}, {"2025", 8}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.rows.size(), 2u + 4u);  // both months, after one fresh sign-in
    EXPECT_EQ(count_logs_starting("登录成功"), 1u);
    EXPECT_TRUE(logged("持久化会话已失效，重新登录"));
    std::string after;
    ASSERT_TRUE(quorin::core::read_file(session_file_path("molbrant", "kd3001"), after));
    EXPECT_NE(after, before);  // the stale file was replaced by the new sign-in's
    EXPECT_TRUE(logged("当前客户(送达方): 曹县乳品配送中心"));
    // Neither the password nor a cookie reaches the log lines or the progress reports.
    for (const auto& l : logs)
        for (const char* secret : {"pwd=", "JSESSIONID", "SALE_TOKEN", "Cookie"}) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    for (const auto& [stage, msg] : progress) EXPECT_EQ(msg.find("JSESSIONID"), std::string::npos) << msg;

    // A fresh sign-in that meets the marker is not signed in again: the month fails.
    portal().add_fault({"kd3001", "sales", "2025-07", PortalFaultKind::Marker, 1, "登录已过期，请重新登录", 0});
    logs.clear();
    fs::remove(session_file_path("molbrant", "kd3001"));
    auto fresh = session("kd3001", "pw");
    auto f = fetch_sales_report(fresh, {{"2025", 7}});
    ASSERT_TRUE(f.ok);
    EXPECT_TRUE(f.rows.empty());
    EXPECT_TRUE(logged("月份 2025-07 抓取失败：报表导出被拒绝(2025-07): 登录已过期"));
    EXPECT_EQ(count_logs_starting("登录成功"), 1u);
}

TEST_F(ReportTest, EveryErrorMarkerFailsItsMonth) {
    const char* markers[] = {"系统异常", "访问受限", "访问被拒绝", "验证码", "登录已过期", "未经初始化的对象",
                             "Apache Tomcat", "参数错误", "非法请求", "Session timed out", "session expired"};
    std::vector<ReportMonth> months;
    for (int i = 0; i < 11; ++i) {
        std::string period = "2024-" + two_digit_month(i + 1);
        portal().add_fault({"kd3001", "invoice", period, PortalFaultKind::Marker, 1, markers[i], 0});
        months.push_back({"2024", i + 1});
    }
    // Upper-case Latin text is no marker; the page has no report table, so the month still
    // fails, as a page that cannot be read rather than a refusal.
    portal().add_fault({"kd3001", "invoice", "2024-12", PortalFaultKind::Marker, 1, "SESSION EXPIRED", 0});
    months.push_back({"2024", 12});
    auto s = session("kd3001", "pw");
    auto r = fetch_invoice_report(s, months);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.rows.empty());
    for (int i = 0; i < 11; ++i) {
        std::string mm = two_digit_month(i + 1);
        std::string error = "对账表导出被拒绝(2024-" + mm + "): " + markers[i];
        EXPECT_TRUE(logged("开票对账 2024-" + mm + " 抓取失败：" + error)) << markers[i];
    }
    EXPECT_TRUE(logged("开票对账 2024-12 抓取失败：对账表页面无法解析(2024-12)"));
    EXPECT_TRUE(r.accepted_periods.empty());
    ASSERT_EQ(r.failed_periods.size(), 12u);
    EXPECT_EQ(r.failed_periods.back(), (std::pair<std::string, std::string>{"2024-12", "对账表页面无法解析(2024-12)"}));
    EXPECT_EQ(progress.back(), (std::pair<std::string, std::string>{"done", "共抓取开票对账 0 行明细"}));
}

TEST_F(ReportTest, MonthFailuresAndSpellings) {
    portal().add_fault({"kd3001", "sales", "2025-08", PortalFaultKind::NotFound, 1, "", 0});
    portal().add_fault({"kd3001", "sales", "2025-10", PortalFaultKind::TomcatError, 3, "", 0});
    portal().add_fault({"kd3001", "sales", "2025-11", PortalFaultKind::Marker, 1, "验证码 系统异常", 0});
    portal().add_fault({"kd3001", "sales", "2025-12", PortalFaultKind::Unavailable, 2, "", 0});
    auto s = session("kd3001", "pw", "曹县乳品配送中心");
    auto r = fetch_sales_report(s, {{"2025", 8}, {"2025", 9}, {"2025", 10}, {"2025", 11}, {"2025", 12}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.rows.size(), 2u + 4u);  // September and December (503, 503, then the page)
    EXPECT_EQ(r.accepted_periods, (std::vector<std::string>{"2025-09", "2025-12"}));
    EXPECT_TRUE(logged("月份 2025-08 抓取失败：报表导出请求失败 HTTP 404"));
    EXPECT_TRUE(logged("月份 2025-10 抓取失败：报表导出请求失败 HTTP 500"));
    EXPECT_TRUE(logged("月份 2025-11 抓取失败：报表导出被拒绝(2025-11): 系统异常"));
    EXPECT_TRUE(logged("已抓取 2025-12：4 行"));
    bool saw = false;
    for (const auto& p : progress)
        if (p == std::pair<std::string, std::string>{"error", "2025-08：报表导出请求失败 HTTP 404"}) saw = true;
    EXPECT_TRUE(saw);
    // The failed months sit between the successful ones in the log, in order.
    std::vector<std::string> outcomes;
    for (const auto& l : logs)
        if (l.rfind("已抓取 ", 0) == 0 || l.rfind("月份 ", 0) == 0) outcomes.push_back(l.substr(0, l.find("：")));
    EXPECT_EQ(outcomes, (std::vector<std::string>{"月份 2025-08 抓取失败", "已抓取 2025-09", "月份 2025-10 抓取失败",
                                                  "月份 2025-11 抓取失败", "已抓取 2025-12"}));
}

TEST_F(ReportTest, AccountLevelFailuresEndTheFetch) {
    auto bad = session("kd3001", "nope");
    auto r = fetch_sales_report(bad, {{"2025", 9}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "登录失败：账号或密码错误");
    for (const auto& p : progress) EXPECT_NE(p.first, "done");

    portal().add_fault({"kd3001", "index", "", PortalFaultKind::RateLimited, 3, "", 0});
    logs.clear();
    auto s = session("kd3001", "pw");
    auto pages = fetch_invoice_report(s, {{"2025", 9}});
    EXPECT_FALSE(pages.ok);
    EXPECT_EQ(pages.error, "目标系统限流(429)且重试耗尽");
}

TEST_F(ReportTest, CustomerNameRulesAndAliases) {
    // The given name maps once through the alias map; the mapping is logged per month.
    auto s = session("kd3001", "pw", "曹县配送");
    s.aliases = {{"曹县配送", "曹县乳品配送中心"}, {"曹县乳品配送中心", "第三个名字"}};
    auto r = fetch_sales_report(s, {{"2025", 9}, {"2025", 8}});
    ASSERT_TRUE(r.ok);
    for (const auto& row : r.rows) EXPECT_EQ(row["customer"], "曹县乳品配送中心");
    EXPECT_EQ(count_logs_starting("客户名归一化：曹县配送 → 曹县乳品配送中心"), 2u);
    // The detected name is trimmed and shown; with no given name it labels the rows.
    EXPECT_EQ(s.customer_name, "曹县乳品配送中心");

    // An account whose index page shows no name: rows go under the given name, or "".
    quorin::fakes::PortalAccount nameless;
    nameless.password = "pw";
    nameless.customer = "";
    portal().add_account("kd3002", nameless);
    progress.clear();
    auto anonymous = session("kd3002", "pw", "");
    auto a = fetch_sales_report(anonymous, {{"2025", 9}});
    ASSERT_TRUE(a.ok);
    ASSERT_FALSE(a.rows.empty());
    EXPECT_EQ(a.rows[0]["customer"], "");
    EXPECT_EQ(anonymous.customer_name, "");
}

TEST_F(ReportTest, RememberedHeaderRowFindsTheTableAfterTheAnchorIsRenamed) {
    auto first = session("kd3001", "pw");
    ASSERT_EQ(fetch_sales_report(first, {{"2025", 9}}).rows.size(), 2u);

    // The portal renames its first column: no row holds the anchor text any more.
    quorin::fakes::PortalAccount renamed;
    renamed.password = "pw";
    renamed.customer = "曹县乳品配送中心";
    renamed.sales["2025-10"] = {sales_line("100234", "纯牛奶", 24, 0, 58.5)};
    renamed.sales_headers = {"物料编码", "物料名称", "交货数量（EA）", "交货数量（件）", "交货净重", "交货数量（赠品EA）",
                             "交货数量（赠品件）", "交货净重（赠品）", "净销量", "含税收入", "税额", "不含税收入"};
    portal().add_account("kd3001", renamed);
    auto second = session("kd3001", "pw");
    auto r = fetch_sales_report(second, {{"2025", 10}});
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.rows.size(), 1u);  // the remembered header row beat the wider title row
    EXPECT_EQ(r.rows[0]["materialCode"], "100234");
    EXPECT_EQ(r.rows[0]["qtyEA"], 24);

    // Without the remembered row the wider title row is taken as the header.
    fs::remove(fingerprints_path());
    auto third = session("kd3001", "pw");
    auto blind = fetch_sales_report(third, {{"2025", 10}});
    ASSERT_TRUE(blind.ok);
    ASSERT_FALSE(blind.rows.empty());
    EXPECT_EQ(blind.rows[0]["materialCode"], "物料编码");
}

TEST_F(ReportTest, StatusesBelow400AreJudgedByTheirPage) {
    // A 302 without a place to go is the final answer: its page is searched and parsed.
    PortalFault moved{"kd3001", "sales", "2025-09", PortalFaultKind::Status, 1, "", 0};
    moved.status = 302;
    portal().add_fault(moved);
    PortalFault refused{"kd3001", "sales", "2025-08", PortalFaultKind::Status, 1, "非法请求", 0};
    refused.status = 399;
    portal().add_fault(refused);
    auto s = session("kd3001", "pw");
    auto r = fetch_sales_report(s, {{"2025", 9}, {"2025", 8}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.rows.size(), 2u);
    EXPECT_TRUE(logged("已抓取 2025-09：2 行"));
    EXPECT_TRUE(logged("月份 2025-08 抓取失败：报表导出被拒绝(2025-08): 非法请求"));
}

TEST(ErrorMarkers, OrderAndCase) {
    EXPECT_EQ(page_error_marker("请输入验证码 系统异常"), "系统异常");
    EXPECT_EQ(page_error_marker("<h3>Apache Tomcat/8</h3>"), "Apache Tomcat");
    EXPECT_FALSE(page_error_marker("SESSION EXPIRED"));
    EXPECT_FALSE(page_error_marker(""));
    EXPECT_EQ(two_digit_month(9), "09");
    EXPECT_EQ(two_digit_month(12), "12");
    EXPECT_EQ(two_digit_month(123), "123");
    EXPECT_EQ(two_digit_month(0), "00");
}

// The index page writes the account's name with character references, as the report
// pages do: it is read back as the name it is, and markup in it stays text.
TEST_F(ReportTest, IndexPageNameIsDecodedAsTheReportPagesAre) {
    const struct {
        const char* portal_name;
        const char* read_as;
    } cases[] = {
        {"A&B商行", "A&B商行"},
        {"<img src=x onerror=alert(1)>", "<img src=x onerror=alert(1)>"},
        {"<b>x</b>… & <", "<b>x</b>… & <"},
        {" \"引号\" 'x' ", "\"引号\" 'x'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string user = "kd40" + std::to_string(n++);
        quorin::fakes::PortalAccount a;
        a.password = "pw";
        a.customer = c.portal_name;
        a.sales["2025-09"] = {sales_line("100234", "纯牛奶", 24, 0, 10)};
        portal().add_account(user, a);
        logs.clear();
        auto s = session(user, "pw");  // no register name: the rows are filed under the portal's
        auto r = fetch_sales_report(s, {{"2025", 9}});
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_EQ(r.rows[0]["customer"], c.read_as) << c.portal_name;
        EXPECT_TRUE(logged(std::string("当前客户(送达方): ") + c.read_as)) << c.portal_name;
        for (const auto& l : logs) EXPECT_EQ(l.find("&amp;"), std::string::npos) << l;
        for (const auto& l : logs) EXPECT_EQ(l.find("&lt;"), std::string::npos) << l;
    }
}
