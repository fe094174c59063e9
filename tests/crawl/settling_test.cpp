// The week after a month's end, on an injected clock through the scheduled job, against the
// trial portal growing with that clock: the month just ended is read again once a day until
// a read on or after the 8th settles it, so late bills and returns posted that week reach
// the store and the views; a settled month is not asked again; and the first crawl of a
// month brings the invoices its 同期 and 上期 are estimated from.
#include <cmath>
#include <map>
#include <set>

#include "crawl/scheduler.hpp"
#include "fakes/trial.hpp"
#include "fixture.hpp"
#include "platform/http_client.hpp"
#include "plugin/weekly.hpp"

namespace quorin::crawl::testing {
namespace {

using Months = std::set<std::string>;

class SettlingMonths : public CrawlTest {
protected:
    // The slots (07:00, 21:00) are the machine's local time and months end in the portal's
    // calendar (UTC+8): on a machine in China both are one clock, as these days are written.
    test::ZoneScope zone_{"Asia/Shanghai"};

    void SetUp() override {
        CrawlTest::SetUp();
        fakes::load_trial(portal(), {2027, 1, 27});
        for (const auto& c : fakes::trial_customers())
            if (kAccounts.count(c.account)) add_customer(c.name, c.account, c.password);
    }

    // The months each page of the portal was asked since the last call, of any account,
    // and whether every account was asked the same.
    std::map<std::string, Months> asked() {
        std::map<std::string, std::map<std::string, Months>> per_account;
        for (const auto& r : portal().log())
            if (r.page == "sales" || r.page == "invoice") per_account[r.page][r.account].insert(r.period);
        portal().clear_log();
        std::map<std::string, Months> out;
        for (const auto& [page, accounts] : per_account) {
            EXPECT_EQ(accounts.size(), kAccounts.size()) << page;
            for (const auto& [account, months] : accounts) {
                EXPECT_EQ(months, accounts.begin()->second) << page << " " << account;
                out[page].insert(months.begin(), months.end());
            }
        }
        return out;
    }

    // A correction posted as a script would, through the portal's control route.
    void post_correction(const json& correction) {
        platform::CurlHttpClient client;
        platform::HttpRequest req;
        req.method = "POST";
        req.url = fakes.base_url() + "/__fake/portal/corrections";
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = correction.dump();
        auto res = client.send(req);
        ASSERT_EQ(res.status, 200) << res.body;
    }

    double portal_revenue(const std::string& account, const std::string& period) {
        std::lock_guard<std::mutex> g(portal().mutex);
        double sum = 0;
        for (const auto& l : fakes::portal_sales(portal().accounts[account], account, period)) sum += l.net_revenue;
        return sum;
    }
    // The weekly data set's rows of `period` on `today`, by dealer name.
    std::map<std::string, json> weekly(const std::string& period, const std::string& today) {
        auto conn = h.open();
        const json dataset = plugin::weekly_dataset(conn, period, today);
        std::map<std::string, json> out;
        for (const auto& row : dataset["reach"])
            out[row["customer"].get<std::string>()] = row;
        return out;
    }
    std::string name_of(const std::string& account) {
        for (const auto& c : fakes::trial_customers())
            if (c.account == account) return c.name;
        return "";
    }

