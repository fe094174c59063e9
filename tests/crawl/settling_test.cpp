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
    // The views' reads of a month through their commands (the sales rows and the bills the
    // views compute from) equal the portal's lines of every dealer: revenue and units of
    // the month's sales, and the bills' count and receivable.
    void views_read_the_portal(const std::string& period) {
        const json only = {{"periods", {period}}};
        const json sales = h.value("sales_read_master", only), bills = h.value("db_get_invoice_sales", only);
        ASSERT_EQ(sales["ok"], true) << sales.dump();
        ASSERT_EQ(bills["ok"], true) << bills.dump();
        for (const auto& account : kAccounts) {
            SCOPED_TRACE(account + " " + period);
            const std::string name = name_of(account);
            double revenue = 0, units = 0, receivable = 0;
            std::size_t billed = 0;
            for (const auto& r : sales["data"])
                if (r["customer"] == name) revenue += r["netRevenue"].get<double>(), units += r["qtyEA"].get<double>();
            for (const auto& r : bills["data"])
                if (r["customer"] == name) receivable += r["receivable"].get<double>(), ++billed;
            double portal_units = 0, portal_receivable = 0;
            std::size_t portal_billed = 0;
            {
                std::lock_guard<std::mutex> g(portal().mutex);
                for (const auto& l : fakes::portal_sales(portal().accounts[account], account, period)) portal_units += double(l.qty_ea);
                // Freight and rebate lines (codes shorter than a material's) are not stored.
                for (const auto& l : fakes::portal_invoices(portal().accounts[account], account, period))
                    if (l.material_code.size() >= 6) portal_receivable += l.receivable, ++portal_billed;
            }
            EXPECT_NEAR(revenue, portal_revenue(account, period), 0.005);
            EXPECT_EQ(units, portal_units);
            EXPECT_EQ(billed, portal_billed);
            EXPECT_NEAR(receivable, portal_receivable, 0.005);
        }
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
        {"2027-01-31 21:00:00", {"2026-01", "2027-01"}, {"2026-01", "2026-12", "2027-01"}},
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
    views_read_the_portal("2027-01");
}

