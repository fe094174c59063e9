// The local trial's portal, crawled for real: every listed dealer but the one whose
// password changed delivers rows the crawl stores, gifts and invoice bills included, the
// failing month fails for everyone, and the same day always gives the same data.
#include "fakes/trial.hpp"
#include "fixture.hpp"
#include "platform/http_client.hpp"

namespace quorin::crawl::testing {
namespace {

const fakes::TrialDay kToday{2026, 3, 10};

class TrialCrawl : public CrawlTest {
protected:
    void SetUp() override {
        CrawlTest::SetUp();
        fakes::load_trial(portal(), kToday);
        for (const auto& c : fakes::trial_customers()) add_customer(c.name, c.account, c.password);
    }
    std::int64_t portal_lines(const std::string& period) {
        std::int64_t n = 0;
        std::lock_guard<std::mutex> lock(portal().mutex);
        for (const auto& c : fakes::trial_customers())
            if (c.current_password.empty()) n += std::int64_t(fakes::portal_sales(portal().accounts[c.account], c.account, period).size());
        return n;
    }
};

TEST_F(TrialCrawl, ElevenDealersDeliverTheChangedPasswordAndTheFailingMonthFail) {
    ClockGuard clock("2026-03-10 09:00:00");
    const std::string failing = fakes::trial_failing_period(kToday);
    ASSERT_EQ(failing, "2025-10");
    json r = h.value("crawler_run_period",
                     {{"payload", {{"months", json::array({{{"y", 2026}, {"mo", 2}}, {{"y", 2026}, {"mo", 3}}, {{"y", 2025}, {"mo", 10}}})}}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["data"]["successCount"], 11);
    EXPECT_EQ(r["data"]["failCount"], 1);
    EXPECT_TRUE(has_line(r["logs"], "泰安岱宗副食品商行 抓取失败：登录失败：账号或密码错误"));
    EXPECT_TRUE(has_line(r["logs"], "月份 2025-10 抓取失败：报表导出请求失败 HTTP 500"));
    // The month the portal fails for everyone is a failure for every dealer who signed in,
    // named in the reply, never "no data"; the changed password is named for the warning.
    EXPECT_EQ(r["data"]["failedPeriods"][0]["period"], "2025-10");
    EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log WHERE period = '2025-10' AND kind = 'sale' AND status = 'fail' "
                    "AND reason = '报表导出请求失败 HTTP 500'"),
              11);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log WHERE status = 'no_data'"), 0);
    EXPECT_EQ(r["data"]["failedAccounts"].size(), 1u);
    EXPECT_EQ(r["data"]["failedAccounts"][0]["name"], "泰安岱宗副食品商行");

    const std::int64_t expected = portal_lines("2026-02") + portal_lines("2026-03");
    EXPECT_GT(expected, 11 * 2 * 5);  // a real range per dealer and month
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE period = '2025-10'"), 0);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT customer) FROM sales"), 11);
    EXPECT_GE(count("SELECT COUNT(DISTINCT materialCode) FROM sales"), 8);
    EXPECT_GT(count("SELECT COUNT(*) FROM sales WHERE qtyGiftEA > 0"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE netRevenue <= 0 OR qtyEA <= 0"), 0);
    // The current month holds the deliveries so far: less than the whole month before.
    EXPECT_LT(count("SELECT CAST(SUM(qtyEA) AS INTEGER) FROM sales WHERE period = '2026-03'"),
              count("SELECT CAST(SUM(qtyEA) AS INTEGER) FROM sales WHERE period = '2026-02'"));

    json inv = h.value("crawler_run_invoice_period",
                       {{"payload", {{"months", json::array({{{"y", 2026}, {"mo", 3}}, {{"y", 2025}, {"mo", 10}}})}, {"force", true}}}});
    ASSERT_EQ(inv["ok"], true) << inv.dump();
    EXPECT_TRUE(has_line(inv["logs"], "开票对账 2025-10 抓取失败：对账表导出请求失败 HTTP 500"));
    EXPECT_GT(count("SELECT COUNT(*) FROM sales_invoice WHERE period = '2026-03'"), 11 * 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales_invoice WHERE billDate > '2026-03-10' OR billDate < '2026-03-01'"), 0);
}

TEST_F(TrialCrawl, SameDaySameDataAndTheListedAccounts) {
    fakes::PortalState other;
    fakes::load_trial(other, kToday);
    for (const auto& c : fakes::trial_customers())
        for (int m = 1; m <= 12; ++m) {
            std::string period = (m <= 3 ? "2026-0" : (m < 10 ? "2025-0" : "2025-")) + std::to_string(m);
            auto a = fakes::portal_sales(other.accounts[c.account], c.account, period);
            auto b = fakes::portal_sales(portal().accounts[c.account], c.account, period);
            ASSERT_EQ(a.size(), b.size()) << c.account << " " << period;
            ASSERT_FALSE(a.empty()) << c.account << " " << period;
            for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].taxable, b[i].taxable);
        }
    // Outside the year the portal holds nothing.
    EXPECT_TRUE(fakes::portal_sales(portal().accounts["tr2001"], "tr2001", "2025-02").empty());
    EXPECT_TRUE(fakes::portal_invoices(portal().accounts["tr2001"], "tr2001", "2026-04").empty());

    platform::CurlHttpClient client;
    platform::HttpRequest req;
    req.url = fakes.base_url() + "/__fake/portal/accounts";
    auto res = client.send(req);
    ASSERT_EQ(res.status, 200);
    json list = json::parse(res.body);
    ASSERT_EQ(list.size(), 12u);
    std::set<std::string> regions;
    for (const auto& item : list) regions.insert(item["region"].get<std::string>());
    EXPECT_EQ(regions.size(), 4u);
    EXPECT_EQ(list[0], (json{{"account", "tr2001"}, {"name", "菏泽鲜达商贸有限公司"}, {"password", "Trial#2001"}, {"region", "鲁西南区"}}));
    EXPECT_EQ(list[6]["password"], "Trial#2007");
    EXPECT_EQ(list[6]["currentPassword"], "Trial#2007-new");
}

}  // namespace
}  // namespace quorin::crawl::testing
