// What a crawl leaves stored, against the fake portal on an injected clock: every month a
// dealer reads becomes exactly what the portal serves for it, a renamed dealer keeps one
// history, the month just ended is read for invoices too, an older folder's last months
// are read once more, and a fetch-log entry that cannot be written is named in the logs.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>

#include "crawl/scheduler.hpp"
#include "fixture.hpp"
#include "desktop/app_commands.hpp"
#include "lan_sync/sync_data.hpp"

namespace quorin::crawl::testing {
namespace {

namespace fs = std::filesystem;
using fakes::PortalFaultKind;

const std::map<std::string, std::string> kAccounts = {{"kd1001", kHeze}, {"kd1002", kCaoxian}};

using Asked = std::map<std::string, std::set<std::string>>;  // account -> periods asked

class StoredMonths : public CrawlTest {
protected:
    // The slots (07:00, 21:00) are the machine's local time and months end in the portal's
    // calendar (UTC+8): on a machine in China both are one clock, as these days are written.
    test::ZoneScope zone_{"Asia/Shanghai"};

    void SetUp() override {
        CrawlTest::SetUp();
        register_records_commands(*h.dispatcher, *h.services);
        add_customer(kHeze, "kd1001", "pass1001");
        add_customer(kCaoxian, "kd1002", "pass1002");
    }

