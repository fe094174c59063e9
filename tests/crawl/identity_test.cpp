// Who a dealer is, through the commands against the fake portal: from one folder of three
// dealers read for three months, each way a name or an account can move, vanish or arrive
// wrong, then a crawl without force. After each, every register row's months hold exactly
// what the portal serves for its account, a deleted dealer's history is left as it was,
// nothing is stored twice, and the reply, the fetch log and the log say what happened; a
// refused write names the field or the holder and stores nothing.
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "core/schema.hpp"
#include "fixture.hpp"
#include "lan_sync/sync_data.hpp"

namespace quorin::crawl::testing {
namespace {

using fakes::PortalFaultKind;
using Asked = std::map<std::string, std::set<std::string>>;  // account -> ended months asked

const std::vector<std::string> kMonths = {"2025-09", "2025-10", "2025-11", "2025-12"};

class DealerIdentity : public CrawlTest {
protected:
    void SetUp() override {
        CrawlTest::SetUp();
        register_records_commands(*h.dispatcher, *h.services);
        for (const char* a : {"a1", "a2", "a3", "a4"}) {
            fakes::PortalAccount account;
            account.password = std::string("pw-") + a;
            account.customer = std::string("门户客户") + a;
            portal().add_account(a, account);
        }
    }

    // Three dealers, each read for September to November, sales and invoices.
    void fresh_folder() {
        h.open().exec("DELETE FROM customers; DELETE FROM sales; DELETE FROM sales_invoice; DELETE FROM fetch_log");
        add_customer("甲", "a1", "pw-a1");
        add_customer("乙", "a2", "pw-a2");
        add_customer("丙", "a3", "pw-a3");
        const json payload = {{"payload", {{"months", months({9, 10, 11})}}}};
        ASSERT_EQ(h.value("crawler_run_period", payload)["data"]["failCount"], 0);
        ASSERT_EQ(h.value("crawler_run_invoice_period", payload)["data"]["failCount"], 0);
    }

    std::int64_t id_of(const std::string& name) { return count("SELECT id FROM customers WHERE name = '" + name + "'"); }
    json update(const std::string& name, json data) {
        return h.value("db_update", {{"payload", {{"id", id_of(name)}, {"data", std::move(data)}}}});
    }
    json phone(json items) {
        auto r = lan_sync::import_sync_credentials(json{{"credentials", std::move(items)}}.dump());
        if (auto* refused = std::get_if<std::string>(&r)) return json{{"error", *refused}, {"ok", false}};
        if (std::holds_alternative<lan_sync::BodyRefused>(r)) return json{{"error", "body refused"}, {"ok", false}};
        return json{{"ok", true}};
    }

