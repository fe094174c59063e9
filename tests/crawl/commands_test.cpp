// The sign-in test, the single-account crawl, the prefetch and the automatic crawl; the
// crawl lock and how the commands share it.
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "core/atomic_file.hpp"
#include "crawl/crawl_lock.hpp"
#include "fixture.hpp"

namespace quorin::crawl::testing {
namespace {

using fakes::PortalFault;
using fakes::PortalFaultKind;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

size_t sales_requests(const fakes::PortalState& portal) {
    size_t n = 0;
    for (const auto& r : portal.log())
        if (r.page == "sales") ++n;
    return n;
}

TEST_F(CrawlTest, SignInTest) {
    json ok = h.value("crawler_test_login", {{"payload", {{"username", "kd1001"}, {"password", "pass1001"}}}});
    EXPECT_EQ(ok["ok"], true);
    EXPECT_EQ(ok["customerName"], "菏泽鲜达商贸有限公司");
    EXPECT_TRUE(has_line(ok["logs"], "登录成功，会话已维持"));

    // The portal writes its name with character references: the answer is the name itself.
    {
        fakes::PortalAccount named;
        named.password = "pw";
        named.customer = "<b>x</b>… & <";
        portal().add_account("kd8901", named);
        json decoded = h.value("crawler_test_login", {{"payload", {{"username", "kd8901"}, {"password", "pw"}}}});
        EXPECT_EQ(decoded["customerName"], "<b>x</b>… & <");
    }

    json bad = h.value("crawler_test_login", {{"payload", {{"username", "kd1001"}, {"password", "nope&pwd"}}}});
    EXPECT_EQ(bad["ok"], false);
    EXPECT_EQ(bad["error"], "登录失败：账号或密码错误");
    EXPECT_EQ(bad["logs"].dump().find("nope"), std::string::npos);

    struct Case {
        json payload;
        json reply;
    };
    const Case refusals[] = {
        {{{"username", "kd1001"}, {"password", ""}}, {{"ok", false}, {"error", "请输入账号和密码"}}},
        {json::array(), {{"ok", false}, {"error", "请输入账号和密码"}}},
        {{{"username", ""}, {"password", "x"}, {"brand", "MOLBRANT"}}, {{"ok", false}, {"error", "品牌适配器尚未配置：MOLBRANT"}}},
        {{{"username", "kd1001"}, {"password", "pass1001"}, {"brand", "yili"}}, {{"ok", false}, {"error", "品牌适配器尚未配置：yili"}}},
    };
    portal().clear_log();
    for (const auto& c : refusals) EXPECT_EQ(h.value("crawler_test_login", {{"payload", c.payload}}), c.reply) << c.payload;
    EXPECT_TRUE(portal().log().empty());
    EXPECT_TRUE(h.shell.events().empty());  // a sign-in test sends no progress
}

TEST_F(CrawlTest, SingleAccountCrawlStoresNothing) {
    ClockGuard clock("2025-02-10 09:00:00");
    add_customer("菏泽鲜达", "x", "y", "", "菏泽鲜达商贸有限公司");  // the portal's name is an alias
    json r = h.value("crawler_run", {{"payload", {{"username", "kd1001"}, {"password", "pass1001"}, {"historyMonths", 3},
                                                 {"months", json::array()}}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    ASSERT_EQ(r["rows"].size(), 12u);
    EXPECT_EQ(r["rows"][0]["period"], "2025-02");  // newest first, across the year end
    EXPECT_EQ(r["rows"][11]["period"], "2024-12");
    EXPECT_EQ(r["rows"][0]["customer"], "菏泽鲜达");
    EXPECT_TRUE(has_line(r["logs"], "客户名归一化：菏泽鲜达商贸有限公司 → 菏泽鲜达"));
    // Its result says the rows only tested the account and wait for the next pull.
    EXPECT_EQ(r["logs"].back(), "以上 12 行仅用于测试账号，未存入本地数据；下次拉取时存入");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log"), 0);
    EXPECT_TRUE(h.shell.events().empty());
    EXPECT_FALSE(fs::exists(h.dir.data() / "fetch_status.json"));

    // historyMonths: an integer kept within 1-36, anything else one month.
    struct Case {
        json months;
        size_t requests;
    };
    const Case cases[] = {{0, 1}, {-3, 1}, {37, 36}, {12, 12}, {3.0, 1}, {"3", 1}, {nullptr, 1},
                          {json(18446744073709551615ull), 1}};
    for (const auto& c : cases) {
        portal().clear_log();
        json p = {{"username", "kd1001"}, {"password", "pass1001"}, {"historyMonths", c.months}};
        EXPECT_EQ(h.value("crawler_run", {{"payload", p}})["ok"], true);
        EXPECT_EQ(sales_requests(portal()), c.requests) << c.months;
    }

    // (kd1001's saved session would spare the sign-in and so never meet the password)
    json refused = h.value("crawler_run", {{"payload", {{"username", "kd1002"}, {"password", "bad"}}}});
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "登录失败：账号或密码错误");
    EXPECT_FALSE(refused["logs"].empty());
    EXPECT_EQ(h.value("crawler_run", {{"payload", {{"username", ""}, {"password", "pw"}}}}),
              (json{{"ok", false}, {"error", "请输入账号和密码"}}));

    // The brand is checked before the database: a poisoned Db is met only by a real crawl.
    quorin::test::poison_db(*h.db);
    EXPECT_EQ(h.value("crawler_run", {{"payload", {{"username", "a"}, {"password", "b"}, {"brand", "X"}}}})["error"],
              "品牌适配器尚未配置：X");
    EXPECT_EQ(h.call("crawler_run", {{"payload", {{"username", "a"}, {"password", "b"}}}}).text, "数据库锁定");
}

TEST_F(CrawlTest, PrefetchMarksWellFormedMonths) {
    json items = json::parse(R"([{"y":2025,"mo":9},{"y":"2025","mo":"09"},{"y":"+2025","mo":"9"},{"y":" 2025","mo":9},
        {"y":2025.0,"mo":9},{"y":2025,"mo":0},{"y":2025,"mo":13},{"y":2025,"mo":"10"},{"y":"25","mo":1},{"mo":3},7])");
    json r = h.value("crawler_prefetch", {{"payload", {{"months", items}}}});
    EXPECT_EQ(r, (json{{"ok", true}, {"data", {{"marked", {"2025-09", "2025-09", "2025-09", "2025-10", "25-01"}}}}}));
    std::string status;
    ASSERT_TRUE(core::read_file(h.dir.data() / "fetch_status.json", status));
    EXPECT_NE(status.find("\"2025-10\""), std::string::npos);
    for (const char* p : {R"({"y":2025,"mo":9})", R"({"months":"x"})", "null"})
        EXPECT_EQ(h.value("crawler_prefetch", {{"payload", json::parse(p)}})["data"]["marked"], json::array()) << p;
    EXPECT_TRUE(h.shell.events().empty());

    // Only months that are over: never the current month, nor one that has not begun.
    ClockGuard clock("2026-12-10 09:00:00");
    r = h.value("crawler_prefetch", {{"payload", {{"months", json::parse(R"([{"y":2026,"mo":12},{"y":2099,"mo":1},
        {"y":2027,"mo":1},{"y":2026,"mo":11}])")}}}});
    EXPECT_EQ(r["data"]["marked"], json{"2026-11"});
    ASSERT_TRUE(core::read_file(h.dir.data() / "fetch_status.json", status));
    EXPECT_EQ(status.find("\"2026-12\""), std::string::npos);
    EXPECT_EQ(status.find("\"2099-01\""), std::string::npos);
    std::string csv;
    ASSERT_TRUE(core::read_file(h.dir.data() / "fetch_periods.csv", csv));
    EXPECT_EQ(csv.find("\r\n2026-12,"), std::string::npos);
    EXPECT_NE(csv.find("\r\n2026-11,"), std::string::npos);
}

TEST_F(CrawlTest, AutomaticCrawlOfTheCurrentMonth) {
    ClockGuard clock("2025-09-15 10:00:00");
    json none = h.value("crawler_auto_run", {{"anything", 1}});
    EXPECT_EQ(none, (json{{"ok", true}, {"data", {{"message", "暂无客户账号凭证，自动抓取跳过"}}}, {"logs", json::array()}}));
    EXPECT_TRUE(h.shell.events().empty());

    add_customer("菏泽鲜达商贸有限公司", "kd1001", "pass1001");
    h.value("crawler_prefetch", {{"payload", {{"months", json::array({{{"y", 2025}, {"mo", 9}}})}}}});
    json r = h.value("crawler_auto_run");
    ASSERT_EQ(r["ok"], true);
    EXPECT_EQ(r["logs"], json::array());
    EXPECT_FALSE(r.contains("data"));
    // The current month is never recorded as fetched and is crawled for sales and for
    // invoices; the month before, not yet read, is asked for with it, and last September
    // too (its lines and bills), which this month's 同期 is estimated from.
    const json& sale = r["sale"]["Ok"];
    EXPECT_EQ(sale["data"]["totalInserted"], 12);
    EXPECT_EQ(sale["logs"][0], "开始抓取未抓取过的期间：2024-09、2025-08、2025-09");
    EXPECT_EQ(r["invoice"]["Ok"]["data"]["totalInserted"], 9);
    std::vector<std::string> kinds;
    for (const auto& e : progress())
        if (kinds.empty() || kinds.back() != e["kind"]) kinds.push_back(e["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"sale", "invoice"}));  // one after the other
    EXPECT_TRUE(fs::exists(h.dir.data() / "销售数据总表.xlsx"));
}

// A month crawled for the last time on its last evening is fetched again by the first
// automatic crawl after it ended (bringing what was posted since), and only then marked.
TEST_F(CrawlTest, TheMonthJustEndedIsFetchedOnceMoreAfterItsEnd) {
    ClockGuard clock("2025-09-30 21:00:00");
    add_customer("菏泽鲜达商贸有限公司", "kd1001", "pass1001");
    fakes::PortalAccount a;
    a.password = "pass1001";
    a.customer = "菏泽鲜达商贸有限公司";
    fakes::PortalSalesLine line;
    line.material_code = "100234";
    line.material_name = "纯牛奶";
    line.qty_ea = 24;
    line.taxable = 58.5;
    a.sales["2025-08"] = {line};
    a.sales["2025-09"] = {line};
    a.only_listed = true;
    portal().add_account("kd1001", a);
    auto status = [&] { return fetch_status_marks(h.dir.data()); };
    auto qty = [&](const char* period) {
        auto conn = h.open();
        core::Stmt st(conn, "SELECT SUM(qtyEA) FROM sales WHERE period = ?1");
        st.bind(1, std::string(period));
        st.step();
        return st.number(0);
    };

    json last_evening = h.value("crawler_auto_run");
    EXPECT_EQ(last_evening["sale"]["Ok"]["logs"][0], "开始抓取未抓取过的期间：2024-09、2025-08、2025-09");
    EXPECT_EQ(status(), (std::vector<std::string>{"2024-09", "2025-08"}));  // September is still running

    // Deliveries of the last evening and a correction, posted after that crawl.
    fakes::PortalSalesLine late = line;
    late.material_code = "100235";
    late.material_name = "酸牛奶";
    a.sales["2025-09"][0].qty_ea = 30;
    a.sales["2025-09"].push_back(late);
    portal().add_account("kd1001", a);

    clock.clock.set_portal("2025-10-01 07:00:00");
    json next_morning = h.value("crawler_auto_run");
    EXPECT_EQ(next_morning["sale"]["Ok"]["logs"][0], "开始抓取未抓取过的期间：2024-10、2025-09、2025-10");
    EXPECT_EQ(qty("2025-09"), 54);  // the corrected line and the late one
    EXPECT_EQ(status(), (std::vector<std::string>{"2024-09", "2024-10", "2025-08", "2025-09"}));

    json evening = h.value("crawler_auto_run");
    EXPECT_EQ(evening["sale"]["Ok"]["logs"][0], "开始抓取未抓取过的期间：2025-10");
    EXPECT_EQ(status(), (std::vector<std::string>{"2024-09", "2024-10", "2025-08", "2025-09"}));
}

// Every account failing in the automatic crawl answers counts the page shows as a failure.
TEST_F(CrawlTest, AutomaticCrawlWithThePortalDownReportsTheFailure) {
    ClockGuard clock("2025-09-15 10:00:00");
    add_customer("菏泽鲜达商贸有限公司", "kd1001", "pass1001");
    portal().add_fault({"", "entry", "", fakes::PortalFaultKind::Unavailable, 1000, "", 0});
    portal().add_fault({"", "login", "", fakes::PortalFaultKind::Unavailable, 1000, "", 0});
    json r = h.value("crawler_auto_run");
    const json& sale = r["sale"]["Ok"]["data"];
    EXPECT_EQ(sale["successCount"], 0);
    EXPECT_EQ(sale["failCount"], 1);
    EXPECT_NE(sale["firstError"].get<std::string>(), "");
    EXPECT_EQ(sale["failedAccounts"], json::array());  // a portal that is down is no credential fault
    // No report page was asked for: the months are not named as failed ones, but neither
    // is marked.
    EXPECT_EQ(sale["failedPeriods"], json::array());
    EXPECT_FALSE(fs::exists(h.dir.data() / "fetch_status.json"));
}

TEST(CrawlLockOrder, WaitersGoInArrivalOrderAndEveryExitReleases) {
    CrawlLock lock;
    std::vector<int> order;
    std::mutex order_mutex;
    std::vector<std::thread> waiters;
    {
        CrawlLockGuard held(lock);
        for (int i = 0; i < 5; ++i) {
            waiters.emplace_back([&, i] {
                CrawlLockGuard g(lock);
                std::lock_guard<std::mutex> m(order_mutex);
                order.push_back(i);
            });
            // The next waiter comes only once this one stands in line.
            while (lock.queued() < static_cast<std::uint64_t>(i + 2)) std::this_thread::yield();
        }
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

    try {
        CrawlLockGuard g(lock);
        throw std::runtime_error("a crawl that fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lock.busy());
}

TEST_F(CrawlTest, CrawlsWaitForEachOtherOthersDoNot) {
    add_customer("菏泽鲜达商贸有限公司", "kd1001", "pass1001");
    add_customer("曹县乳品配送中心", "kd1002", "pass1002");

    // While another run holds the lock, the commands that never take it still finish.
    std::optional<CrawlLockGuard> busy(std::in_place, crawl_lock());
    auto queued = start("crawler_run_period", {{"payload", {{"months", months({4})}}}});
    EXPECT_EQ(h.value("crawler_test_login", {{"payload", {{"username", "kd1002"}, {"password", "pass1002"}}}})["ok"], true);
    EXPECT_EQ(h.value("crawler_run", {{"payload", {{"username", "kd1002"}, {"password", "pass1002"}}}})["ok"], true);
    EXPECT_EQ(h.value("crawler_prefetch", {{"payload", {{"months", months({1})}}}})["ok"], true);
    EXPECT_EQ(queued.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(progress().empty());  // it has not begun
    busy.reset();
    EXPECT_EQ(queued.get().value()["data"]["successCount"], 2);

    // An automatic crawl keeps the lock across its two crawls: crawls asked for meanwhile
    // run after both, never between them, in the order they were asked for.
    portal().add_fault({"kd1001", "sales", "", PortalFaultKind::Stall, 1, "", 5000});
    const size_t before = progress().size();
    auto automatic = start("crawler_auto_run", json::object());
    while (progress().size() == before) std::this_thread::sleep_for(5ms);
    auto invoices = start("crawler_run_invoice_period", {{"payload", {{"months", months({3})}}}});
    while (crawl_lock().queued() < 2) std::this_thread::sleep_for(1ms);
    auto second = start("crawler_run_period", {{"payload", {{"months", months({2})}}}});
    ASSERT_EQ(automatic.get().value()["ok"], true);
    EXPECT_EQ(invoices.get().value()["data"]["successCount"], 2);
    EXPECT_EQ(second.get().value()["data"]["successCount"], 2);

    // The first "yyyy-m" or "yyyy-mm" in a message, or "".
    auto period_in = [](const std::string& s) -> std::string {
        auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
        for (std::size_t i = 0; i + 5 < s.size(); ++i)
            if (digit(i) && digit(i + 1) && digit(i + 2) && digit(i + 3) && s[i + 4] == '-' && digit(i + 5))
                return s.substr(i, digit(i + 6) ? 7 : 6);
        return "";
    };
    std::vector<std::string> runs;
    auto events = progress();
    for (size_t i = before; i < events.size(); ++i) {
        const std::string msg = events[i]["msg"];
        const std::string found = period_in(msg);
        if (found.empty()) continue;
        std::string month = found == "2025-03" ? "2025-03" : found == "2025-2" || found == "2025-02" ? "2025-02" : "current";
        std::string run = events[i]["kind"].get<std::string>() + " " + month;
        if (runs.empty() || runs.back() != run) runs.push_back(run);
    }
    EXPECT_EQ(runs, (std::vector<std::string>{"sale current", "invoice current", "invoice 2025-03", "sale 2025-02"}));
}

}  // namespace
}  // namespace quorin::crawl::testing