// Across a year end through the scheduler's own loop, closed for two days in the week
// after it: December, read by the first slot of January, is read again once a day (the
// make-up run after the close included) until the 8th, so a late bill, a return and a
// changed quantity posted that week reach the store and the views' reads; January's 上期
// and 同期 are figures from its first slot, from December's and last January's bills.
TEST_F(SettlingMonths, AcrossAYearEndTheSchedulersLoopSettlesDecember) {
    {
        std::lock_guard<std::mutex> g(portal().mutex);
        portal().faults.clear();
    }
    fakes::load_trial(portal(), {2026, 12, 30});
    ClockGuard clock("2026-12-30 09:00:00");
    // 全部 as the page asks it, of the months this test compares.
    json all = h.value("crawler_run_period",
                       {{"payload", {{"months", json::array({{{"y", 2026}, {"mo", 1}}, {{"y", 2026}, {"mo", 12}}})}}}});
    ASSERT_EQ(all["data"]["failCount"], 0) << all.dump();
    asked();

    struct Run {
        std::string at;  // the job's start, local "YYYY-MM-DD HH:MM"
        CrawlJob job;
        std::map<std::string, Months> seen;
    };
    std::vector<Run> runs;
    CrawlEnv env{*h.app, profile, clock.clock};
    // The program runs from `start` until `stop`; a correction is posted when the clock
    // passes its time.
    struct Correction {
        const char* at;
        json body;
        bool posted = false;
    };
    Correction corrections[] = {
        {"2027-01-01 08:00:00", {{"account", "tr2003"}, {"period", "2026-12"}, {"kind", "late-bill"},
                                 {"materialCode", "100211"}, {"cases", 4}, {"billDate", "2027-01-01"}}},
        {"2027-01-02 09:00:00", {{"account", "tr2005"}, {"period", "2026-12"}, {"kind", "return"},
                                 {"materialCode", "100211"}, {"cases", 3}, {"billDate", "2027-01-02"}}},
        {"2027-01-04 12:00:00", {{"account", "tr2009"}, {"period", "2026-12"}, {"kind", "quantity"},
                                 {"materialCode", "100211"}, {"cases", 10}}},
    };
    auto time_of = [](const std::string& local) {
        test::FixedClock at;
        at.set_local(local);
        return at.now_ms();
    };
    auto run_program = [&](const std::string& start, const std::string& stop) {
        clock.clock.set_local(start);
        const std::int64_t end = time_of(stop);
        SchedulerHooks hooks{[&](std::int64_t ms) {
                                 clock.clock.sleep_ms(ms);
                                 for (auto& c : corrections)
                                     if (!c.posted && clock.clock.now_ms() >= time_of(c.at)) {
                                         post_correction(c.body);
                                         c.posted = true;
                                     }
                                 return clock.clock.now_ms() < end;
                             },
                             [&](const CrawlJob& job) {
                                 const std::string at = core::now_local_datetime(clock.clock).substr(0, 16);
                                 run_crawl_job(env, job);
                                 runs.push_back({at, job, asked()});
                                 if (at == "2027-01-01 07:00") {
                                     // January's 同期 and 上期 are figures on its first day.
                                     auto rows = weekly("2027-01", "2027-01-01");
                                     ASSERT_EQ(rows.size(), kAccounts.size());
                                     for (const auto& [name, row] : rows) {
                                         EXPECT_TRUE(row["same"].is_number()) << row.dump();
                                         EXPECT_TRUE(row["prev"].is_number()) << row.dump();
                                     }
                                 }
                             }};
        schedule_loop(env, hooks);
    };
    run_program("2026-12-30 10:00:00", "2027-01-02 23:00:00");
    // Closed on the 3rd and 4th, while the quantity is changed.
    run_program("2027-01-05 10:00:00", "2027-01-09 08:00:00");

    using Seen = std::map<std::string, Months>;
    const Seen december = {{"sales", {"2026-12"}}, {"invoice", {"2026-12"}}};
    const Seen both = {{"sales", {"2026-12", "2027-01"}}, {"invoice", {"2026-12", "2027-01"}}};
    const Seen january = {{"sales", {"2027-01"}}, {"invoice", {"2027-01"}}};
    const std::vector<std::pair<std::string, Seen>> want = {
        // The make-up run of the 30th: November, the month just ended, and the lines and
        // bills of the months December compares.
        {"2026-12-30 10:00", {{"sales", {"2025-12", "2026-11", "2026-12"}}, {"invoice", {"2025-12", "2026-11", "2026-12"}}}},
        {"2026-12-30 21:00", december},
        {"2026-12-31 07:00", december},
        {"2026-12-31 21:00", december},
        // The first slot of January: December, read before its end, and the bills January
        // compares (December's and last January's).
        {"2027-01-01 07:00", {{"sales", {"2026-12", "2027-01"}}, {"invoice", {"2026-01", "2026-12", "2027-01"}}}},
        {"2027-01-01 21:00", january},  // December was read today
        {"2027-01-02 07:00", both},
        {"2027-01-02 21:00", january},
        {"2027-01-05 10:00", both},  // the make-up run after the close
        {"2027-01-05 21:00", january},
        {"2027-01-06 07:00", both},
        {"2027-01-06 21:00", january},
        {"2027-01-07 07:00", both},
        {"2027-01-07 21:00", january},
        {"2027-01-08 07:00", both},  // settles December
        {"2027-01-08 21:00", january},
        {"2027-01-09 07:00", january},
    };
    ASSERT_EQ(runs.size(), want.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(want[i].first);
        EXPECT_EQ(runs[i].at, want[i].first);
        EXPECT_EQ(runs[i].seen, want[i].second);
    }
    for (const auto& c : corrections) EXPECT_TRUE(c.posted) << c.at;
    // Every correction is stored and read by the views; the weekly report's December too.
    for (const auto& account : kAccounts)
        EXPECT_EQ(stored_month(name_of(account), "2026-12"), portal_month(account, "2026-12")) << account;
    EXPECT_NE(stored_month(name_of("tr2005"), "2026-12").find("100211:-72"), std::string::npos);
    views_read_the_portal("2026-12");
    auto rows = weekly("2026-12", "2027-01-09");
    for (const auto& account : kAccounts)
        EXPECT_NEAR(rows[name_of(account)]["actual"].get<double>(), portal_revenue(account, "2026-12") / 10000, 1e-9);
}