    // "code:qty" of a stored month, sorted, and of what the portal serves.
    std::multiset<std::string> stored(const char* table, const std::string& customer, const std::string& period) {
        auto conn = h.open();
        core::Stmt st(conn, std::string("SELECT materialCode, CAST(qtyEA AS INTEGER) FROM ") + table +
                                " WHERE customer = ?1 AND period = ?2");
        st.bind(1, customer).bind(2, period);
        std::multiset<std::string> out;
        while (st.step()) out.insert(st.text(0) + ":" + std::to_string(st.int64(1)));
        return out;
    }
    std::multiset<std::string> served(bool invoices, const std::string& account, const std::string& period) {
        std::lock_guard<std::mutex> g(portal().mutex);
        const fakes::PortalAccount& a = portal().accounts[account];
        std::multiset<std::string> out;
        if (!invoices) {
            for (const auto& l : fakes::portal_sales(a, account, period))
                out.insert(l.material_code + ":" + std::to_string(l.qty_ea));
        } else {
            // Codes shorter than six bytes are freight and discount lines, never stored.
            for (const auto& l : fakes::portal_invoices(a, account, period))
                if (l.material_code.size() >= 6) out.insert(l.material_code + ":" + std::to_string(l.qty));
        }
        return out;
    }
    // Every stored line of a name, for telling a history left alone.
    std::string history(const std::string& name) {
        auto conn = h.open();
        core::Stmt st(conn, "SELECT group_concat(x, ' ') FROM (SELECT period || materialCode || qtyEA AS x FROM sales "
                            "WHERE customer = ?1 UNION ALL SELECT period || materialCode || qtyEA FROM sales_invoice "
                            "WHERE customer = ?1 ORDER BY 1)");
        st.bind(1, name);
        return st.step() && !st.is_null(0) ? st.text(0) : "";
    }
    std::vector<std::pair<std::string, std::string>> register_rows() {
        auto conn = h.open();
        core::Stmt st(conn, "SELECT name, account FROM customers ORDER BY id");
        std::vector<std::pair<std::string, std::string>> out;
        while (st.step()) out.emplace_back(st.text(0), st.text(1));
        return out;
    }
};

TEST_F(DealerIdentity, EveryWayADealerCanMoveEndsWithItsOwnMonths) {
    ClockGuard clock("2025-12-10 09:00:00");
    const std::string needs_name = "请填写送达方描述（客户名称）";
    struct Case {
        const char* what;
        std::function<json()> act;  // before the crawl, or while it holds 乙's current month
        std::string refusal;        // the act's error; empty: it is stored
        Asked asked;                // the ended months the crawl without force asks
        std::string during = "";    // "sales", "invoice": the act runs while that crawl reads 乙 (a2)
        std::vector<std::string> deleted = {};  // names whose history must stay as it was
    };
    auto del = [&](const std::string& name) {
        EXPECT_EQ(h.value("db_delete", {{"payload", {{"id", id_of(name)}}}}), (json{{"ok", true}}));
    };
    const std::string kept = "客户名称「乙」下仍保存着已删除客户的历史数据";
    const Case cases[] = {
        {"编辑 renames onto a deleted dealer's name",
         [&] { del("乙"); return update("甲", {{"name", "乙"}}); }, kept + "，未保存", {}, "", {"乙"}},
        {"a table import renames onto it",
         [&] { del("乙"); return h.value("db_bulk_import", {{"payload", {{"rows", {{{"account", "a1"}, {"name", "乙"}}}}}}}); },
         "第 1 行（账号 a1）：" + kept + "，未导入任何客户", {}, "", {"乙"}},
        {"the phone renames onto it",
         [&] { del("乙"); return phone({{{"account", "a1"}, {"name", "乙"}}}); }, "导入失败：" + kept + "，未保存", {}, "",
         {"乙"}},
        {"a dealer added again under its name with a new account",
         [&] { del("乙"); return h.value("db_add", {{"payload", {{"name", "乙"}, {"account", "a4"}, {"credential", "pw-a4"}}}}); },
         "", {{"a4", {"2025-09", "2025-10", "2025-11"}}}},
        {"a deleted dealer's account added under another name",
         [&] { del("乙"); return h.value("db_add", {{"payload", {{"name", "丁"}, {"account", "a2"}, {"credential", "pw-a2"}}}}); },
         "", {{"a2", {"2025-09", "2025-10", "2025-11"}}}, "", {"乙"}},
        {"accounts swapped through a spare one with 编辑",
         [&] {
             for (auto [name, account] : {std::pair{"甲", "a9"}, {"乙", "a1"}, {"甲", "a2"}}) {
                 json r = update(name, {{"account", account}, {"credential", std::string("pw-") + account}});
                 if (r != json{{"ok", true}}) return r;
             }
             return json{{"ok", true}};
         },
         "", {{"a1", {"2025-09", "2025-10", "2025-11"}}, {"a2", {"2025-09", "2025-10", "2025-11"}}}},
        {"two dealers swap names in one table import",
         [&] { return h.value("db_bulk_import", {{"payload", {{"rows", {{{"account", "a1"}, {"name", "乙"}}, {{"account", "a2"}, {"name", "甲"}}}}}}}); },
         "", {}},
        {"two names of white space only in a table import",
         [&] { return h.value("db_bulk_import", {{"payload", {{"rows", {{{"account", "a9"}, {"name", " "}}, {{"account", "a10"}, {"name", " "}}}}}}}); },
         "第 1 行（账号 a9）：" + needs_name + "，未导入任何客户", {}},
        {"a full-width space for a name",
         [&] { return h.value("db_add", {{"payload", {{"name", "\u3000"}, {"account", "a9"}}}}); }, needs_name + "，未保存", {}},
        {"an account typed with a space",
         [&] { return h.value("db_add", {{"payload", {{"name", "丁"}, {"account", "a1 "}}}}); },
         "客户账号「a1」已被另一条客户记录（甲）使用，未保存", {}},
        {"a table import of an account without a name",
         [&] { return h.value("db_bulk_import", {{"payload", {{"rows", {{{"account", "a7"}}}}}}}); },
         "第 1 行（账号 a7）：" + needs_name + "，未导入任何客户", {}},
        {"a phone item of an account without a name", [&] { return phone({{{"account", "a8"}}}); },
         "导入失败：账号 a8：" + needs_name + "，未保存", {}},
        {"编辑 to an empty name", [&] { return update("乙", {{"name", ""}}); }, needs_name + "，未保存", {}},
        {"a phone item whose account is a number",
         [&] { return phone({{{"account", 13800000009}, {"name", "戊"}}}); }, "导入失败：第 1 条：客户账号应为文本，未保存", {}},
        {"a password that is a number",
         [&] { return h.value("db_add", {{"payload", {{"name", "戊"}, {"account", "a4"}, {"credential", 12345}}}}); },
         "登录密码应为文本，未保存", {}},
        {"the dealer deleted while its month is read", [&] { del("乙"); return json{{"ok", true}}; }, "", {}, "sales", {"乙"}},
        {"the dealer deleted while its month's bills are read", [&] { del("乙"); return json{{"ok", true}}; }, "", {},
         "invoice", {"乙"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_folder();
        std::map<std::string, std::string> before;
        const auto rows_before = register_rows();
        const json crawl = {{"payload", {{"months", months({9, 10, 11, 12})}}}};
        // Runs the act once the crawl of `kind` holds 乙's current month at the portal.
        auto act_while_held = [&](const char* kind, const char* command) {
            portal().add_fault({"a2", kind, "2025-12", PortalFaultKind::Hold, 1, "", 0, 0});
            auto running = start(command, crawl);
            EXPECT_TRUE(portal().wait_held(1));
            for (const auto& name : c.deleted) before[name] = history(name);
            json acted = c.act();
            portal().release_held();
            return std::pair{std::move(acted), running.get().value()};
        };
        json acted, sale, invoice;
        portal().clear_log();
        if (c.during == "sales") {
            std::tie(acted, sale) = act_while_held("sales", "crawler_run_period");
        } else if (c.during == "invoice") {
            sale = h.value("crawler_run_period", crawl);
            std::tie(acted, invoice) = act_while_held("invoice", "crawler_run_invoice_period");
        } else {
            for (const auto& name : c.deleted) before[name] = history(name);
            acted = c.act();
            portal().clear_log();
            sale = h.value("crawler_run_period", crawl);
        }
        if (c.refusal.empty()) {
            EXPECT_EQ(acted["ok"], true) << acted.dump();
        } else {
            // Refused whole: the register is as the deletion before it left it.
            json refused = {{"error", c.refusal}, {"ok", false}};
            if (c.refusal.starts_with("第 ")) refused["row"] = 1;  // each import here is stopped by its first element
            EXPECT_EQ(acted, refused);
            auto rows = rows_before;
            std::erase_if(rows, [&](const auto& r) { return std::ranges::count(c.deleted, r.first) != 0; });
            EXPECT_EQ(register_rows(), rows);
        }
        if (c.during != "invoice") invoice = h.value("crawler_run_invoice_period", crawl);

        // Only the months an account has not read under its dealer's name are asked.
        Asked asked;
        for (const auto& r : portal().log())
            if (r.page == "sales" && r.period != "2025-12") asked[r.account].insert(r.period);
        EXPECT_EQ(asked, c.asked);

        // Every register row holds its own account's months, sales and invoices, and its
        // fetch log says so under its name and account, once a month.
        const auto rows = register_rows();
        for (const auto& [name, account] : rows) {
            for (const auto& p : kMonths) {
                EXPECT_EQ(stored("sales", name, p), served(false, account, p)) << name << " " << p;
                EXPECT_EQ(stored("sales_invoice", name, p), served(true, account, p)) << name << " " << p;
                for (const char* kind : {"sale", "invoice"})
                    EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log WHERE customer = '" + name + "' AND period = '" + p +
                                    "' AND kind = '" + kind + "' AND account = '" + account + "' AND status = 'ok'"),
                              1) << name << " " << p << " " << kind;
            }
            // No entry of the name speaks for an account it no longer has.
            EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log WHERE customer = '" + name + "' AND account != '" + account + "'"),
                      0) << name;
        }
        for (const auto& [name, was] : before) EXPECT_EQ(history(name), was) << name;

        // The replies say what happened; the log never says lines were stored that were not.
        for (const json* r : {&sale, &invoice}) {
            ASSERT_EQ((*r)["ok"], true) << r->dump();
            for (const auto& line : (*r)["logs"]) EXPECT_EQ(line.get<std::string>().find("未在凭证中"), std::string::npos) << line;
        }
        if (c.during != "sales") {
            EXPECT_EQ(sale["data"]["failCount"], 0) << sale.dump();
            EXPECT_EQ(sale["data"]["failedAccounts"], json::array());
            for (const auto& [name, account] : rows)
                EXPECT_TRUE(std::any_of(sale["logs"].begin(), sale["logs"].end(), [&](const json& l) {
                    const std::string s = l.get<std::string>();
                    return s.starts_with(name + "：") && s.ends_with(" 行") && s.find("读取") == std::string::npos;
                })) << name << " " << sale["logs"].dump();
        }
        if (!c.during.empty()) {
            // The read of the deleted dealer is a failed read, and no line of it is said stored.
            const json& r = c.during == "sales" ? sale : invoice;
            const char* rows_text = c.during == "sales" ? " 行" : " 行开票对账";
            EXPECT_EQ(r["data"]["failCount"], 1) << r.dump();
            ASSERT_EQ(r["data"]["failedAccounts"].size(), 1u) << r.dump();
            const json& failed = r["data"]["failedAccounts"][0];
            EXPECT_EQ(failed["name"], "乙");
            EXPECT_EQ(failed["account"], "a2");
            // The sales crawl asks it the current month only; the bills of every month are asked.
            std::size_t read = served(false, "a2", "2025-12").size();
            if (c.during == "invoice") {
                read = 0;
                for (const auto& p : kMonths) read += served(true, "a2", p).size();
            }
            const std::string count = std::to_string(read);
            EXPECT_EQ(failed["reason"], "账号 a2 已不在客户凭证中，读取的 " + count + " 行未存入");
            EXPECT_TRUE(has_line(r["logs"], "乙：读取 " + count + rows_text + "，存入 0 行")) << r["logs"].dump();
            EXPECT_FALSE(has_line(r["logs"], "乙：" + count + rows_text)) << r["logs"].dump();
        }
    }
}

// A register row with an account and no name (an older folder may hold one) has no
// history to store its months under: every crawl names it as failed, signs it in nowhere
// and stores nothing for it, and the months the others read are still marked; once it is
// named, its months are asked and stored under the name.
TEST_F(DealerIdentity, AnAccountWithoutANameFailsEveryCrawlUntilNamed) {
    ClockGuard clock("2025-12-10 09:00:00");
    h.open().exec("DELETE FROM customers; DELETE FROM sales; DELETE FROM fetch_log");
    add_customer("甲", "a1", "pw-a1");
    add_customer("", "a2", "pw-a2");
    const std::string reason = "账号 a2 未填写送达方描述（客户名称），未抓取；请在「凭证管理」中填写";
    for (int crawl = 1; crawl <= 2; ++crawl) {
        SCOPED_TRACE(crawl);
        portal().clear_log();
        const json r = h.value("crawler_run_period", {{"payload", {{"months", months({11})}}}});
        const json& d = r["data"];
        EXPECT_EQ(d["failCount"], 1) << r.dump();
        EXPECT_EQ(d["successCount"], crawl == 1 ? 1 : 0);
        EXPECT_EQ(d["failedAccounts"], (json{{{"account", "a2"}, {"name", ""}, {"reason", reason}}}));
        EXPECT_EQ(d["failedPeriods"], (json{{{"period", "2025-11"}, {"reason", reason}}}));
        EXPECT_EQ(d["fetchedPeriods"], json{"2025-11"});
        EXPECT_TRUE(has_line(r["logs"], reason)) << r["logs"].dump();
        for (const auto& rec : portal().log()) EXPECT_NE(rec.account, "a2") << rec.page;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE customer != '甲'"), 0);

    ASSERT_EQ(update("", {{"name", "乙"}}), (json{{"ok", true}}));
    portal().clear_log();
    const json named = h.value("crawler_run_period", {{"payload", {{"months", months({11})}}}});
    EXPECT_EQ(named["data"]["failCount"], 0) << named.dump();
    EXPECT_EQ(stored("sales", "乙", "2025-11"), served(false, "a2", "2025-11"));
}

// Folders older versions wrote, their fetch log in the shape those versions gave it
// (without the account column, and in the oldest without the written time too) and the
// program's tables brought up to date as a start does: a `no_data` entry written when the
// page failed, one name two accounts share, a dealer's history left under its old name.
// The next crawls ask each account only what it has not read under its dealer's current
// name, once; the marks are kept; whatever the folder holds twice the health check names,
// and nothing merges by itself.
TEST_F(DealerIdentity, OlderFoldersAreAskedOnlyWhatEachAccountHasNotRead) {
    ClockGuard clock("2025-12-10 09:00:00");
    const std::vector<std::string> ended = {"2025-07", "2025-08", "2025-09"};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> dealers;  // name, account
        // name -> status of its untimed, unowned entries for July to September
        std::map<std::string, std::vector<std::string>> older;
        Asked asked;
        std::vector<std::string> findings;  // health-check keys about the register's names
        bool timed = false;  // the log has the written time (entries read after their month)
    };
    const Case cases[] = {
        {"a no_data entry without a time",
         {{"甲", "a1"}, {"乙", "a2"}, {"丙", "a3"}},
         {{"甲", {"ok", "ok", "ok"}}, {"乙", {"ok", "no_data", "ok"}}, {"丙", {"ok", "ok", "ok"}}},
         {{"a2", {"2025-08"}}}, {}},
        {"one name two accounts share",
         {{"甲", "a1"}, {"乙", "a2"}, {"乙", "a4"}, {"丙", "a3"}},
         {{"甲", {"ok", "ok", "ok"}}, {"乙", {"ok", "ok", "ok"}}, {"丙", {"ok", "ok", "ok"}}},
         {}, {"duplicate-name"}, true},
        {"a dealer's history left under its old name",
         {{"甲", "a1"}, {"乙", "a2"}, {"丙", "a3"}},
         {{"甲", {"ok", "ok", "ok"}}, {"乙", {"ok", "ok", "ok"}}, {"旧丙", {"ok", "ok", "ok"}}},
         {{"a3", {"2025-07", "2025-08", "2025-09"}}}, {"customer-unmatched"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h.open().exec("DELETE FROM customers; DELETE FROM sales; DELETE FROM sales_invoice; DROP TABLE fetch_log");
        for (const auto& [name, account] : c.dealers) add_customer(name, account, "pw-" + account);
        {
            auto conn = h.open();
            conn.exec(std::string("CREATE TABLE fetch_log (id INTEGER PRIMARY KEY, period TEXT, customer TEXT, kind TEXT, "
                                  "status TEXT") + (c.timed ? ", reason TEXT, written_at TEXT)" : ")"));
            for (const auto& [name, statuses] : c.older)
                for (std::size_t i = 0; i < ended.size(); ++i) {
                    core::Stmt log(conn, c.timed ? "INSERT INTO fetch_log (period, customer, kind, status, written_at) "
                                                   "VALUES (?1, ?2, 'sale', ?3, ?4)"
                                                 : "INSERT INTO fetch_log (period, customer, kind, status) "
                                                   "VALUES (?1, ?2, 'sale', ?3)");
                    log.bind(1, ended[i]).bind(2, name).bind(3, statuses[i]);
                    // Read on the 5th of the month after.
                    if (c.timed) log.bind(4, (i + 1 < ended.size() ? ended[i + 1] : "2025-10") + "-05 09:00:00+08:00");
                    log.run();
                    if (statuses[i] != "ok") continue;
                    core::Stmt line(conn, "INSERT INTO sales (period, customer, materialCode, qtyEA) VALUES (?1, ?2, '100200', 24)");
                    line.bind(1, ended[i]).bind(2, name);
                    line.run();
                }
        }
        {
            // As a start brings the tables of an older folder up to date.
            auto conn = h.open();
            core::ensure_program_tables(conn);
        }
        std::ofstream(h.dir.data() / "fetch_status.json")
            << R"({"2025-07": "2025-08-01T00:00:00.000Z", "2025-08": "2025-09-01T00:00:00.000Z", "2025-09": "2025-10-01T00:00:00.000Z"})";
        const std::string old_history = history("旧丙");

        for (int pull = 1; pull <= 2; ++pull) {
            SCOPED_TRACE(pull);
            portal().clear_log();
            const json r = h.value("crawler_run_period", {{"payload", {{"months", months({7, 8, 9})}}}});
            ASSERT_EQ(r["ok"], true) << r.dump();
            Asked asked;
            for (const auto& rec : portal().log())
                if (rec.page == "sales") asked[rec.account].insert(rec.period);
            EXPECT_EQ(asked, pull == 1 ? c.asked : Asked{});
            EXPECT_EQ(r["data"]["failCount"], 0);
            EXPECT_EQ(fetch_status_marks(h.dir.data()), ended);
            EXPECT_EQ(r["data"]["fetchedPeriods"], json(ended));
        }
        // What was asked is stored as the portal serves it, under the current name.
        for (const auto& [account, periods] : c.asked)
            for (const auto& p : periods) {
                std::string name;
                for (const auto& d : c.dealers)
                    if (d.second == account) name = d.first;
                EXPECT_EQ(stored("sales", name, p), served(false, account, p)) << name << " " << p;
            }
        EXPECT_EQ(history("旧丙"), old_history);
        // Each account keeps its own entry of a month, under a name two of them share too.
        EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log WHERE account IS NULL OR account = '' OR written_at IS NULL"),
                  c.older.count("旧丙") ? 3 : 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT 1 FROM fetch_log GROUP BY period, customer, kind, account "
                        "HAVING COUNT(*) > 1)"), 0);
        for (const auto& [name, account] : c.dealers)
            for (const auto& p : ended)
                EXPECT_EQ(count("SELECT COUNT(*) FROM fetch_log WHERE customer = '" + name + "' AND account = '" + account +
                                "' AND period = '" + p + "'"), 1) << name << " " << account << " " << p;

        std::vector<std::string> findings;
        const json health = h.value("health_check");
        for (const auto& issue : health["issues"])
            if (issue["key"] == "duplicate-name" || issue["key"] == "duplicate-account" || issue["key"] == "customer-unmatched")
                findings.push_back(issue["key"]);
        EXPECT_EQ(findings, c.findings) << health.dump();
    }
}

}  // namespace
}  // namespace quorin::crawl::testing
