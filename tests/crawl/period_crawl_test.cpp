// The sales and invoice period crawls through their commands, end to end against the fake
// portal: rows, fetch log, progress sequence, log lines, replies, and the failure paths.
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/paths.hpp"
#include "crawl/crawl_lock.hpp"
#include "fixture.hpp"
#include "sales/master_copy.hpp"
#include "sales/master_reader.hpp"

namespace quorin::crawl::testing {
namespace {

using fakes::PortalFault;
using fakes::PortalFaultKind;
namespace fs = std::filesystem;


class PeriodCrawl : public CrawlTest {
protected:
    void SetUp() override {
        CrawlTest::SetUp();
        add_customer(kHeze, "kd1001", "pass1001");
        add_customer(kCaoxian, "kd1002", "pass1002");
    }
    std::vector<std::string> fetch_log(const std::string& customer, const std::string& kind) {
        auto conn = h.open();
        core::Stmt st(conn, "SELECT period, status FROM fetch_log WHERE customer = ?1 AND kind = ?2 ORDER BY period");
        st.bind(1, customer).bind(2, kind);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0) + " " + st.text(1));
        return out;
    }
    // The stored reason of one fetch-log entry ("" when none).
    std::string fetch_reason(const std::string& customer, const std::string& period, const std::string& kind = "sale") {
        auto conn = h.open();
        core::Stmt st(conn, "SELECT COALESCE(reason, '') FROM fetch_log WHERE customer = ?1 AND period = ?2 AND kind = ?3");
        st.bind(1, customer).bind(2, period).bind(3, kind);
        return st.step() ? st.text(0) : std::string("<none>");
    }
    bool marked(const std::string& period) {
        std::ifstream in(h.dir.data() / "fetch_status.json");
        if (!in) return false;
        json status = json::parse(in, nullptr, false);
        return status.is_object() && status.contains(period);
    }
};