// A month first read on the 9th of the following month is settled by that read, and the
// automatic crawl (as the page starts it) does not ask it again, that day or later.
TEST_F(SettlingMonths, AMonthReadOnTheNinthIsNotAskedAgain) {
    ClockGuard clock("2027-02-09 10:00:00");
    json first = h.value("crawler_auto_run");
    ASSERT_EQ(first["ok"], true) << first.dump();
    auto seen = asked();
    EXPECT_EQ(seen["sales"], (Months{"2026-02", "2027-01", "2027-02"}));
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

// Without 全部 ever pulled, the automatic crawls bring the same month a year earlier, its
// lines as well as its bills, once it has been read after its end: a new month's 同期 and
// 同比 are figures from its first crawl, in the weekly report as in the views' sums.
TEST_F(SettlingMonths, TheFirstCrawlOfAMonthBringsLastYearsMonthWithoutTheAllMonthsPull) {
    ClockGuard clock("2027-01-27 10:00:00");
    ASSERT_EQ(h.value("crawler_auto_run")["ok"], true);
    auto seen = asked();
    EXPECT_EQ(seen["sales"], (Months{"2026-01", "2026-12", "2027-01"}));
    EXPECT_EQ(seen["invoice"], (Months{"2026-01", "2026-12", "2027-01"}));
    // January's 同期 is a figure in January already.
    for (const auto& [name, row] : weekly("2027-01", "2027-01-27")) EXPECT_TRUE(row["same"].is_number()) << name << row.dump();

    CrawlEnv env{*h.app, profile, clock.clock};
    clock.clock.set_local("2027-02-01 07:00:00");
    run_crawl_job(env, slot_job(7));
    seen = asked();
    EXPECT_EQ(seen["sales"], (Months{"2026-02", "2027-01", "2027-02"}));
    EXPECT_EQ(seen["invoice"], (Months{"2026-02", "2027-01", "2027-02"}));
    auto rows = weekly("2027-02", "2027-02-01");
    ASSERT_EQ(rows.size(), kAccounts.size());
    for (const auto& [name, row] : rows) EXPECT_TRUE(row["same"].is_number()) << name << row.dump();
    // The views' sums hold last February's revenue for every dealer, as the portal has it.
    const json sums = h.value("sales_view_sums", {{"periods", {"2026-02"}}});
    for (const auto& account : kAccounts) {
        double revenue = 0;
        bool found = false;
        for (const auto& r : sums["data"])
            if (r["customer"] == name_of(account)) revenue += r["netRevenue"].get<double>(), found = true;
        EXPECT_TRUE(found) << account;
        EXPECT_NEAR(revenue, portal_revenue(account, "2026-02"), 0.005) << account;
    }
    // Read long after its end, last February is settled: the next slot does not ask it.
    clock.clock.set_local("2027-02-01 21:00:00");
    run_crawl_job(env, slot_job(21));
    seen = asked();
    EXPECT_EQ(seen["sales"].count("2026-02"), 0u);
    EXPECT_EQ(seen["invoice"].count("2026-02"), 0u);
}

// A return posted to an ended month answers 200 and posts its credit bill beside the
// returned line, however the month's lines were held (a full list moves when it grows).
TEST_F(SettlingMonths, AReturnCorrectionPostsItsLineAndItsCreditBill) {
    ClockGuard clock("2027-02-03 10:00:00");
    const std::string period = "2027-01";
    std::size_t lines_before = 0, bills_before = 0;
    {
        std::lock_guard<std::mutex> g(portal().mutex);
        fakes::PortalAccount& a = portal().accounts["tr2005"];
        a.sales[period] = fakes::portal_sales(a, "tr2005", period);
        a.sales[period].shrink_to_fit();  // the return's line does not fit: the list moves
        a.invoices[period] = fakes::portal_invoices(a, "tr2005", period);
        lines_before = a.sales[period].size();
        bills_before = a.invoices[period].size();
    }
    post_correction({{"account", "tr2005"}, {"period", period}, {"kind", "return"}, {"materialCode", "100211"},
                     {"cases", 3}, {"billDate", "2027-02-02"}});
    std::lock_guard<std::mutex> g(portal().mutex);
    const fakes::PortalAccount& a = portal().accounts["tr2005"];
    const auto& lines = a.sales.at(period);
    const auto& bills = a.invoices.at(period);
    ASSERT_EQ(lines.size(), lines_before + 1);
    ASSERT_EQ(bills.size(), bills_before + 1);
    const auto& returned = lines.back();
    const auto& credit = bills.back();
    EXPECT_EQ(returned.material_code, "100211");
    EXPECT_EQ(returned.qty_pieces, -3);
    EXPECT_LT(returned.net_revenue, 0);
    EXPECT_EQ(credit.material_code, "100211");
    EXPECT_EQ(credit.material_name, returned.material_name);
    EXPECT_EQ(credit.bill_date, "2027-02-02");
    EXPECT_EQ(credit.qty, returned.qty_ea);
    EXPECT_NEAR(credit.receivable, returned.taxable, 0.005);
}

}  // namespace
}  // namespace quorin::crawl::testing