    const std::set<std::string> kAccounts = {"tr2003", "tr2005", "tr2009"};
};

TEST_F(SettlingMonths, TheMonthJustEndedIsReadOnceADayUntilItSettles) {
    ClockGuard clock("2027-01-27 10:00:00");
    // 全部 as the page asks it: last year's February, December and January so far.
    json all = h.value("crawler_run_period",
                       {{"payload", {{"months", json::array({{{"y", 2026}, {"mo", 2}}, {{"y", 2026}, {"mo", 12}},
                                                             {{"y", 2027}, {"mo", 1}}})}}}});
    ASSERT_EQ(all["data"]["failCount"], 0) << all.dump();
    asked();
    CrawlEnv env{*h.app, profile, clock.clock};

    struct Slot {
        const char* at;
        Months sales, invoices;  // asked of every dealer
    };
    // December, read on January 27th, is settled and never asked.
    const Slot slots[] = {
        {"2027-01-31 21:00:00", {"2027-01"}, {"2026-01", "2026-12", "2027-01"}},
        // The first crawl of February: January read before its end, and the invoices of
        // the months February compares.
        {"2027-02-01 07:00:00", {"2027-01", "2027-02"}, {"2026-02", "2027-01", "2027-02"}},
        {"2027-02-01 21:00:00", {"2027-02"}, {"2027-02"}},  // January was read today
        {"2027-02-02 07:00:00", {"2027-01", "2027-02"}, {"2027-01", "2027-02"}},
        {"2027-02-02 21:00:00", {"2027-02"}, {"2027-02"}},
        {"2027-02-05 21:00:00", {"2027-01", "2027-02"}, {"2027-01", "2027-02"}},
        {"2027-02-07 21:00:00", {"2027-01", "2027-02"}, {"2027-01", "2027-02"}},
        {"2027-02-08 07:00:00", {"2027-01", "2027-02"}, {"2027-01", "2027-02"}},  // settles it
        {"2027-02-08 21:00:00", {"2027-02"}, {"2027-02"}},
        {"2027-02-09 07:00:00", {"2027-02"}, {"2027-02"}},
    };
    std::int64_t february_before = 0;
    std::string last_day;
    for (const auto& slot : slots) {
        SCOPED_TRACE(slot.at);
        clock.clock.set_local(slot.at);
        run_crawl_job(env, slot_job(std::string(slot.at).substr(11, 2) == "07" ? 7 : 21));
        auto seen = asked();
        EXPECT_EQ(seen["sales"], slot.sales);
        EXPECT_EQ(seen["invoice"], slot.invoices);
        // Whatever was asked is stored as the portal serves it now; the growing month too.
        for (const auto& account : kAccounts)
            for (const auto& period : slot.sales) EXPECT_EQ(stored_month(name_of(account), period), portal_month(account, period));
        // February grows day by day at the portal, and in the store with it.
        const std::int64_t february = count("SELECT CAST(COALESCE(SUM(qtyEA), 0) AS INTEGER) FROM sales WHERE period = '2027-02'");
        const std::string day = std::string(slot.at).substr(0, 10);
        if (day != last_day && day >= "2027-02-01") {
            EXPECT_GT(february, february_before);
        }
        february_before = february;
        last_day = day;

        if (std::string(slot.at) == "2027-02-01 07:00:00") {
            // February's 同期 and 上期 are figures on its first day, for every dealer.
            auto rows = weekly("2027-02", "2027-02-01");
            ASSERT_EQ(rows.size(), kAccounts.size());
            for (const auto& [name, row] : rows) {
                EXPECT_TRUE(row["same"].is_number()) << row.dump();
                EXPECT_TRUE(row["prev"].is_number()) << row.dump();
            }
            // Posted after the morning's read: a late bill of 4 cases, and a return of 3.
            post_correction({{"account", "tr2003"}, {"period", "2027-01"}, {"kind", "late-bill"},
                             {"materialCode", "100211"}, {"cases", 4}, {"billDate", "2027-02-01"}});
            post_correction({{"account", "tr2005"}, {"period", "2027-01"}, {"kind", "return"},
                             {"materialCode", "100211"}, {"cases", 3}, {"billDate", "2027-02-02"}});
        }
        if (std::string(slot.at) == "2027-02-05 21:00:00")
            post_correction({{"account", "tr2009"}, {"period", "2027-01"}, {"kind", "quantity"},
                             {"materialCode", "100211"}, {"cases", 10}});
    }
    // Each correction reached the store, and the views' figures of January equal the
    // portal's: the return as a second line of its material.
    const std::string returned = stored_month(name_of("tr2005"), "2027-01");
    EXPECT_NE(returned.find("100211:-72"), std::string::npos) << returned;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales_invoice WHERE period = '2027-01' AND billDate IN ('2027-02-01', "
                    "'2027-02-02')"),
              2);
    auto january = weekly("2027-01", "2027-02-09");
    for (const auto& account : kAccounts) {
        const json& row = january[name_of(account)];
        EXPECT_NEAR(row["actual"].get<double>(), portal_revenue(account, "2027-01") / 10000, 1e-9) << account;
    }
}

// A month first read on the 9th of the following month is settled by that read, and the
// automatic crawl (as the page starts it) does not ask it again, that day or later.
TEST_F(SettlingMonths, AMonthReadOnTheNinthIsNotAskedAgain) {
    ClockGuard clock("2027-02-09 10:00:00");
    json first = h.value("crawler_auto_run");
    ASSERT_EQ(first["ok"], true) << first.dump();
    auto seen = asked();
    EXPECT_EQ(seen["sales"], (Months{"2027-01", "2027-02"}));
    EXPECT_EQ(seen["invoice"], (Months{"2026-02", "2027-01", "2027-02"}));
    for (const char* at : {"2027-02-10 07:00:00", "2027-03-01 07:00:00"}) {
        SCOPED_TRACE(at);
        clock.clock.set_local(at);
        h.value("crawler_auto_run");
        seen = asked();
        EXPECT_EQ(seen["sales"].count("2027-01"), 0u);
        EXPECT_EQ(seen["invoice"].count("2027-01"), 0u);
    }
}

}  // namespace
}  // namespace quorin::crawl::testing