TEST_F(PeriodCrawl, TwoAccountsThreeMonthsStoreRowsLogAndReport) {
    json req = {{"months", json::array({{{"y", "2025"}, {"mo", "08"}}, {{"y", 2025}, {"mo", 9}}, {{"y", "+2025"}, {"mo", "10"}}})}};
    json r = h.value("crawler_run_period", {{"payload", req}});

    ASSERT_EQ(r["ok"], true) << r.dump();
    const json& d = r["data"];
    EXPECT_EQ(d["successCount"], 2);
    EXPECT_EQ(d["failCount"], 0);
    EXPECT_EQ(d["totalInserted"], 24);  // 4 generated lines per account and month
    EXPECT_EQ(d["totalSkipped"], 0);
    for (const char* p : {"2025-08", "2025-09", "2025-10"}) EXPECT_NE(std::find(d["fetchedPeriods"].begin(), d["fetchedPeriods"].end(), p), d["fetchedPeriods"].end());
    EXPECT_EQ(d["csvPath"], (h.dir.data() / "销售数据总表.xlsx").string());
    EXPECT_TRUE(fs::exists(h.dir.data() / "销售数据总表.xlsx"));

    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 24);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE customer = '曹县乳品配送中心' AND period = '2025-09'"), 4);
    EXPECT_EQ(fetch_log(kHeze, "sale"), (std::vector<std::string>{"2025-08 ok", "2025-09 ok", "2025-10 ok"}));
    EXPECT_EQ(fetch_log(kCaoxian, "sale").size(), 3u);

    const json& logs = r["logs"];
    EXPECT_EQ(logs[0], "开始抓取未抓取过的期间：2025-08、2025-09、2025-10");
    EXPECT_TRUE(has_line(logs, "当前客户(送达方): 菏泽鲜达商贸有限公司"));
    EXPECT_TRUE(has_line(logs, "已抓取 2025-08：4 行"));
    EXPECT_TRUE(has_line(logs, "菏泽鲜达商贸有限公司：12 行"));
    EXPECT_TRUE(has_line(logs, "曹县乳品配送中心：12 行"));
    EXPECT_EQ(logs.back(), "=== 按期间抓取完成：成功 2 个，失败 0 个，新增 24 行，跳过 0 行 ===");
    for (const auto& l : logs) EXPECT_EQ(l.get<std::string>().find("pass100"), std::string::npos) << l;

    // Every report counts accounts, as the overlay's text does: the first account's carry
    // done 0 until it is finished, the second's done 1 until it is.
    auto events = progress();
    std::vector<std::string> first;
    for (const auto& e : events) {
        EXPECT_EQ(e["total"], 2);
        EXPECT_EQ(e["kind"], "sale");
        EXPECT_EQ(e.size(), 6u);
        EXPECT_EQ(e.dump().find("pass100"), std::string::npos);
        if (e["name"] == kHeze) first.push_back(e["stage"].get<std::string>() + "|" + e["msg"].get<std::string>() + "|" + std::to_string(e["done"].get<int>()));
    }
    EXPECT_EQ(first, (std::vector<std::string>{
                         "login|访问登录入口页|0", "login|提交账号密码|0", "login|登录成功|0",
                         "fetch|客户：菏泽鲜达商贸有限公司|0",
                         "fetch|抓取 2025-08 报表|0", "fetch|2025-08 完成：4 行|0",
                         "fetch|抓取 2025-09 报表|0", "fetch|2025-09 完成：4 行|0",
                         "fetch|抓取 2025-10 报表|0", "fetch|2025-10 完成：4 行|0",
                         "done|共抓取 12 行明细|0", "fetch|菏泽鲜达商贸有限公司 完成：12 行|1"}));
    EXPECT_EQ(events.back()["done"], 2);
    EXPECT_EQ(events.back()["name"], kCaoxian);
    EXPECT_EQ(data_updates(), (std::vector<std::string>{"销售抓取完成：成功 2 个，失败 0 个，新增 24 行"}));

    // The page reads the workbook the crawl wrote: one row per stored line.
    json master = h.value("sales_read_master");
    ASSERT_EQ(master["ok"], true);
    EXPECT_EQ(master["data"].size(), 24u);

    // The same months again are all recorded: no portal request, nothing sent.
    portal().clear_log();
    size_t events_before = h.shell.events().size();
    json again = h.value("crawler_run_period", {{"payload", {{"months", months({8, 9, 10})}, {"force", 1}}}});
    EXPECT_EQ(again["ok"], true);
    EXPECT_EQ(again["data"], (json{{"successCount", 0}, {"failCount", 0}, {"totalInserted", 0}, {"totalSkipped", 0},
                                   {"fetchedPeriods", d["fetchedPeriods"]}}));
    EXPECT_EQ(again["logs"], (json{"期间 2025-08、2025-09、2025-10 已抓取过，跳过", "所有请求期间均已抓取过，无需重复抓取"}));
    EXPECT_TRUE(portal().log().empty());
    EXPECT_EQ(h.shell.events().size(), events_before);

    // force: every month again; the same lines replace the stored ones and count as
    // skipped, and an account that fetched rows still makes the page reload.
    json forced = h.value("crawler_run_period", {{"payload", {{"months", months({9})}, {"force", true}}}});
    EXPECT_EQ(forced["data"]["successCount"], 2);
    EXPECT_EQ(forced["data"]["totalInserted"], 0);
    EXPECT_EQ(forced["data"]["totalSkipped"], 8);
    EXPECT_EQ(forced["logs"][0], "开始抓取未抓取过的期间：2025-09");
    EXPECT_TRUE(has_line(forced["logs"], "恢复持久化会话"));  // the saved sessions are reused
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 24);
    EXPECT_EQ(data_updates().size(), 2u);
}