    // The portal's sales lines of an account's month: "code:qty" pairs.
    void serve(const std::string& account, const std::string& period,
               const std::vector<std::pair<std::string, int>>& lines) {
        fakes::PortalAccount a;
        {
            std::lock_guard<std::mutex> g(portal().mutex);
            a = portal().accounts[account];
        }
        auto& month = a.sales[period];
        month.clear();
        for (const auto& [code, qty] : lines) {
            fakes::PortalSalesLine l;
            l.material_code = code;
            l.material_name = "纯牛奶" + code;
            l.qty_ea = qty;
            l.taxable = qty * 2.5;
            month.push_back(l);
        }
        portal().add_account(account, a);
    }
    // Every dealer-month of `periods` stored exactly as the portal serves it, under `names`.
    void expect_as_portal(const std::vector<std::string>& periods, std::map<std::string, std::string> names = kAccounts) {
        for (const auto& [account, name] : names)
            for (const auto& p : periods) EXPECT_EQ(stored_month(name, p), portal_month(account, p)) << name << " " << p;
    }
    Asked asked(const char* page = "sales") {
        Asked out;
        for (const auto& r : portal().log())
            if (r.page == page) out[r.account].insert(r.period);
        return out;
    }
    // "period kind status" of a customer's fetch-log entries, by period and kind; with
    // `reader`, "period kind status account reason".
    std::vector<std::string> fetch_log(const std::string& customer, bool reader = false) {
        auto conn = h.open();
        core::Stmt st(conn, std::string("SELECT period || ' ' || kind || ' ' || status") +
                                (reader ? " || ' ' || COALESCE(account, '-') || COALESCE(' ' || reason, '')" : "") +
                                " FROM fetch_log WHERE customer = ?1 ORDER BY period, kind");
        st.bind(1, customer);
        std::vector<std::string> out;
        while (st.step()) out.push_back(st.text(0));
        return out;
    }
    std::vector<std::string> marks() { return fetch_status_marks(h.dir.data()); }
    void clear_faults() {
        std::lock_guard<std::mutex> g(portal().mutex);
        portal().faults.clear();
    }
    json pull(std::initializer_list<int> list, bool force = false) {
        portal().clear_log();
        json payload = {{"months", months(list)}};
        if (force) payload["force"] = true;
        json r = h.value("crawler_run_period", {{"payload", payload}});
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r;
    }
    json automatic() {
        portal().clear_log();
        json r = h.value("crawler_auto_run");
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r;
    }
};

// A month read again for whatever reason becomes what the portal serves at that read;
// a read that fails or finds no lines leaves the stored month as it was.
TEST_F(StoredMonths, AMonthReadAgainIsStoredAsThePortalServesIt) {
    struct Case {
        const char* what;
        const char* first_read;  // local time of the first pull of October
        std::vector<std::pair<std::string, int>> before, after;
        bool fail_again = false;
        bool force = false;
        const char* stored;       // October afterwards
        const char* log;          // kd1001's October entry
        std::uint64_t inserted, skipped;
    };
    const std::vector<Case> cases = {
        {"read on the 20th, read again in December", "2025-10-20 09:00:00", {{"100234", 10}},
         {{"100234", 100}, {"100245", 2}}, false, false, "100234:100 100245:2", "2025-10 sale ok", 1, 0},
        {"a late correction drops a line", "2025-11-02 09:00:00", {{"100234", 120}, {"100245", 120}},
         {{"100234", 120}}, false, true, "100234:120", "2025-10 sale ok", 0, 1},
        {"two lines of one material", "2025-10-20 09:00:00", {{"100234", 10}}, {{"100234", 10}, {"100234", 14}},
         false, false, "100234:10 100234:14", "2025-10 sale ok", 0, 1},
        {"the read fails", "2025-10-20 09:00:00", {{"100234", 10}}, {{"100234", 100}}, true, false, "100234:10",
         "2025-10 sale fail", 0, 0},
        {"the read finds no lines", "2025-10-20 09:00:00", {{"100234", 10}}, {}, false, false, "100234:10",
         "2025-10 sale no_data", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.open().exec("DELETE FROM sales; DELETE FROM fetch_log; DELETE FROM customers WHERE account = 'kd1002'");
        fs::remove(h.dir.data() / "fetch_status.json");
        clear_faults();
        ClockGuard clock(c.first_read);
        serve("kd1001", "2025-10", c.before);
        pull({10});
        EXPECT_EQ(stored_month(kHeze, "2025-10"), portal_month("kd1001", "2025-10"));

        clock.clock.set_local("2025-12-10 09:00:00");
        serve("kd1001", "2025-10", c.after);
        if (c.fail_again) portal().add_fault({"kd1001", "sales", "2025-10", PortalFaultKind::Status, 1000, "", 0, 500});
        json r = pull({10}, c.force);
        EXPECT_EQ(asked(), (Asked{{"kd1001", {"2025-10"}}}));
        EXPECT_EQ(stored_month(kHeze, "2025-10"), c.stored);
        if (!c.fail_again && !c.after.empty()) {
            EXPECT_EQ(stored_month(kHeze, "2025-10"), portal_month("kd1001", "2025-10"));
        }
        EXPECT_EQ(fetch_log(kHeze), std::vector<std::string>{c.log});
        EXPECT_EQ(r["data"]["totalInserted"], c.inserted);
        EXPECT_EQ(r["data"]["totalSkipped"], c.skipped);
        EXPECT_EQ(r["data"]["failedPeriods"].size(), c.fail_again ? 1u : 0u);
        EXPECT_EQ(marks(), c.fail_again ? std::vector<std::string>{} : std::vector<std::string>{"2025-10"});
        EXPECT_EQ(r["data"]["fetchedPeriods"], json(marks()));
        EXPECT_TRUE(has_line(r["logs"], std::string(kHeze) + "：" + std::to_string(c.fail_again ? 0 : c.after.size()) + " 行"));
        if (c.fail_again) {
            EXPECT_TRUE(has_line(r["logs"], "月份 2025-10 抓取失败：报表导出请求失败 HTTP 500")) << r["logs"].dump();
        }

        // Once read after its end, the month is not asked again.
        if (!c.fail_again) {
            pull({10});
            EXPECT_EQ(asked(), Asked{});
        }
    }
}

// 编辑 renames a dealer: its whole history follows the new name in one step, it is asked
// for no month again, and the views read it once. When another register row keeps the old
// name, only the edited row changes.
TEST_F(StoredMonths, ARenamedDealerKeepsOneHistory) {
    ClockGuard clock("2025-12-10 09:00:00");
    const std::string renamed = "菏泽鲜达商贸（新）";
    pull({10, 11});
    h.open().exec(
        "INSERT INTO sales_plan (period, customer, task, target) VALUES ('2025-12', '菏泽鲜达商贸有限公司', 100, 120);"
        "INSERT INTO customer_region_override (customer, region) VALUES ('菏泽鲜达商贸有限公司', '鲁西南')");
    auto id_of = [&](const std::string& name) { return count("SELECT id FROM customers WHERE name = '" + name + "'"); };

    struct Case {
        const char* what;
        bool other_row_keeps_old_name;
    };
    for (const Case& c : {Case{"the only row of that name", false}, Case{"another row keeps the old name", true}}) {
        SCOPED_TRACE(c.what);
        // The edited row is an account-less duplicate when another row keeps the old name
        // (as an older folder may hold: the register refuses to make one now).
        std::int64_t id = id_of(kHeze);
        if (c.other_row_keeps_old_name) {
            h.open().exec("INSERT INTO customers (name) VALUES ('" + std::string(kHeze) + "')");
            id = count("SELECT MAX(id) FROM customers WHERE name = '" + std::string(kHeze) + "'");
        }
        json edited = h.value("db_update", {{"payload", {{"id", id}, {"data", {{"name", renamed}, {"alias", ""}}}}}});
        EXPECT_EQ(edited, (json{{"ok", true}}));

        json r = pull({10, 11, 12});
        EXPECT_EQ(asked(), (Asked{{"kd1001", {"2025-12"}}, {"kd1002", {"2025-12"}}}));
        const std::string holder = c.other_row_keeps_old_name ? kHeze : renamed;
        const std::string gone = c.other_row_keeps_old_name ? renamed : kHeze;
        expect_as_portal({"2025-10", "2025-11", "2025-12"}, {{"kd1001", holder}, {"kd1002", kCaoxian}});
        EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE customer = '" + gone + "'"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log WHERE customer = '" + gone + "'"), 0);
        EXPECT_EQ(fetch_log(holder), (std::vector<std::string>{"2025-10 sale ok", "2025-11 sale ok", "2025-12 sale ok"}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM sales_plan WHERE customer = '" + holder + "'"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM customer_region_override WHERE customer = '" + holder + "'"), 1);
        EXPECT_EQ(r["data"]["failedPeriods"], json::array());
        EXPECT_EQ(marks(), (std::vector<std::string>{"2025-10", "2025-11"}));

        // The workbook the views read holds the dealer's history once, under one name.
        json master = h.value("sales_read_master");
        std::map<std::string, int> per_customer;
        for (const auto& row : master["data"]) ++per_customer[row["customer"].get<std::string>()];
        EXPECT_EQ(per_customer.count(gone), 0u);
        EXPECT_EQ(per_customer[holder], count("SELECT COUNT(*) FROM sales WHERE customer = '" + holder + "'"));
        EXPECT_EQ(master["data"].size(), std::size_t(count("SELECT COUNT(*) FROM sales")));

        // Back to the old name for the next case.
        if (c.other_row_keeps_old_name) h.open().exec("DELETE FROM customers WHERE account IS NULL");
        else h.value("db_update", {{"payload", {{"id", id_of(renamed)}, {"data", {{"name", kHeze}}}}}});
    }
}

// Two dealers that swap names in one save (the phone's import, the table import) keep
// their own histories, and the next crawl stores each account's months under the name it
// has now: only the current month is asked, of each account, and every month equals what
// the portal serves for the account that now bears the name.
TEST_F(StoredMonths, DealersThatSwapNamesInOneSaveKeepTheirHistoriesThroughTheNextCrawl) {
    ClockGuard clock("2025-12-10 09:00:00");
    for (const char* period : {"2025-10", "2025-11", "2025-12"}) {
        serve("kd1001", period, {{"A", 100}, {"A", 20}});
        serve("kd1002", period, {{"B", 7}});
    }
    const std::map<std::string, std::string> swapped = {{"kd1001", kCaoxian}, {"kd1002", kHeze}};
    const json items = {{{"account", "kd1001"}, {"name", kCaoxian}}, {{"account", "kd1002"}, {"name", kHeze}}};
    struct Case {
        const char* what;
        std::function<bool()> swap;
    };
    const Case cases[] = {
        {"one phone import",
         [&] {
             auto r = lan_sync::import_sync_credentials(json{{"credentials", items}}.dump());
             auto* n = std::get_if<lan_sync::ImportCounts>(&r);
             return n && n->updated == 2 && n->added == 0;
         }},
        {"one table import",
         [&] {
             return h.value("db_bulk_import", {{"payload", {{"rows", items}}}}) ==
                    json{{"data", {{"added", 0}, {"count", 2}, {"updated", 2}}}, {"ok", true}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.open().exec("DELETE FROM sales; DELETE FROM fetch_log; UPDATE customers SET name = CASE account "
                      "WHEN 'kd1001' THEN '" + std::string(kHeze) + "' ELSE '" + kCaoxian + "' END");
        pull({10, 11});
        expect_as_portal({"2025-10", "2025-11"});
        ASSERT_TRUE(c.swap());
        // The histories went with their accounts, before any crawl.
        expect_as_portal({"2025-10", "2025-11"}, swapped);

        json r = pull({10, 11, 12});
        EXPECT_EQ(asked(), (Asked{{"kd1001", {"2025-12"}}, {"kd1002", {"2025-12"}}}));
        expect_as_portal({"2025-10", "2025-11", "2025-12"}, swapped);
        EXPECT_EQ(fetch_log(kHeze, true), (std::vector<std::string>{"2025-10 sale ok kd1002", "2025-11 sale ok kd1002",
                                                                    "2025-12 sale ok kd1002"}));
        EXPECT_EQ(fetch_log(kCaoxian, true), (std::vector<std::string>{"2025-10 sale ok kd1001", "2025-11 sale ok kd1001",
                                                                       "2025-12 sale ok kd1001"}));
        EXPECT_EQ(r["data"]["failedPeriods"], json::array());
        EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT 1 FROM fetch_log GROUP BY period, customer, kind HAVING COUNT(*) > 1)"), 0);
    }
}

// The automatic crawl reads for invoices too the months the current month's estimates
// compare, the month just ended and the same month a year back, of every dealer that has
// not read them since they ended, whatever read its sales; in the week after its end the
// month just ended is read again at most once a day.
TEST_F(StoredMonths, TheComparedMonthsAreReadForInvoicesAtMostOnceADay) {
    auto invoice_lines = [&](const std::string& account, const std::string& period) {
        std::lock_guard<std::mutex> g(portal().mutex);
        std::int64_t n = 0;
        for (const auto& l : fakes::portal_invoices(portal().accounts[account], account, period))
            if (l.material_code.size() >= 6) ++n;
        return n;
    };
    auto stored_invoices = [&](const std::string& customer, const std::string& period) {
        return count("SELECT COUNT(*) FROM sales_invoice WHERE customer = '" + customer + "' AND period = '" + period + "'");
    };
    ClockGuard clock("2025-10-01 06:00:00");
    pull({8, 9});  // all months, read after September ended: its sales need no more reading today
    EXPECT_EQ(asked("invoice"), Asked{});

    clock.clock.set_portal("2025-10-01 07:00:00");
    portal().add_fault({"kd1002", "invoice", "2025-09", PortalFaultKind::Status, 1000, "", 0, 500});
    json first = automatic();
    // last October's lines too, which October's 同期 is estimated from
    EXPECT_EQ(asked(), (Asked{{"kd1001", {"2024-10", "2025-10"}}, {"kd1002", {"2024-10", "2025-10"}}}));
    EXPECT_EQ(asked("invoice"), (Asked{{"kd1001", {"2024-10", "2025-09", "2025-10"}},
                                       {"kd1002", {"2024-10", "2025-09", "2025-10"}}}));
    EXPECT_EQ(first["invoice"]["Ok"]["data"]["failedPeriods"][0]["period"], "2025-09");
    EXPECT_TRUE(has_line(fetch_log(kCaoxian), "2025-09 invoice fail"));
    EXPECT_EQ(stored_invoices(kCaoxian, "2025-09"), 0);

    clear_faults();
    clock.clock.set_portal("2025-10-01 21:00:00");
    automatic();
    EXPECT_EQ(asked("invoice"), (Asked{{"kd1001", {"2025-10"}}, {"kd1002", {"2025-09", "2025-10"}}}));
    for (const auto& [account, name] : kAccounts)
        for (const char* period : {"2024-10", "2025-09"}) {
            EXPECT_EQ(stored_invoices(name, period), invoice_lines(account, period)) << name << " " << period;
            EXPECT_GT(stored_invoices(name, period), 0) << name << " " << period;
        }
    EXPECT_TRUE(has_line(fetch_log(kCaoxian), "2025-09 invoice ok"));

    clock.clock.set_portal("2025-10-02 07:00:00");
    automatic();
    EXPECT_EQ(asked("invoice"), (Asked{{"kd1001", {"2025-09", "2025-10"}}, {"kd1002", {"2025-09", "2025-10"}}}));
    clock.clock.set_local("2025-10-02 21:00:00");
    automatic();
    EXPECT_EQ(asked("invoice"), (Asked{{"kd1001", {"2025-10"}}, {"kd1002", {"2025-10"}}}));
    // The invoice pull of the page still asks every month of every dealer.
    portal().clear_log();
    h.value("crawler_run_invoice_period", {{"payload", {{"months", months({9})}}}});
    EXPECT_EQ(asked("invoice"), (Asked{{"kd1001", {"2025-09"}}, {"kd1002", {"2025-09"}}}));
}

// A data folder of an older version read its months before they ended: the first crawl
// reads the previous month once more (and marks every month all dealers have read), never
// the months that ended before it; the current month is not taken as read.
TEST_F(StoredMonths, AnOlderFoldersPreviousMonthIsReadOnceMore) {
    struct Case {
        const char* what;
        const char* status_file;  // nullptr: none
        std::vector<std::string> marks_after;
        bool automatic = false;  // the first crawl is the automatic one, not 全部
    };
    const Case cases[] = {
        {"no status file", nullptr, {"2025-10", "2025-11"}},
        // A month the old file marks but no present dealer's entry says was read is no
        // longer marked once the marks are taken from the fetch log.
        {"a status file", R"({"2025-09": "2025-10-01T00:00:00.000Z"})", {"2025-10", "2025-11"}},
        // The older version's months long ended count as settled too: the automatic crawl
        // does not read October again as a month read in the week after its end.
        // It reads last December too, which December's 同期 is estimated from.
        {"the automatic crawl first", nullptr, {"2024-12", "2025-10", "2025-11"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.open().exec("DELETE FROM sales; DELETE FROM fetch_log");
        fs::remove(h.dir.data() / "fetch_status.json");
        if (c.status_file) std::ofstream(h.dir.data() / "fetch_status.json") << c.status_file;
        // What the older version stored on November 20th, with entries that carry no time.
        for (const auto& [account, name] : kAccounts) {
            auto conn = h.open();
            for (const char* period : {"2025-10", "2025-11", "2025-12"}) {
                core::Stmt st(conn, "INSERT INTO sales (period, customer, materialCode, qtyEA) VALUES (?1, ?2, '100200', 24)");
                st.bind(1, period).bind(2, name);
                st.run();
                core::Stmt log(conn, "INSERT INTO fetch_log (period, customer, kind, status) VALUES (?1, ?2, 'sale', 'ok')");
                log.bind(1, period).bind(2, name);
                log.run();
            }
        }
        ClockGuard clock("2025-12-10 09:00:00");
        json r = c.automatic ? automatic()["sale"]["Ok"] : pull({10, 11, 12});
        const std::set<std::string> read = c.automatic ? std::set<std::string>{"2024-12", "2025-11", "2025-12"}
                                                       : std::set<std::string>{"2025-11", "2025-12"};
        EXPECT_EQ(asked(), (Asked{{"kd1001", read}, {"kd1002", read}}));
        expect_as_portal({"2025-11", "2025-12"});
        EXPECT_EQ(stored_month(kHeze, "2025-10"), "100200:24");  // read after it ended: kept
        EXPECT_EQ(marks(), c.marks_after);
        EXPECT_EQ(r["data"]["fetchedPeriods"], json(c.marks_after));
        EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log WHERE written_at IS NULL OR substr(written_at, 1, 19) > '2025-12-10 09:00:00'"), 0);

        clock.clock.set_portal("2025-12-11 07:00:00");
        pull({10, 11, 12});
        EXPECT_EQ(asked(), (Asked{{"kd1001", {"2025-12"}}, {"kd1002", {"2025-12"}}}));
    }
}

// A fetch-log entry that cannot be written is named in the crawl's logs. When the month's
// "fail" entry cannot be written either (a full disk: a trigger stands in for it, on the
// entry alone, on the lines too, or on every write of the log from before the crawl, the
// mark that the month is being read again included), the earlier read's "ok" does not
// stand for the new read: the month counts as not read, and the next plain crawl asks it
// again.
TEST_F(StoredMonths, AFetchLogWriteThatFailsIsNamedInTheLogs) {
    struct Case {
        const char* what;
        bool lines_fail, mark_fails;
    };
    for (const Case c : {Case{"the entry alone", false, false}, Case{"the lines and the entry", true, false},
                         Case{"the mark, the lines and the entry", true, true}}) {
        SCOPED_TRACE(c.what);
        h.open().exec("DELETE FROM sales; DELETE FROM fetch_log; DROP TRIGGER IF EXISTS log_full; "
                      "DROP TRIGGER IF EXISTS lines_full; DROP TRIGGER IF EXISTS mark_full");
        ClockGuard clock("2025-12-10 09:00:00");
        serve("kd1002", "2025-11", {{"100234", 10}});
        pull({11});
        serve("kd1002", "2025-11", {{"100234", 10}, {"100245", 30}});
        h.open().exec("CREATE TRIGGER log_full BEFORE INSERT ON fetch_log WHEN NEW.customer = '曹县乳品配送中心' "
                      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        if (c.lines_fail)
            h.open().exec("CREATE TRIGGER lines_full BEFORE INSERT ON sales WHEN NEW.customer = '曹县乳品配送中心' "
                          "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        if (c.mark_fails)
            h.open().exec("CREATE TRIGGER mark_full BEFORE UPDATE ON fetch_log BEGIN "
                          "SELECT RAISE(ABORT, 'database or disk is full'); END");
        json r = pull({11}, true);
        const std::string told = "数据不符合数据库的要求，未能保存（database or disk is full）";
        EXPECT_TRUE(has_line(r["logs"], std::string(kCaoxian) + "：期间 2025-11 的抓取记录写入失败：" + told))
            << r["logs"].dump();
        EXPECT_EQ(r["data"]["failedPeriods"][0]["period"], "2025-11") << r.dump();
        // Without its mark the earlier read's entry stands in the log, taken as read no longer.
        EXPECT_EQ(fetch_log(kCaoxian), std::vector<std::string>{c.mark_fails ? "2025-11 sale ok" : "2025-11 sale fail"});
        EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log WHERE customer = '曹县乳品配送中心' AND written_at IS NOT NULL"), 1);
        EXPECT_EQ(stored_month(kCaoxian, "2025-11"), "100234:10");  // the earlier read stays stored
        EXPECT_EQ(marks(), std::vector<std::string>{});

        // The disk has room again: a plain crawl asks that month of that dealer alone.
        h.open().exec("DROP TRIGGER log_full; DROP TRIGGER IF EXISTS lines_full; DROP TRIGGER IF EXISTS mark_full");
        pull({11});
        EXPECT_EQ(asked(), (Asked{{"kd1002", {"2025-11"}}}));
        EXPECT_EQ(fetch_log(kCaoxian), std::vector<std::string>{"2025-11 sale ok"});
        expect_as_portal({"2025-11"});
        EXPECT_EQ(marks(), std::vector<std::string>{"2025-11"});
    }
}

}  // namespace
}  // namespace quorin::crawl::testing

namespace quorin::crawl::testing {
namespace {

// A month whose lines were read but could not be stored (a full disk, a refused write;
// a trigger stands in for both, as a full disk cannot be made in a test) is a failed read:
// its entry says "fail" with the reason, the reply and its texts name it, nothing of it
// is stored, and the next crawl asks it again and stores it.
TEST_F(StoredMonths, AMonthThatCouldNotBeStoredIsAFailedReadAndIsAskedAgain) {
    struct Case {
        const char* what;
        bool invoices;
        const char* error;
    };
    const Case cases[] = {
        {"sales, full disk", false, "database or disk is full"},
        {"sales, refused write", false, "attempt to write a readonly database"},
        {"invoices, full disk", true, "database or disk is full"},
        {"invoices, refused write", true, "attempt to write a readonly database"},
    };
    // The user reads what failed in Chinese, the database's own words after it (a trigger's
    // refusal is a constraint to SQLite, whatever its text says).
    auto told = [](const std::string& error) { return "数据不符合数据库的要求，未能保存（" + error + "）"; };
    auto stored_invoices = [&](const std::string& customer) {
        return count("SELECT COUNT(*) FROM sales_invoice WHERE customer = '" + customer + "' AND period = '2025-11'");
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.open().exec("DELETE FROM sales; DELETE FROM sales_invoice; DELETE FROM fetch_log; DROP TRIGGER IF EXISTS full");
        fs::remove(h.dir.data() / "fetch_status.json");
        ClockGuard clock("2025-12-10 09:00:00");
        serve("kd1002", "2025-11", {{"100234", 10}});
        pull({10, 11});
        h.value("crawler_run_invoice_period", {{"payload", {{"months", months({11})}}}});
        const std::int64_t invoices_before = stored_invoices(kCaoxian);

        // The portal now lists more for 曹县's November; its store fails.
        serve("kd1002", "2025-11", {{"100234", 10}, {"100245", 30}});
        const std::string table = c.invoices ? "sales_invoice" : "sales";
        h.open().exec("CREATE TRIGGER full BEFORE INSERT ON " + table + " WHEN NEW.customer = '曹县乳品配送中心' "
                      "BEGIN SELECT RAISE(ABORT, '" + c.error + "'); END");
        portal().clear_log();
        json r = c.invoices ? h.value("crawler_run_invoice_period", {{"payload", {{"months", months({11})}}}})
                            : pull({11}, true);
        const json& d = r["data"];
        const std::string lines = c.invoices ? "3" : "2";
        const std::string reason = "已读取 " + lines + " 行，但未能存入本地数据：" + told(c.error);
        EXPECT_EQ(d["successCount"], 1) << r.dump();
        EXPECT_EQ(d["failCount"], 1);
        EXPECT_EQ(d["failedPeriods"], (json{{{"period", "2025-11"}, {"reason", std::string(kCaoxian) + "：" + reason}}}));
        EXPECT_EQ(d["failedEveryMonth"], (json{{{"name", kCaoxian}, {"reason", reason}}}));
        EXPECT_TRUE(has_line(r["logs"], std::string(kCaoxian) + "：月份 2025-11 " + reason)) << r["logs"].dump();
        EXPECT_TRUE(has_line(r["logs"], "抓取失败的期间：2025-11"));
        // The dealer's count says what was read and what was stored, never the one for the other.
        EXPECT_TRUE(has_line(r["logs"], std::string(kCaoxian) + "：读取 " + lines + (c.invoices ? " 行开票对账" : " 行") +
                                            "，存入 0 行")) << r["logs"].dump();
        const std::string kind = c.invoices ? "invoice" : "sale";
        EXPECT_TRUE(has_line(fetch_log(kCaoxian, true), "2025-11 " + kind + " fail kd1002 " + reason))
            << json(fetch_log(kCaoxian, true)).dump();
        // Nothing of the read is stored: the month stays as it was.
        if (c.invoices) {
            EXPECT_EQ(stored_invoices(kCaoxian), invoices_before);
        } else {
            EXPECT_EQ(stored_month(kCaoxian, "2025-11"), "100234:10");
            EXPECT_EQ(marks(), std::vector<std::string>{"2025-10"});
            EXPECT_EQ(d["fetchedPeriods"], json{"2025-10"});
            EXPECT_EQ(d["totalInserted"], 0);
        }

        // The write works again: the month is asked again of that dealer alone, and stored
        // (the automatic crawl asks last December's invoices of both, never read).
        h.open().exec("DROP TRIGGER full");
        json again = c.invoices ? automatic()["invoice"]["Ok"] : pull({11});
        EXPECT_EQ(asked(c.invoices ? "invoice" : "sales"),
                  c.invoices ? (Asked{{"kd1001", {"2024-12", "2025-12"}}, {"kd1002", {"2024-12", "2025-11", "2025-12"}}})
                             : (Asked{{"kd1002", {"2025-11"}}}));
        EXPECT_EQ(again["data"]["failedPeriods"], json::array());
        EXPECT_TRUE(has_line(fetch_log(kCaoxian, true), "2025-11 " + kind + " ok kd1002"));
        if (c.invoices) {
            EXPECT_EQ(stored_invoices(kCaoxian), 3);
        } else {
            expect_as_portal({"2025-10", "2025-11"});
            EXPECT_EQ(marks(), (std::vector<std::string>{"2025-10", "2025-11"}));
        }
    }
}

// A dealer renamed with 编辑, or swapped with another in one phone import, while the crawl
// is reading its month: the month's rows and its entry are written under the name it has
// then, nothing is blocked or left under the old name, and the reply counts what happened.
TEST_F(StoredMonths, ARenameDuringACrawlMovesEveryRow) {
    const std::string renamed = "曹县乳品配送中心（新）";
    struct Edit {
        const char* what;
        std::function<void()> apply;
        std::map<std::string, std::string> names;  // account -> name after the edit
    };
    const Edit edits[] = {
        {"编辑 renames the dealer being read",
         [&] {
             const std::int64_t id = count("SELECT id FROM customers WHERE account = 'kd1002'");
             EXPECT_EQ(h.value("db_update", {{"payload", {{"id", id}, {"data", {{"name", renamed}}}}}}), (json{{"ok", true}}));
         },
         {{"kd1001", kHeze}, {"kd1002", renamed}}},
        {"one phone import swaps it with a dealer already read",
         [&] {
             const json items = {{{"account", "kd1001"}, {"name", kCaoxian}}, {{"account", "kd1002"}, {"name", kHeze}}};
             auto r = lan_sync::import_sync_credentials(json{{"credentials", items}}.dump());
             EXPECT_TRUE(std::holds_alternative<lan_sync::ImportCounts>(r));
         },
         {{"kd1001", kCaoxian}, {"kd1002", kHeze}}},
    };
    for (const Edit& edit : edits) {
        for (bool invoices : {false, true}) {
            SCOPED_TRACE(std::string(edit.what) + (invoices ? ", invoices" : ", sales"));
            h.open().exec("DELETE FROM sales; DELETE FROM sales_invoice; DELETE FROM fetch_log;"
                          "UPDATE customers SET name = CASE account WHEN 'kd1001' THEN '" + std::string(kHeze) +
                          "' ELSE '" + kCaoxian + "' END");
            ClockGuard clock("2025-12-10 09:00:00");
            pull({10});
            portal().add_fault({"kd1002", invoices ? "invoice" : "sales", "2025-11", PortalFaultKind::Hold, 1, "", 0});
            portal().clear_log();
            auto running = start(invoices ? "crawler_run_invoice_period" : "crawler_run_period",
                                 {{"payload", {{"months", months({10, 11})}, {"force", true}}}});
            ASSERT_TRUE(portal().wait_held(1));
            edit.apply();
            portal().release_held();
            json r = running.get().value();
            EXPECT_EQ(r["data"]["successCount"], 2) << r.dump();
            EXPECT_EQ(r["data"]["failCount"], 0);
            for (const auto& line : r["logs"]) EXPECT_EQ(line.get<std::string>().find("未在凭证中"), std::string::npos) << line;
            const std::string name = edit.names.at("kd1002");
            EXPECT_TRUE(has_line(r["logs"], name + (invoices ? "：6 行开票对账" : "：8 行"))) << r["logs"].dump();
            // No row and no entry is left under a name no account has now, and every
            // entry of a name is its account's.
            for (const char* table : {"sales", "sales_invoice", "fetch_log"})
                EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table +
                                " WHERE customer NOT IN (SELECT name FROM customers)"), 0) << table;
            const std::string kind = invoices ? "invoice" : "sale";
            std::vector<std::string> want = {"2025-10 " + kind + " ok kd1002", "2025-11 " + kind + " ok kd1002"};
            if (invoices) want.insert(want.begin() + 1, "2025-10 sale ok kd1002");
            EXPECT_EQ(fetch_log(name, true), want);
            for (const auto& entry : fetch_log(edit.names.at("kd1001"), true))
                EXPECT_NE(entry.find(" kd1001"), std::string::npos) << entry;
            if (invoices) {
                EXPECT_EQ(count("SELECT COUNT(*) FROM sales_invoice WHERE customer = '" + name + "'"), 6);
            } else {
                expect_as_portal({"2025-10", "2025-11"}, edit.names);
            }
        }
    }
}

// A dealer whose account changes (编辑, or deleted and added again under its name) is
// asked for every month its new account has not read, and its months become what that
// account reads; the old account's entries say nothing of the new one.
TEST_F(StoredMonths, ADealerWhoseAccountChangesIsAskedEveryMonthOfItsNewAccount) {
    // The new account has nothing for October: the old account's October goes.
    fakes::PortalAccount other;
    other.password = "pass2002";
    other.customer = kCaoxian;
    other.only_listed = true;
    other.sales["2025-11"] = fakes::generated_sales("kd2002", "2025-11");
    portal().add_account("kd2002", other);
    struct Case {
        const char* what;
        const char* change;
    };
    const Case cases[] = {
        {"编辑 changes the account",
         "UPDATE customers SET account = 'kd2002', credential = 'cGFzczIwMDI=' WHERE account = 'kd1002'"},
        {"deleted and added again", "DELETE FROM customers WHERE account = 'kd1002'; INSERT INTO customers (name, "
                                    "account, credential) VALUES ('曹县乳品配送中心', 'kd2002', 'cGFzczIwMDI=')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.open().exec("DELETE FROM sales; DELETE FROM fetch_log; DELETE FROM customers WHERE name = '曹县乳品配送中心'");
        add_customer(kCaoxian, "kd1002", "pass1002");
        ClockGuard clock("2025-12-10 09:00:00");
        pull({10, 11});
        h.open().exec(c.change);
        json r = pull({10, 11});
        EXPECT_EQ(asked(), (Asked{{"kd2002", {"2025-10", "2025-11"}}}));
        expect_as_portal({"2025-10", "2025-11"}, {{"kd1001", kHeze}, {"kd2002", kCaoxian}});
        EXPECT_EQ(fetch_log(kCaoxian, true), (std::vector<std::string>{"2025-10 sale no_data kd2002", "2025-11 sale ok kd2002"}));
        EXPECT_EQ(stored_month(kCaoxian, "2025-10"), "");
        EXPECT_EQ(r["data"]["successCount"], 1);
        EXPECT_EQ(marks(), (std::vector<std::string>{"2025-10", "2025-11"}));
        pull({10, 11});
        EXPECT_EQ(asked(), Asked{});
    }

    // A read of the new account that failed is no read: the old account's October stays.
    h.open().exec("DELETE FROM sales; DELETE FROM fetch_log; DELETE FROM customers WHERE name = '曹县乳品配送中心'");
    add_customer(kCaoxian, "kd1002", "pass1002");
    ClockGuard clock("2025-12-10 09:00:00");
    pull({10, 11});
    const std::string october = stored_month(kCaoxian, "2025-10");
    ASSERT_NE(october, "");
    h.open().exec(cases[0].change);
    portal().add_fault({"kd2002", "sales", "2025-10", PortalFaultKind::Status, 1000, "", 0, 500});
    pull({10, 11});
    EXPECT_EQ(stored_month(kCaoxian, "2025-10"), october);
    clear_faults();
}

// A dealer added who has read nothing: the months the others read stay unmarked until it
// has read them; the automatic crawl asks it the month just ended and the current one and
// leaves older months to the all-months pull.
TEST_F(StoredMonths, ADealerAddedWithdrawsTheMarksOfMonthsItHasNotRead) {
    ClockGuard clock("2025-12-10 09:00:00");
    pull({10, 11});
    EXPECT_EQ(marks(), (std::vector<std::string>{"2025-10", "2025-11"}));
    add_customer("郓城县惠民副食批发部", "kd1003", "pass1003");
    json r = automatic();
    // (and last December, which December's 同期 is estimated from, of every dealer)
    EXPECT_EQ(asked(), (Asked{{"kd1001", {"2024-12", "2025-12"}}, {"kd1002", {"2024-12", "2025-12"}},
                              {"kd1003", {"2024-12", "2025-11", "2025-12"}}}));
    EXPECT_EQ(marks(), (std::vector<std::string>{"2024-12", "2025-11"}));
    EXPECT_EQ(r["sale"]["Ok"]["data"]["fetchedPeriods"], (json{"2024-12", "2025-11"}));
    json all = pull({10, 11, 12});
    EXPECT_EQ(asked(), (Asked{{"kd1001", {"2025-12"}}, {"kd1002", {"2025-12"}}, {"kd1003", {"2025-10", "2025-12"}}}));
    EXPECT_EQ(marks(), (std::vector<std::string>{"2024-12", "2025-10", "2025-11"}));
    EXPECT_EQ(all["data"]["fetchedPeriods"], (json{"2024-12", "2025-10", "2025-11"}));
}

// Every ended month an account last read before it ended is read again by the next
// automatic crawl, however long the program was away: closed (started again on April 1st)
// or running while the clock jumps (a laptop asleep from February 2nd to April 1st).
TEST_F(StoredMonths, AfterAnAbsenceEveryMonthReadBeforeItsEndIsReadAgain) {
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "running while the clock jumps" : "closed");
        h.open().exec("DELETE FROM sales; DELETE FROM sales_invoice; DELETE FROM fetch_log; DELETE FROM crawl_runs");
        fs::remove(h.dir.data() / "fetch_status.json");
        ClockGuard clock("2027-01-30 09:00:00");
        serve("kd1001", "2027-02", {{"100234", 10}});
        automatic();
        CrawlEnv env{*h.app, profile, clock.clock};
        json back;
        if (!running) {
            clock.clock.set_local("2027-02-02 09:00:00");
            automatic();
            serve("kd1001", "2027-02", {{"100234", 10}, {"100245", 26}});  // its last 26 days
            clock.clock.set_local("2027-04-01 09:00:00");
            back = automatic()["sale"]["Ok"];
        } else {
            clock.clock.set_local("2027-02-02 06:59:00");
            test::FixedClock jump, stop;
            jump.set_local("2027-02-02 07:05:00");
            stop.set_local("2027-04-01 07:05:00");
            bool jumped = false;
            SchedulerHooks hooks{[&](std::int64_t ms) {
                                     clock.clock.sleep_ms(ms);
                                     if (!jumped && clock.clock.now_ms() >= jump.now_ms()) {
                                         jumped = true;
                                         serve("kd1001", "2027-02", {{"100234", 10}, {"100245", 26}});
                                         portal().clear_log();
                                         clock.clock.set_local("2027-04-01 06:59:30");
                                     }
                                     return clock.clock.now_ms() < stop.now_ms();
                                 },
                                 [&](const CrawlJob& job) {
                                     EXPECT_EQ(job, slot_job(7));
                                     run_crawl_job(env, job);
                                 }};
            schedule_loop(env, hooks);
            ASSERT_TRUE(jumped);
            EXPECT_EQ(count("SELECT COUNT(*) FROM crawl_runs WHERE status = 'ok'"), 2);
        }
        // January (read on February 2nd, before it settled), February (read on its 2nd),
        // March (never read, the month just ended) and April, and last April, which April's
        // 同期 is estimated from.
        const std::set<std::string> months = {"2026-04", "2027-01", "2027-02", "2027-03", "2027-04"};
        EXPECT_EQ(asked(), (Asked{{"kd1001", months}, {"kd1002", months}}));
        EXPECT_EQ(asked("invoice"), (Asked{{"kd1001", months}, {"kd1002", months}}));
        expect_as_portal({"2027-01", "2027-02", "2027-03"});
        EXPECT_EQ(stored_month(kHeze, "2027-02"), "100234:10 100245:26");
        EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log WHERE period = '2027-02' AND status = 'ok' AND "
                        "written_at >= '2027-03-01 00:00:00'"),
                  4);
        // the same months a year earlier of January, February and April too
        EXPECT_EQ(marks(), (std::vector<std::string>{"2026-01", "2026-02", "2026-04", "2026-12", "2027-01", "2027-02", "2027-03"}));
        if (!running) {
            EXPECT_EQ(back["logs"][0], "开始抓取未抓取过的期间：2026-04、2027-01、2027-02、2027-03、2027-04");
            EXPECT_EQ(back["data"]["fetchedPeriods"], json(marks()));
            EXPECT_EQ(back["data"]["failedPeriods"], json::array());
        }
        // January, read again long after its first week, is settled: never asked again.
        clock.clock.set_local("2027-04-01 21:00:00");
        automatic();
        EXPECT_EQ(asked(), (Asked{{"kd1001", {"2027-04"}}, {"kd1002", {"2027-04"}}}));
    }
}

// One folder, written in Shanghai, opened at one instant (01:41 of New Year's Day in China,
// still the last day of the year in Los Angeles) in four zones: every view the page reads
// answers the same, the same months are current and ended (the next automatic crawl asks
// the same), no stored time moves, and the schedule panel sees the run of the evening
// before in its own day.
TEST_F(StoredMonths, OneFolderReadsAlikeInEveryZone) {
    register_plugin_commands(*h.dispatcher, *h.services);
    ClockGuard clock("2026-12-31 21:00:05");
    run_crawl_job(CrawlEnv{*h.app, profile, clock.clock}, slot_job(21));
    clock.clock.set_portal("2027-01-01 01:41:20");
    automatic();
    auto stored_times = [&] {
        std::vector<std::string> out;
        auto conn = h.open();
        core::Stmt st(conn, "SELECT customer || ' ' || period || ' ' || kind || ' ' || written_at FROM fetch_log "
                            "UNION ALL SELECT run_date || ' ' || slot || ' ' || started_at || ' ' || finished_at "
                            "FROM crawl_runs ORDER BY 1");
        while (st.step()) out.push_back(st.text(0));
        return out;
    };
    const json periods = {"2026-01", "2026-12", "2027-01"};
    auto views = [&] {
        // A month read again is stored anew: its bills keep everything but their row ids
        // and their place in the list.
        json invoices = h.value("db_get_invoice_sales", {{"periods", periods}});
        for (auto& bill : invoices["data"]) bill.erase("id");
        std::sort(invoices["data"].begin(), invoices["data"].end(),
                  [](const json& a, const json& b) { return a.dump() < b.dump(); });
        return json{{"master", h.value("sales_read_master", {{"periods", periods}})},
                    {"invoices", invoices},
                    {"weekly", h.value("report_get_weekly_data", {{"period", "2027-01"}})},
                    {"weeklyEnded", h.value("report_get_weekly_data", {{"period", "2026-12"}})}};
    };
    const auto times = stored_times();
    const json shanghai = views();
    ASSERT_EQ(shanghai["weekly"]["ok"], true) << shanghai["weekly"].dump();
    ASSERT_FALSE(shanghai["invoices"]["data"].empty());
    struct Case {
        const char* tz;
        const char* last_run_date;
        std::vector<int> today;  // the slots of today's runs as the schedule panel is told
    };
    const Case cases[] = {
        {"Asia/Shanghai", "2026-12-31", {}},
        {"UTC", "2026-12-31", {7}},                  // 13:00 there
        {"America/Los_Angeles", "2026-12-31", {0}},  // 05:00, before the first slot
        {"Pacific/Kiritimati", "2027-01-01", {0}},   // 03:00 of New Year's Day
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        test::ZoneScope zone(c.tz);
        const json seen = views();
        for (const char* view : {"master", "invoices", "weekly", "weeklyEnded"}) EXPECT_EQ(seen[view], shanghai[view]) << view;
        json status = desktop::app_get_schedule_status()["data"];
        EXPECT_EQ(status["lastRunDate"], c.last_run_date);
        std::vector<int> today;
        for (const auto& run : status["todayRuns"]) today.push_back(run["slot"].get<int>());
        EXPECT_EQ(today, c.today);
        automatic();
        // The new month; December, read on its last day, was read again today already.
        EXPECT_EQ(asked(), (Asked{{"kd1001", {"2027-01"}}, {"kd1002", {"2027-01"}}}));
        EXPECT_EQ(asked("invoice"), (Asked{{"kd1001", {"2027-01"}}, {"kd1002", {"2027-01"}}}));
        EXPECT_EQ(stored_times(), times);
    }
}

}  // namespace
}  // namespace quorin::crawl::testing
