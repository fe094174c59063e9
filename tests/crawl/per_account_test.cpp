// Which account a sales crawl asks for which month, against the fake portal: each account
// is judged by its own fetch-log entries, so a month one dealer could not read is asked of
// that dealer again (and of no other) until it has read it after the month ended, while the
// status file keeps marking only the months every dealer has read.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "fixture.hpp"

namespace quorin::crawl::testing {
namespace {

namespace fs = std::filesystem;
using fakes::PortalFault;
using fakes::PortalFaultKind;

const char* kYuncheng = "郓城县惠民副食批发部";     // kd1003
const char* kDongming = "东明县乳品经销部";          // kd1004: its stored password is never right

using Asked = std::map<std::string, std::set<std::string>>;  // account -> sales periods asked

class PerAccountCrawl : public CrawlTest {
protected:
    void SetUp() override {
        CrawlTest::SetUp();
        fakes::PortalAccount d;
        d.password = "pass1004";
        d.customer = kDongming;
        portal().add_account("kd1004", d);
    }

    // The sales report pages each account asked for since the log was cleared.
    Asked asked() {
        Asked out;
        for (const auto& r : portal().log())
            if (r.page == "sales") out[r.account].insert(r.period);
        return out;
    }
    bool signed_in_tried(const std::string& account) {
        for (const auto& r : portal().log())
            if (r.page == "login" && r.account == account) return true;
        return false;
    }
    // "period status reason" of one customer's sales entries, by period.
    std::vector<std::string> fetch_log(const std::string& customer) {
        auto conn = h.open();
        core::Stmt st(conn,
                      "SELECT period, status, COALESCE(reason, ''), COALESCE(written_at, '') FROM fetch_log "
                      "WHERE customer = ?1 AND kind = 'sale' ORDER BY period");
        st.bind(1, customer);
        std::vector<std::string> out;
        while (st.step()) {
            std::string line = st.text(0) + " " + st.text(1);
            if (!st.text(2).empty()) line += " " + st.text(2);
            EXPECT_FALSE(st.text(3).empty()) << line;  // every entry carries when it was written
            out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> marks() { return fetch_status_marks(h.dir.data()); }
    void set_password(const std::string& account, const std::string& password) {
        auto conn = h.open();
        core::Stmt st(conn, "UPDATE customers SET credential = ?1 WHERE account = ?2");
        st.bind(1, core::base64_encode(password)).bind(2, account);
        st.run();
    }
    void clear_faults() {
        std::lock_guard<std::mutex> g(portal().mutex);
        portal().faults.clear();
    }
    json crawl(std::initializer_list<int> list) {
        portal().clear_log();
        json r = h.value("crawler_run_period", {{"payload", {{"months", months(list)}}}});
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r;
    }
};

// A month some dealers could not read, for whatever cause, is asked again without `force`
// of exactly those dealers once the cause is mended; a dealer that can never sign in is
// asked every time and keeps every month from being marked, but never makes the others
// read their months again.
TEST_F(PerAccountCrawl, FailedMonthsAreAskedAgainOfExactlyTheDealersThatLackThem) {
    ClockGuard clock("2025-12-10 09:00:00");
    struct Case {
        const char* what;
        std::function<void()> break_it;
        std::function<void()> mend;
        Asked lacking;  // what the mended crawl asks for
        std::vector<std::string> caoxian_log, yuncheng_log;
    };
    const std::vector<Case> cases = {
        {"report fails with HTTP 500 for two dealers",
         [this] {
             for (const char* a : {"kd1002", "kd1003"})
                 portal().add_fault({a, "sales", "2025-09", PortalFaultKind::Status, 1000, "", 0, 500});
         },
         [this] { clear_faults(); },
         {{"kd1002", {"2025-09"}}, {"kd1003", {"2025-09"}}},
         {"2025-08 ok", "2025-09 fail 报表导出请求失败 HTTP 500", "2025-10 ok"},
         {"2025-08 ok", "2025-09 fail 报表导出请求失败 HTTP 500", "2025-10 ok"}},
        {"one dealer's sign-in is down",
         [this] { portal().add_fault({"kd1002", "login", "", PortalFaultKind::Status, 1000, "", 0, 503}); },
         [this] { clear_faults(); },
         {{"kd1002", {"2025-08", "2025-09", "2025-10"}}},
         {"2025-08 fail 登录失败：HTTP 503", "2025-09 fail 登录失败：HTTP 503", "2025-10 fail 登录失败：HTTP 503"},
         {"2025-08 ok", "2025-09 ok", "2025-10 ok"}},
        {"a refused password, fixed afterwards",
         [this] { set_password("kd1003", "old-pass"); },
         [this] { set_password("kd1003", "pass1003"); },
         {{"kd1003", {"2025-08", "2025-09", "2025-10"}}},
         {"2025-08 ok", "2025-09 ok", "2025-10 ok"},
         {"2025-08 fail 登录失败：账号或密码错误", "2025-09 fail 登录失败：账号或密码错误",
          "2025-10 fail 登录失败：账号或密码错误"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.open().exec("DELETE FROM sales; DELETE FROM fetch_log; DELETE FROM customers");
        fs::remove(h.dir.data() / "fetch_status.json");
        // Each case signs in afresh: no portal session saved by the case before.
        for (const char* a : {"kd1001", "kd1002", "kd1003", "kd1004"}) {
            fs::remove(h.dir.data() / "crawler-sessions" / (profile.code + "_" + a + ".json"));
            portal().expire_sessions(a);
        }
        clear_faults();
        add_customer(kHeze, "kd1001", "pass1001");
        add_customer(kCaoxian, "kd1002", "pass1002");
        add_customer(kYuncheng, "kd1003", "pass1003");
        add_customer(kDongming, "kd1004", "wrong-pass");
        c.break_it();

        json first = crawl({8, 9, 10});
        EXPECT_EQ(fetch_log(kHeze), (std::vector<std::string>{"2025-08 ok", "2025-09 ok", "2025-10 ok"}));
        EXPECT_EQ(fetch_log(kCaoxian), c.caoxian_log);
        EXPECT_EQ(fetch_log(kYuncheng), c.yuncheng_log);
        EXPECT_EQ(fetch_log(kDongming).front(), "2025-08 fail 登录失败：账号或密码错误");
        // The dealer that never signs in keeps every month unmarked for the views.
        EXPECT_EQ(marks(), std::vector<std::string>{});
        EXPECT_EQ(first["data"]["fetchedPeriods"], json::array());

        c.mend();
        json again = crawl({8, 9, 10});
        EXPECT_EQ(asked(), c.lacking);  // the refused dealer fails at its sign-in, before any report
        EXPECT_TRUE(signed_in_tried("kd1004"));
        EXPECT_FALSE(signed_in_tried("kd1001"));
        for (const char* name : {kHeze, kCaoxian, kYuncheng})
            EXPECT_EQ(fetch_log(name), (std::vector<std::string>{"2025-08 ok", "2025-09 ok", "2025-10 ok"})) << name;
        EXPECT_EQ(count("SELECT COUNT(DISTINCT customer || period) FROM sales"), 9);
        EXPECT_EQ(again["data"]["failedPeriods"], json::array());
        EXPECT_EQ(again["data"]["failCount"], 1);
        EXPECT_EQ(again["data"]["successCount"], c.lacking.size());
        EXPECT_EQ(again["data"]["failedAccounts"][0]["name"], kDongming);
        EXPECT_TRUE(has_line(again["logs"], std::string(kHeze) + "：期间 2025-08、2025-09、2025-10 已抓取过，跳过"));
        EXPECT_EQ(marks(), std::vector<std::string>{});

        // Nothing left to read but the refused dealer's months: only it is asked.
        json third = crawl({8, 9, 10});
        EXPECT_EQ(asked(), Asked{});
        EXPECT_TRUE(signed_in_tried("kd1004"));
        EXPECT_EQ(third["logs"][0], "开始抓取未抓取过的期间：2025-08、2025-09、2025-10");

        // Without it, every month is read by every present dealer: marked by the next crawl,
        // though it asks for nothing.
        h.open().exec("DELETE FROM customers WHERE account = 'kd1004'");
        json last = crawl({8, 9, 10});
        EXPECT_TRUE(portal().log().empty());
        EXPECT_EQ(last["logs"], (json{"期间 2025-08、2025-09、2025-10 已抓取过，跳过", "所有请求期间均已抓取过，无需重复抓取"}));
        EXPECT_EQ(last["data"]["fetchedPeriods"], (json{"2025-08", "2025-09", "2025-10"}));
        EXPECT_EQ(marks(), (std::vector<std::string>{"2025-08", "2025-09", "2025-10"}));
    }
}

// A month read for the last time on its last evening is asked again of each dealer by the
// first automatic crawl after it ended; a dealer that fails it then is asked at the next
// one, alone; the next day both are asked again, as in every day of the week after a
// month's end, until a read settles it.
TEST_F(PerAccountCrawl, TheMonthJustEndedIsAskedOfEachDealerUntilItReadItAfterTheEnd) {
    ClockGuard clock("2025-09-30 21:00:00");
    add_customer(kHeze, "kd1001", "pass1001");
    add_customer(kCaoxian, "kd1002", "pass1002");
    auto automatic = [&] {
        portal().clear_log();
        json r = h.value("crawler_auto_run");
        EXPECT_EQ(r["sale"]["Ok"]["ok"], true) << r.dump();
        return r;
    };
    auto invoice_periods = [&] {
        std::set<std::string> out;
        for (const auto& r : portal().log())
            if (r.page == "invoice") out.insert(r.period);
        return out;
    };

    automatic();  // the last evening: August (never read), last September and September
    EXPECT_EQ(asked(), (Asked{{"kd1001", {"2024-09", "2025-08", "2025-09"}}, {"kd1002", {"2024-09", "2025-08", "2025-09"}}}));
    EXPECT_EQ(marks(), (std::vector<std::string>{"2024-09", "2025-08"}));

    clock.clock.set_portal("2025-10-01 07:00:00");
    portal().add_fault({"kd1002", "sales", "2025-09", PortalFaultKind::Status, 1000, "", 0, 500});
    json morning = automatic();
    EXPECT_EQ(asked(), (Asked{{"kd1001", {"2024-10", "2025-09", "2025-10"}}, {"kd1002", {"2024-10", "2025-09", "2025-10"}}}));
    EXPECT_EQ(fetch_log(kCaoxian), (std::vector<std::string>{"2024-09 ok", "2024-10 ok", "2025-08 ok",
                                                             "2025-09 fail 报表导出请求失败 HTTP 500", "2025-10 ok"}));
    EXPECT_EQ(marks(), (std::vector<std::string>{"2024-09", "2024-10", "2025-08"}));
    EXPECT_EQ(morning["sale"]["Ok"]["data"]["failedPeriods"][0]["period"], "2025-09");

    clear_faults();
    clock.clock.set_portal("2025-10-01 21:00:00");
    json evening = automatic();
    EXPECT_EQ(asked(), (Asked{{"kd1001", {"2025-10"}}, {"kd1002", {"2025-09", "2025-10"}}}));
    EXPECT_TRUE(has_line(evening["sale"]["Ok"]["logs"], std::string(kHeze) + "：期间 2025-09 已抓取过，跳过"));
    EXPECT_EQ(marks(), (std::vector<std::string>{"2024-09", "2024-10", "2025-08", "2025-09"}));
    // Both read September's invoices (and last October's) in the morning: only October's now.
    EXPECT_EQ(invoice_periods(), std::set<std::string>{"2025-10"});

    clock.clock.set_portal("2025-10-02 07:00:00");
    json next = automatic();
    EXPECT_EQ(asked(), (Asked{{"kd1001", {"2025-09", "2025-10"}}, {"kd1002", {"2025-09", "2025-10"}}}));
    EXPECT_EQ(next["sale"]["Ok"]["logs"][0], "开始抓取未抓取过的期间：2025-09、2025-10");
    EXPECT_EQ(invoice_periods(), (std::set<std::string>{"2025-09", "2025-10"}));
    for (const char* name : {kHeze, kCaoxian})
        EXPECT_EQ(fetch_log(name), (std::vector<std::string>{"2024-09 ok", "2024-10 ok", "2025-08 ok", "2025-09 ok", "2025-10 ok"}))
            << name;
}

// A data folder of an older version (fetch-log entries without their time) keeps the months
// that ended before the previous month as read, except where the dealer's own entry says
// it failed, with or without a status file; this version's entries then take over.
TEST_F(PerAccountCrawl, AnOlderFolderKeepsItsFetchedMonths) {
    ClockGuard clock("2025-12-10 09:00:00");
    struct Case {
        const char* what;
        const char* status_file;  // nullptr: none
        Asked asked;
        std::vector<std::string> marks_after;
    };
    const Case cases[] = {
        {"no status file", nullptr, {{"kd1002", {"2025-09"}}}, {"2025-08", "2025-09"}},
        {"a status file", R"({"2025-08": "2025-09-01T00:00:00.000Z"})", {{"kd1002", {"2025-09"}}},
         {"2025-08", "2025-09"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.open().exec("DELETE FROM sales; DELETE FROM fetch_log; DELETE FROM customers");
        fs::remove(h.dir.data() / "fetch_status.json");
        if (c.status_file) std::ofstream(h.dir.data() / "fetch_status.json") << c.status_file;
        add_customer(kHeze, "kd1001", "pass1001");
        add_customer(kCaoxian, "kd1002", "pass1002");
        h.open().exec(
            "INSERT INTO sales (period, customer, materialCode, qtyEA) VALUES "
            "('2025-08', '菏泽鲜达商贸有限公司', '1', 1), ('2025-08', '曹县乳品配送中心', '1', 1), "
            "('2025-09', '菏泽鲜达商贸有限公司', '1', 1);"
            "INSERT INTO fetch_log (period, customer, kind, status, reason) VALUES "
            "('2025-08', '菏泽鲜达商贸有限公司', 'sale', 'ok', NULL), ('2025-08', '曹县乳品配送中心', 'sale', 'ok', NULL), "
            "('2025-09', '菏泽鲜达商贸有限公司', 'sale', 'ok', NULL), "
            "('2025-09', '曹县乳品配送中心', 'sale', 'fail', '登录失败：HTTP 503')");
        EXPECT_EQ(h.value("crawler_prefetch", {{"payload", json::object()}})["ok"], true);

        json r = crawl({8, 9});
        EXPECT_EQ(asked(), c.asked);
        EXPECT_EQ(r["logs"][0], "期间 2025-08 已抓取过，跳过");
        EXPECT_EQ(fetch_log(kCaoxian).back(), "2025-09 ok");
        // Every dealer has read September now: marked. The old entries were given their
        // time once, so the new status file does not make August be asked again.
        EXPECT_EQ(marks(), c.marks_after);
        EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log WHERE written_at IS NULL"), 0);

        json again = crawl({8, 9});
        EXPECT_TRUE(portal().log().empty());
        EXPECT_EQ(again["logs"], (json{"期间 2025-08、2025-09 已抓取过，跳过", "所有请求期间均已抓取过，无需重复抓取"}));
    }
}

}  // namespace
}  // namespace quorin::crawl::testing