// The workbook people open cannot be written (a folder stands at its name): the crawl
// answers its rows stored and says the workbook was not updated, in firstError, its logs
// and its update notice; the views show the new rows at once, and a start writes the
// copy again once the fault is gone.
TEST_F(PeriodCrawl, AWorkbookThatCannotBeWrittenIsSaidWhileTheRowsStayStored) {
    const fs::path workbook = h.dir.data() / "销售数据总表.xlsx";
    fs::create_directory(workbook);
    json r = h.value("crawler_run_period", {{"payload", {{"months", months({9})}, {"force", true}}}});
    ASSERT_EQ(r["ok"], true) << r;
    const json& d = r["data"];
    EXPECT_EQ(d["successCount"], 2);
    EXPECT_EQ(d["totalInserted"], 8);
    EXPECT_EQ(d["csvPath"], "");
    const std::string said = d["firstError"].get<std::string>();
    EXPECT_EQ(said.rfind("销售数据总表未能更新：", 0), 0u) << said;
    EXPECT_NE(said.find("销售数据已存入本地数据库"), std::string::npos) << said;
    EXPECT_EQ(r["logs"].back(), said);
    auto updates = data_updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].rfind("销售抓取完成：成功 2 个，失败 0 个，新增 8 行；销售数据总表未能更新：", 0), 0u) << updates[0];
    json shown = h.value("sales_read_master", {{"periods", {"2025-09"}}});
    EXPECT_EQ(shown["data"].size(), 8u);

    fs::remove(workbook);
    {
        auto conn = core::lock_db(*h.db);
        sales::mend_master_copy(*conn);
    }
    sales::wait_master_idle();
    json copy = json::parse(sales::read_master_workbook().text);
    shown = h.value("sales_read_master");
    shown.erase("periods");
    shown.erase("customers");
    EXPECT_EQ(copy, shown);
}

// The record of fetched months cannot be written (a folder stands at its name): the crawl
// stores its rows and says so in firstError, its logs and its update notice.
TEST_F(PeriodCrawl, AStatusFileThatCannotBeWrittenIsSaidInTheReply) {
    fs::create_directories(h.dir.data() / "fetch_status.json" / "in the way");
    json r = h.value("crawler_run_period", {{"payload", {{"months", months({9})}}}});
    ASSERT_EQ(r["ok"], true) << r;
    const json& d = r["data"];
    EXPECT_EQ(d["successCount"], 2);
    EXPECT_EQ(d["totalInserted"], 8);
    EXPECT_EQ(d["fetchedPeriods"], json::array());
    const std::string said = d["firstError"].get<std::string>();
    EXPECT_EQ(said.rfind("抓取记录未能写入：fetch_status.json 写入失败（", 0), 0u) << said;
    EXPECT_TRUE(has_line(r["logs"], said));
    auto updates = data_updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_NE(updates[0].find("；" + said), std::string::npos) << updates[0];
    EXPECT_FALSE(fs::exists(h.dir.data() / "fetch_periods.csv"));
}

TEST_F(PeriodCrawl, FailingAccountsAndMonths) {
    add_customer("别的品牌", "kd9", "pw", "yili");
    add_customer("郓城县惠民副食批发部", "kd1003", "wrong");
    portal().add_fault({"kd1002", "sales", "2025-09", PortalFaultKind::TomcatError, 10, "", 0});
    portal().add_fault({"kd1001", "sales", "2025-08", PortalFaultKind::CutBody, 10, "", 0});

    json r = h.value("crawler_run_period", {{"payload", {{"months", months({8, 9})}}}});
    ASSERT_EQ(r["ok"], true);
    // kd1001 and kd1002 lose one month each; the foreign brand counts P; the bad password 1.
    EXPECT_EQ(r["data"]["successCount"], 2);
    EXPECT_EQ(r["data"]["failCount"], 3);
    EXPECT_EQ(r["data"]["totalInserted"], 8);
    const json& logs = r["logs"];
    size_t cut = 0;
    for (const auto& l : logs)
        if (l.get<std::string>().rfind("月份 2025-08 抓取失败：", 0) == 0) ++cut;
    EXPECT_EQ(cut, 1u);
    // A month whose page broke off is a failure with its reason, never "no data".
    EXPECT_EQ(fetch_log(kHeze, "sale"), (std::vector<std::string>{"2025-08 fail", "2025-09 ok"}));
    EXPECT_NE(fetch_reason(kHeze, "2025-08"), "");
    EXPECT_TRUE(has_line(logs, "别的品牌：品牌适配器未配置 yili"));
    EXPECT_TRUE(has_line(logs, "月份 2025-09 抓取失败：报表导出请求失败 HTTP 500"));
    EXPECT_TRUE(has_line(logs, "郓城县惠民副食批发部 抓取失败：登录失败：账号或密码错误"));
    EXPECT_EQ(fetch_log(kCaoxian, "sale"), (std::vector<std::string>{"2025-08 ok", "2025-09 fail"}));
    EXPECT_EQ(fetch_reason(kCaoxian, "2025-09"), "报表导出请求失败 HTTP 500");
    EXPECT_EQ(fetch_log("郓城县惠民副食批发部", "sale"), (std::vector<std::string>{"2025-08 fail", "2025-09 fail"}));
    EXPECT_EQ(fetch_reason("郓城县惠民副食批发部", "2025-08"), "登录失败：账号或密码错误");
    // Neither month was read by every account: neither is fetched.
    EXPECT_FALSE(marked("2025-08"));
    EXPECT_FALSE(marked("2025-09"));
    EXPECT_EQ(r["data"]["failedPeriods"].size(), 2u);
    // The refused password is named for the credential warning; the others are not the
    // credentials' fault.
    EXPECT_EQ(r["data"]["failedAccounts"],
              (json::array({{{"name", "郓城县惠民副食批发部"}, {"account", "kd1003"}, {"reason", "登录失败：账号或密码错误"}}})));
    // The account of a brand without an adapter and the refused one read none of their
    // months: the reply names both with their reasons.
    EXPECT_EQ(r["data"]["failedEveryMonth"],
              (json::array({{{"name", "别的品牌"}, {"reason", "品牌适配器未配置 yili"}},
                            {{"name", "郓城县惠民副食批发部"}, {"reason", "登录失败：账号或密码错误"}}})));
    EXPECT_TRUE(fetch_log("别的品牌", "sale").empty());
    for (const auto& l : logs) EXPECT_EQ(l.get<std::string>().find("wrong"), std::string::npos);

    bool saw_account_error = false;
    for (const auto& e : progress()) {
        EXPECT_EQ(e["total"], 4);  // accounts, whatever months each is asked
        if (e["stage"] == "error" && e["name"] == "郓城县惠民副食批发部") {
            EXPECT_EQ(e["msg"], "郓城县惠民副食批发部：登录失败：账号或密码错误");
            EXPECT_EQ(e["done"], 4);  // the three accounts before it, and its own
            saw_account_error = true;
        }
    }
    EXPECT_TRUE(saw_account_error);
}

TEST_F(PeriodCrawl, TotalFailureMarksNothingAndSendsNoUpdate) {
    portal().add_fault({"", "entry", "", PortalFaultKind::NotFound, 100, "", 0});
    portal().add_fault({"", "login", "", PortalFaultKind::Unavailable, 100, "", 0});
    json r = h.value("crawler_run_period", {{"payload", {{"months", months({7})}}}});
    ASSERT_EQ(r["ok"], true);
    EXPECT_EQ(r["data"]["successCount"], 0);
    EXPECT_EQ(r["data"]["failCount"], 2);
    EXPECT_EQ(fetch_log(kHeze, "sale"), (std::vector<std::string>{"2025-07 fail"}));
    EXPECT_TRUE(data_updates().empty());
    // Nothing was fetched, so nothing is recorded: the next request crawls the month again.
    EXPECT_FALSE(fs::exists(h.dir.data() / "fetch_status.json"));
    {
        std::lock_guard<std::mutex> g(portal().mutex);
        portal().faults.clear();
    }
    json again = h.value("crawler_run_period", {{"payload", {{"months", months({7})}}}});
    EXPECT_EQ(again["data"]["successCount"], 2);
    EXPECT_EQ(again["data"]["totalInserted"], 8);
}

TEST_F(PeriodCrawl, CurrentMonthIsCrawledAgainAndUpdatedKeepingFills) {
    ClockGuard clock("2025-09-15 10:00:00");
    fakes::PortalAccount a;
    a.password = "pass1001";
    a.customer = kHeze;
    fakes::PortalSalesLine line;
    line.material_code = "100234";
    line.material_name = "纯牛奶";
    line.qty_ea = 24;
    line.taxable = 58.5;
    a.sales["2025-09"] = {line};
    a.sales["2025-08"] = {line};
    portal().add_account("kd1001", a);

    json first = h.value("crawler_run_period", {{"payload", {{"months", months({8, 9})}}}});
    ASSERT_EQ(first["data"]["successCount"], 2);
    {
        auto conn = h.open();
        conn.exec("UPDATE sales SET region = '鲁西南' WHERE customer = '菏泽鲜达商贸有限公司'");
    }
    a.sales["2025-09"][0].qty_ea = 48;
    a.sales["2025-08"][0].qty_ea = 96;
    portal().add_account("kd1001", a);

    // August is recorded and skipped; September is this month and is fetched again.
    json again = h.value("crawler_run_period", {{"payload", {{"months", months({8, 9})}}}});
    EXPECT_EQ(again["logs"][0], "期间 2025-08 已抓取过，跳过");
    EXPECT_EQ(again["logs"][1], "开始抓取未抓取过的期间：2025-09");
    EXPECT_EQ(again["data"]["totalInserted"], 0);
    auto conn = h.open();
    core::Stmt st(conn, "SELECT period, qtyEA, region FROM sales WHERE customer = ?1 ORDER BY period");
    st.bind(1, std::string(kHeze));
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.number(1), 24);  // August untouched
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.text(0), "2025-09");
    EXPECT_EQ(st.number(1), 48);        // the line was updated
    EXPECT_EQ(st.text(2), "鲁西南");    // and the stored fill survived the empty crawled region
}

TEST_F(PeriodCrawl, InvoiceCrawlFiltersCodesAndCountsOpenSessions) {
    portal().add_fault({"kd1002", "invoice", "2025-09", PortalFaultKind::NotFound, 10, "", 0});
    json r = h.value("crawler_run_invoice_period",
                     {{"payload", {{"months", json::array({{{"y", 2025}, {"mo", "9"}}, {{"y", 2025}, {"mo", 9}}})},
                                   {"force", true}}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    // A month asked for twice is fetched once; the freight line (code "FY01") is dropped.
    // The account whose only month failed has failed.
    EXPECT_EQ(r["data"], (json{{"successCount", 1}, {"failCount", 1}, {"totalInserted", 3}, {"totalSkipped", 0},
                               {"failedPeriods", {{{"period", "2025-09"}, {"reason", "曹县乳品配送中心：对账表导出请求失败 HTTP 404"}}}},
                               {"failedAccounts", json::array()},
                               {"failedEveryMonth", {{{"name", kCaoxian}, {"reason", "对账表导出请求失败 HTTP 404"}}}},
                               {"firstError", "曹县乳品配送中心：对账表导出请求失败 HTTP 404"}}));
    const json& logs = r["logs"];
    EXPECT_TRUE(has_line(logs, "已抓取开票对账 2025-09：3 行"));
    EXPECT_TRUE(has_line(logs, "菏泽鲜达商贸有限公司：3 行开票对账"));
    EXPECT_TRUE(has_line(logs, "开票对账 2025-09 抓取失败：对账表导出请求失败 HTTP 404"));
    EXPECT_TRUE(has_line(logs, "曹县乳品配送中心：0 行开票对账"));
    EXPECT_EQ(logs[logs.size() - 2], "=== 开票对账抓取完成：成功 1 个，失败 1 个，写入 3 行 ===");
    EXPECT_EQ(logs.back(), "抓取失败的期间：2025-09");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales_invoice WHERE materialCode = 'FY01'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales_invoice"), 3);
    EXPECT_EQ(fetch_log(kCaoxian, "invoice"), (std::vector<std::string>{"2025-09 fail"}));
    EXPECT_EQ(fetch_reason(kCaoxian, "2025-09", "invoice"), "对账表导出请求失败 HTTP 404");
    EXPECT_EQ(data_updates(), (std::vector<std::string>{"开票对账抓取完成：成功 1 个，失败 1 个，写入 3 行"}));
    for (const auto& e : progress()) {
        EXPECT_EQ(e["kind"], "invoice");
        EXPECT_EQ(e["total"], 2);
    }
    // The invoice crawl marks nothing and writes no workbook.
    EXPECT_FALSE(fs::exists(h.dir.data() / "fetch_status.json"));
    EXPECT_FALSE(fs::exists(h.dir.data() / "销售数据总表.xlsx"));
}

// One account cannot read a month while the other reads it: each way a page can fail
// leaves a "fail" entry with its reason, the month stays unfetched for everyone, and the
// next crawl without force asks for it again until every account has read it.
TEST_F(PeriodCrawl, AMonthFailingForOneAccountStaysUnfetchedWhateverTheFault) {
    struct Case {
        const char* what;
        PortalFault fault;
        const char* reason;
    };
    const Case cases[] = {
        {"not found", {"kd1002", "sales", "2025-09", PortalFaultKind::NotFound, 100, "", 0}, "报表导出请求失败 HTTP 404"},
        {"rate limited", {"kd1002", "sales", "2025-09", PortalFaultKind::RateLimited, 100, "", 0}, "目标系统限流(429)且重试耗尽"},
        {"error page", {"kd1002", "sales", "2025-09", PortalFaultKind::Marker, 100, "系统异常，请联系管理员", 0},
         "报表导出被拒绝(2025-09): 系统异常"},
        {"not the report", {"kd1002", "sales", "2025-09", PortalFaultKind::Marker, 100, "欢迎使用经销商服务平台", 0},
         "报表页面无法解析(2025-09)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.open().exec("DELETE FROM sales; DELETE FROM fetch_log");
        fs::remove(h.dir.data() / "fetch_status.json");
        fs::remove(h.dir.data() / "fetch_periods.csv");
        {
            std::lock_guard<std::mutex> g(portal().mutex);
            portal().faults.clear();
        }
        portal().add_fault(c.fault);

        json r = h.value("crawler_run_period", {{"payload", {{"months", months({8, 9})}}}});
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["data"]["successCount"], 2);
        EXPECT_EQ(r["data"]["failCount"], 0);
        EXPECT_EQ(r["data"]["failedPeriods"], (json::array({{{"period", "2025-09"}, {"reason", std::string(kCaoxian) + "：" + c.reason}}})));
        EXPECT_EQ(fetch_log(kHeze, "sale"), (std::vector<std::string>{"2025-08 ok", "2025-09 ok"}));
        EXPECT_EQ(fetch_log(kCaoxian, "sale"), (std::vector<std::string>{"2025-08 ok", "2025-09 fail"}));
        EXPECT_EQ(fetch_reason(kCaoxian, "2025-09"), c.reason);
        EXPECT_EQ(fetch_reason(kHeze, "2025-09"), "");
        EXPECT_TRUE(marked("2025-08"));
        EXPECT_FALSE(marked("2025-09"));
        EXPECT_EQ(data_updates().back(), "销售抓取完成：成功 2 个，失败 0 个，新增 12 行；抓取失败：2025-09");

        // The portal mends: the next plain crawl asks for September only, and records it.
        {
            std::lock_guard<std::mutex> g(portal().mutex);
            portal().faults.clear();
        }
        json again = h.value("crawler_run_period", {{"payload", {{"months", months({8, 9})}}}});
        EXPECT_EQ(again["logs"][0], "期间 2025-08 已抓取过，跳过");
        EXPECT_EQ(again["logs"][1], "开始抓取未抓取过的期间：2025-09");
        EXPECT_EQ(again["data"]["failedPeriods"], json::array());
        EXPECT_EQ(fetch_log(kCaoxian, "sale"), (std::vector<std::string>{"2025-08 ok", "2025-09 ok"}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE customer = '曹县乳品配送中心' AND period = '2025-09'"), 4);
        EXPECT_TRUE(marked("2025-09"));
    }
}

// A portal that signs in but answers no report page: every account has failed, the reply
// says so with the first reason, and nothing is marked.
TEST_F(PeriodCrawl, ReportPagesDownFailEveryAccount) {
    portal().add_fault({"", "sales", "", PortalFaultKind::Unavailable, 1000, "", 0});
    json r = h.value("crawler_run_period", {{"payload", {{"months", months({8, 9})}}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["data"]["successCount"], 0);
    EXPECT_EQ(r["data"]["failCount"], 2);
    EXPECT_EQ(r["data"]["firstError"], std::string(kHeze) + "：报表导出请求失败 HTTP 503");
    EXPECT_EQ(fetch_log(kHeze, "sale"), (std::vector<std::string>{"2025-08 fail", "2025-09 fail"}));
    EXPECT_EQ(fetch_log(kCaoxian, "sale"), (std::vector<std::string>{"2025-08 fail", "2025-09 fail"}));
    EXPECT_FALSE(fs::exists(h.dir.data() / "fetch_status.json"));
    EXPECT_TRUE(data_updates().empty());
    EXPECT_TRUE(has_line(r["logs"], "抓取失败的期间：2025-08、2025-09"));
}

TEST_F(PeriodCrawl, RequestsWithoutPeriodsAnswerAtOnce) {
    const char* payloads[] = {
        R"({})", R"({"months":[]})", R"({"months":"2025-09"})", R"({"months":[{"y":2025}]})", R"([1,2])",
        R"({"months":[{"y":2025,"mo":13},{"y":2025,"mo":0},{"y":0,"mo":5},{"y":10000,"mo":1},{"y":2025.0,"mo":9},{"y":"-","mo":9}]})",
    };
    // Held by someone else: none of these waits for it.
    CrawlLockGuard busy(crawl_lock());
    for (const char* p : payloads) {
        SCOPED_TRACE(p);
        for (const char* cmd : {"crawler_run_period", "crawler_run_invoice_period"}) {
            json r = h.value(cmd, {{"payload", json::parse(p)}});
            EXPECT_EQ(r, (json{{"ok", false}, {"error", "未指定抓取期间"}, {"logs", json::array()}}));
        }
    }
    EXPECT_TRUE(portal().log().empty());
}

TEST_F(PeriodCrawl, NoStoredAccount) {
    h.open().exec("UPDATE customers SET credential = ''");
    json r = h.value("crawler_run_period", {{"payload", {{"months", months({9})}}}});
    EXPECT_EQ(r, (json{{"ok", false}, {"error", "暂无客户账号凭证，请先在「凭证管理」导入或添加凭证"}, {"logs", json::array()}}));
    EXPECT_TRUE(h.shell.events().empty());
    EXPECT_TRUE(portal().log().empty());
}

TEST_F(PeriodCrawl, PoisonedDbRejectsKeepsStoredRowsAndFreesTheLock) {
    // The second account's sign-in stalls; the Db is poisoned while it waits.
    portal().add_fault({"kd1002", "login", "", PortalFaultKind::Stall, 1, "", 5000});
    auto running = start("crawler_run_period", {{"payload", {{"months", months({9})}}}});
    for (;;) {
        bool first_done = false;
        for (const auto& e : progress())
            if (e["name"] == kHeze && e["done"] == 1) first_done = true;
        if (first_done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    quorin::test::poison_db(*h.db);
    ASSERT_TRUE(h.db->poisoned());
    auto r = running.get();
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.text, "数据库锁定");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE customer = '菏泽鲜达商贸有限公司'"), 4);
    EXPECT_FALSE(crawl_lock().busy());

    // With Db poisoned: periods are refused, a request without periods is still answered.
    auto refused = h.call("crawler_run_invoice_period", {{"payload", {{"months", months({9})}}}});
    EXPECT_EQ(refused.text, "数据库锁定");
    EXPECT_EQ(h.value("crawler_run_period", {{"payload", json::object()}})["error"], "未指定抓取期间");
    EXPECT_EQ(h.call("crawler_auto_run").text, "数据库锁定");
    EXPECT_FALSE(crawl_lock().busy());
}

}  // namespace
}  // namespace quorin::crawl::testing
