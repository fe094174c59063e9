#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/clock.hpp"
#include "core/db.hpp"
#include "sales/fetch_log.hpp"
#include "support/commands.hpp"
#include "support/harness.hpp"

namespace quorin {
namespace {

using Key = std::tuple<std::string, std::string, std::string, std::string>;  // customer, period, group, group

class ViewSumsTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_sales_commands(*h.dispatcher, *h.services);
        // Three dealers, one stored partly under its alias; every sixth line a gift only,
        // every seventh with no revenue, summaries and a text number the views count as 0.
        conn.exec("INSERT INTO customers (name, account, alias) VALUES ('甲', 'a1', ''), ('乙商行', 'b1', '乙'), ('丙', 'c1', '')");
        core::Stmt ins(conn,
                       "INSERT INTO sales (period, region, customer, materialCode, materialName, productSeries, qtyEA, "
                       "qtyGiftEA, qtyNetWeight, taxableRevenue, tax, netRevenue) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        const char* dealers[] = {"甲", "乙", "乙商行", " 丙 "};
        const char* months[] = {"2025-06", "2025-07", "2025-08", "2026-07"};
        int n = 0;
        for (const char* m : months)
            for (const char* d : dealers)
                for (int l = 0; l < 9; ++l, ++n) {
                    ins.reset();
                    ins.bind(1, m).bind(2, l % 2 ? "菏泽-东区" : "菏泽-西区").bind(3, d).bind(4, "M" + std::to_string(l % 4));
                    ins.bind(5, "奶" + std::to_string(l % 4)).bind(6, l % 3 ? "常温" : "低温");
                    ins.bind(7, 1.0 + (n * 7) % 13).bind(8, double(l % 6 == 0));
                    ins.bind(9, 0.25 * l).bind(10, 113.13 * (1 + n % 5)).bind(11, 13.01 * (n % 3));
                    if (l % 7 == 6) ins.run();  // netRevenue NULL
                    else ins.bind(12, 100.07 * (1 + (n * 3) % 11) + 0.005).run();
                }
        conn.exec(R"(INSERT INTO sales (period, customer, materialName, netRevenue, qtyEA) VALUES
            ('2025-07', '合计', '', 99999, 5), ('2025-07', '甲', '小计', 88888, 5), ('2025-07', '甲', 'X', '12', '3'))");
        // The same dealer, material and region spelt with white space about them (a full-width
        // space, a no-break space, a tab): one of each as the views read them.
        conn.exec("INSERT INTO sales (period, region, customer, materialCode, materialName, productSeries, netRevenue, qtyEA) VALUES "
                  "('2025-07', '菏泽-东区\u3000', '丙', 'M1', ' 奶1', '常温 ', 7.5, 2), "
                  "('2025-08', '\t菏泽-西区', '丙\u00a0', ' M2', '奶2\u3000', '低温', 3.25, 1)");
        core::Stmt bill(conn, "INSERT INTO sales_invoice (period, billDate, customer, receivable) VALUES (?1, ?2, ?3, ?4)");
        const char* dates[] = {"-1", "-9", "-15", "-20", "- 3", "-x", "", "-28"};
        n = 0;
        for (const char* m : months)
            for (const char* d : dealers)
                for (const char* day : dates) {
                    bill.reset();
                    bill.bind(1, m).bind(2, *day ? std::string(m) + day : std::string()).bind(3, d).bind(4, 50.5 * (1 + n++ % 7)).run();
                }
    }

    json sums(const json& args) {
        json r = h.value("sales_view_sums", args);
        EXPECT_EQ(r["ok"], true) << r;
        return r;
    }

    // The sums of the whole lines the views read today, by (customer, period) and the groups asked.
    std::map<Key, std::map<std::string, double>> from_lines(const json& args, bool series, bool region,
                                                            const std::map<std::string, std::pair<std::string, std::string>>& dictionary) {
        json lines = h.value("sales_read_master", args);
        EXPECT_EQ(lines["ok"], true);
        std::map<Key, std::map<std::string, double>> out;
        for (const json& r : lines["data"]) {
            std::string a, b;
            if (series) {
                if (dictionary.empty()) a = r["productSeries"].get<std::string>();
                else if (auto it = dictionary.find(r["materialName"].get<std::string>()); it != dictionary.end()) {
                    a = it->second.first;
                    b = it->second.second;
                }
            }
            if (region) b += "|" + r["region"].get<std::string>();
            auto& s = out[{r["customer"], r["period"], a, b}];
            for (const char* k : {"netRevenue", "taxableRevenue", "qtyEA", "qtyGiftEA", "qtyNetWeight", "tax"})
                s[k] += r[k].is_number() ? r[k].get<double>() : 0;
            s["lines"] += 1;
        }
        return out;
    }

    static std::map<Key, std::map<std::string, double>> keyed(const json& reply, bool series, bool region) {
        std::map<Key, std::map<std::string, double>> out;
        for (const json& r : reply["data"]) {
            std::string a = series ? r["productSeries"].get<std::string>() : "";
            std::string b = series ? r["productCategory"].get<std::string>() : "";
            if (region) b += "|" + r["region"].get<std::string>();
            const Key key{r["customer"], r["period"], a, b};
            // one row per group: spellings that differ only in white space are one group
            if (out.count(key)) ADD_FAILURE() << "grouped twice: " << r;
            auto& s = out[key];
            for (const char* k : {"netRevenue", "taxableRevenue", "qtyEA", "qtyGiftEA", "qtyNetWeight", "tax", "lines"})
                s[k] += r[k].get<double>();
        }
        return out;
    }

    static void expect_same(const std::map<Key, std::map<std::string, double>>& got,
                            const std::map<Key, std::map<std::string, double>>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [key, w] : want) {
            auto it = got.find(key);
            ASSERT_NE(it, got.end()) << std::get<0>(key) << " " << std::get<1>(key) << " " << std::get<2>(key) << " "
                                     << std::get<3>(key);
            for (const auto& [k, v] : w) EXPECT_NEAR(it->second.at(k), v, 1e-6 * (1 + std::abs(v))) << k;
        }
    }

    test::CoreHarness h;
    core::Connection conn = h.open();
};

// Whatever is asked and however it is grouped, the sums are those of the lines the store
// answers, summaries left out and a number that is no number counted as 0.
TEST_F(ViewSumsTest, SumsAreThoseOfTheWholeLines) {
    // A dealer whose name sorts between two spellings of another (" 丙 " and "丙"), and a
    // value no cell holds, read as 0: the lists name each dealer once.
    conn.exec("INSERT INTO sales (period, region, customer, materialCode, materialName, productSeries, netRevenue, qtyEA) "
              "VALUES ('2026-07', '菏泽-东区', 4711, 'M1', '奶1', '常温', 2.5, 1), ('2026-07', '菏泽-西区', '甲', 'M2', '奶2', "
              "'低温', 9e999, 3)");
    // More groups than the first table of groups holds: 700 dealers in a month of their own,
    // two lines each.
    conn.exec("INSERT INTO sales (period, region, customer, materialCode, materialName, productSeries, netRevenue, qtyEA) "
              "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1399) "
              "SELECT '2024-01', CASE i % 2 WHEN 0 THEN '东' ELSE '西' END, '商' || (i % 700), 'M' || (i % 3), "
              "'奶' || (i % 3), '常温', i * 0.5, i FROM n");
    struct Case {
        json args;
        bool series, region;
    } cases[] = {
        {{{"periods", {"2025-07", "2025-08"}}}, false, false},
        {{{"periods", {"2025-07"}}, {"by", {"series", "region"}}}, true, true},
        {{{"periods", {"2025-06", "2026-07"}}, {"by", {"region"}}}, false, true},
        {{{"periods", {"2024-01", "2025-07"}}, {"by", {"series", "region"}}}, true, true},
        {{{"customer", "乙商行"}, {"by", {"series"}}}, true, false},
        {json::object(), false, false},
        {{{"periods", json::array()}}, false, false},
    };
    for (bool with_dictionary : {false, true}) {
        std::map<std::string, std::pair<std::string, std::string>> dictionary;
        if (with_dictionary) {
            conn.exec("INSERT INTO product_series (material, series, l1) VALUES ('奶1', '纯奶', '液奶'), ('奶2', '酸奶', NULL)");
            dictionary = {{"奶1", {"纯奶", "液奶"}}, {"奶2", {"酸奶", ""}}};
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args.dump() + (with_dictionary ? " with a dictionary" : ""));
            json reply = sums(c.args);
            expect_same(keyed(reply, c.series, c.region), from_lines(c.args, c.series, c.region, dictionary));
            json lines = h.value("sales_read_master", c.args);
            EXPECT_EQ(reply["customers"], lines["customers"]);
            EXPECT_EQ(reply["periods"], lines["periods"]);
        }
    }
    // A dealer-month's sums are one row without groups: the reply follows what is shown.
    json r = sums({{"periods", {"2025-07", "2025-08"}}});
    EXPECT_EQ(r["data"].size(), 2u * 4u);  // 甲, 乙, 乙商行 and 丙 in each month
}

// The rows the columns of "cells" hold, as objects; each text of `texts` is used and named once.
json rows_of_cells(const json& cells) {
    const json& texts = cells.at("texts");
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size()) << "a text twice: " << texts;
    std::set<std::size_t> used;
    const std::size_t n = cells.at("customer").size();
    json rows = json::array();
    for (std::size_t i = 0; i < n; ++i) {
        json row = json::object();
        for (const auto& [key, column] : cells.items()) {
            if (key == "texts") continue;
            EXPECT_EQ(column.size(), n) << key;
            if (i >= column.size()) continue;
            const bool text = key == "customer" || key == "region" || key == "materialCode" || key == "materialName" ||
                              key == "productSeries" || key == "productCategory";
            if (!text) {
                row[key] = column[i];
                continue;
            }
            const std::size_t at = column[i].get<std::size_t>();
            EXPECT_LT(at, texts.size()) << key;
            if (at >= texts.size()) continue;
            used.insert(at);
            row[key] = texts[at];
        }
        rows.push_back(std::move(row));
    }
    EXPECT_EQ(used.size(), texts.size()) << "a text no row uses";
    return rows;
}

// Summed across the asked months, each group is one row holding what its months' rows hold
// together: a table of the months' totals gets one row per cell it shows.
TEST_F(ViewSumsTest, SumsAcrossMonthsAreTheMonthsRowsTogether) {
    using Cell = std::tuple<std::string, std::string, std::string, std::string, std::string>;
    auto cell = [](const json& r) {
        return Cell{r.value("customer", ""), r.value("region", ""), r.value("materialCode", ""), r.value("materialName", ""),
                    r.value("productSeries", "")};
    };
    for (const json& by : {json{"material", "region", "series"}, json{"material"}})
    for (const json& periods : {json{"2025-07", "2025-08", "2026-07"}, json{"2025-07"}}) {
        SCOPED_TRACE(periods.dump() + " by " + by.dump());
        std::map<Cell, std::map<std::string, double>> want;
        const json monthly = sums({{"periods", periods}, {"by", by}});
        // the figures a table shows; not the tax nor the count of lines
        const auto shown = {"netRevenue", "taxableRevenue", "qtyEA", "qtyGiftEA", "qtyNetWeight"};
        for (const json& r : monthly["data"])
            for (const char* k : shown) want[cell(r)][k] += r[k].get<double>();
        json across = sums({{"periods", periods}, {"by", by}, {"acrossMonths", true}});
        // the cells alone: bills, reads and materials come with the months' own sums
        for (const char* k : {"data", "bills", "cutoff", "reads", "materials"}) EXPECT_FALSE(across.contains(k)) << k;
        EXPECT_EQ(across["customers"], monthly["customers"]);
        // the columns of the groups asked for, no others
        for (const char* k : {"region", "productSeries", "productCategory"})
            EXPECT_EQ(across["cells"].contains(k), by.size() > 1) << k;
        for (const char* k : {"tax", "lines"}) EXPECT_FALSE(across["cells"].contains(k)) << k;
        std::map<Cell, std::map<std::string, double>> got;
        for (const json& r : rows_of_cells(across["cells"])) {
            EXPECT_FALSE(r.contains("period")) << r;
            EXPECT_TRUE(got.emplace(cell(r), std::map<std::string, double>{}).second) << "twice: " << r;
            for (const char* k : shown) got[cell(r)][k] = r[k].get<double>();
        }
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [key, figures] : want)
            for (const auto& [k, v] : figures) EXPECT_NEAR(got[key][k], v, 1e-6) << k;
    }
    EXPECT_EQ(h.value("sales_view_sums", {{"acrossMonths", "yes"}})["ok"], false);
}

// The materials of the asked months come with any sums, grouped by whatever: each distinct
// code, name, series and category of the lines the store answers once, series and category
// as the dictionary gives them, so the filter lists what it listed from the lines.
TEST_F(ViewSumsTest, MaterialsAreTheDistinctOnesOfTheWholeLines) {
    conn.exec(R"(INSERT INTO sales (period, customer, materialCode, materialName, productSeries, netRevenue) VALUES
        ('2025-08', '甲', ' M9 ', ' 奶9 ', '常温', 1), ('2024-01', '甲', 'M8', '只在旧月', '常温', 1))");
    const json cases[] = {
        {{"periods", {"2025-07", "2025-08"}}},
        {{"periods", {"2025-06"}}, {"by", {"series", "region"}}},
        {{"periods", {"2024-01"}}, {"by", {"material"}}},
        {{"customer", "乙商行"}},
        json::object(),
    };
    for (bool with_dictionary : {false, true}) {
        std::map<std::string, std::pair<std::string, std::string>> dictionary;
        if (with_dictionary) {
            conn.exec("INSERT INTO product_series (material, series, l1) VALUES ('奶1', '纯奶', '液奶'), ('奶9', '酸奶', NULL)");
            dictionary = {{"奶1", {"纯奶", "液奶"}}, {"奶9", {"酸奶", ""}}};
        }
        for (const auto& args : cases) {
            SCOPED_TRACE(args.dump() + (with_dictionary ? " with a dictionary" : ""));
            std::set<Key> want;
            const json lines = h.value("sales_read_master", args);  // kept: the loop reads into it
            for (const json& r : lines["data"]) {
                std::string name = r["materialName"], series = r["productSeries"], category;
                if (with_dictionary) {
                    auto it = dictionary.find(name);
                    series = it == dictionary.end() ? "" : it->second.first;
                    category = it == dictionary.end() ? "" : it->second.second;
                }
                want.insert({name, r["materialCode"], series, category});
            }
            std::vector<Key> got;
            const json answer = sums(args);
            for (const json& m : answer["materials"])
                got.push_back({m["materialName"], m["materialCode"], m["productSeries"], m["productCategory"]});
            EXPECT_EQ(got, std::vector<Key>(want.begin(), want.end())) << "each once, ordered by name";
        }
    }
    json only_old = sums({{"periods", {"2024-01"}}})["materials"];
    ASSERT_EQ(only_old.size(), 1u);
    EXPECT_EQ(only_old[0]["materialName"], "只在旧月");
    const json july = sums({{"periods", {"2025-07"}}});
    for (const json& m : july["materials"])
        EXPECT_NE(m["materialName"], "小计") << "a summary row is no material";
}

// The bills come summed per dealer and month, with what was billed up to the cut-off day:
// the current month's latest bill day up to today among the asked bills, else today.
TEST_F(ViewSumsTest, BillsAreCutAtTheCurrentMonthsLatestBillDay) {
    struct Case {
        const char* today;
        json periods;
        int cutoff;
    } cases[] = {
        {"2026-07-17", {"2026-07", "2026-06", "2025-07"}, 15},  // day 15 is the latest up to the 17th
        {"2026-07-28", {"2026-07", "2025-07"}, 28},
        {"2026-07-02", {"2026-07"}, 1},
        {"2026-08-05", {"2026-07", "2025-08"}, 5},  // nothing billed in the current month: today
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.today);
        json r = sums({{"periods", c.periods}, {"today", c.today}});
        EXPECT_EQ(r["cutoff"], c.cutoff);
        json bills = h.value("db_get_invoice_sales", {{"periods", c.periods}});
        std::map<std::pair<std::string, std::string>, std::pair<double, double>> want;
        for (const json& b : bills["data"]) {
            std::string date = b["billDate"].is_string() ? b["billDate"].get<std::string>() : "";
            std::string customer = b["customer"].get<std::string>();
            customer.erase(0, customer.find_first_not_of(' '));
            customer.erase(customer.find_last_not_of(' ') + 1);
            auto& w = want[{customer, b["period"].get<std::string>()}];
            double v = b["receivable"].get<double>();
            w.first += v;
            // the day after the second '-': 0 when there is none, never counted when no number
            auto second = date.find('-', date.find('-') + 1);
            std::string day = date.find('-') == std::string::npos || second == std::string::npos ? "" : date.substr(second + 1);
            day.erase(0, day.find_first_not_of(' '));
            bool number = !day.empty() && day.find_first_not_of("0123456789") == std::string::npos;
            if (day.empty() || (number && std::stoi(day) <= c.cutoff)) w.second += v;
        }
        ASSERT_EQ(r["bills"].size(), want.size());
        for (const json& b : r["bills"]) {
            auto& w = want.at({b["customer"], b["period"]});
            EXPECT_NEAR(b["receivable"].get<double>(), w.first, 1e-6);
            EXPECT_NEAR(b["billed"].get<double>(), w.second, 1e-6);
        }
    }
    EXPECT_EQ(sums({{"periods", {"2026-07"}}})["cutoff"], nullptr);
    for (const char* bad : {"2026-7-01", "today", "2026-07-0x"})
        EXPECT_EQ(h.value("sales_view_sums", {{"today", bad}})["ok"], false) << bad;
    EXPECT_EQ(h.value("sales_view_sums", {{"by", {"dealer"}}})["ok"], false);
}

// How each dealer's reads of the asked months went comes with the sums: the latest entry of
// its name with its current account, a failure with its reason.
TEST_F(ViewSumsTest, EachDealersReadsComeWithTheSums) {
    conn.exec(R"(INSERT INTO fetch_log (period, customer, kind, status, reason, account) VALUES
        ('2025-07', '甲', 'sale', 'ok', NULL, 'a1'),
        ('2025-07', '甲', 'sale', 'fail', '密码错误', 'a1'),
        ('2025-07', '甲', 'invoice', 'no_data', NULL, 'a1'),
        ('2025-08', '甲', 'sale', 'fail', '旧账号失败', 'old'),
        ('2025-08', '乙商行', 'sale', 'no_data', NULL, NULL),
        ('2025-06', '丙', 'sale', 'fail', '超时', 'c1'),
        ('2025-06', '丙', 'sale', 'ok', NULL, 'c1'),
        ('2025-07', '丁', 'sale', 'fail', '无账号', NULL))");
    json r = sums({{"periods", {"2025-07", "2025-08"}}});
    std::map<std::pair<std::string, std::string>, json> got;
    for (const json& e : r["reads"]) got[{e["customer"], e["period"]}] = e;
    EXPECT_EQ(got.at({"甲", "2025-07"}),
              (json{{"customer", "甲"},
                    {"period", "2025-07"},
                    {"sale", "fail"},
                    {"saleReason", "密码错误"},
                    {"saleNotCurrent", "之前读取的数据；之后抓取失败：密码错误"},
                    {"invoice", "no_data"}}));
    EXPECT_FALSE(got.count({"甲", "2025-08"})) << "another account's reading is not 甲's as it is now";
    EXPECT_EQ(got.at({"乙商行", "2025-08"})["sale"], "no_data");
    EXPECT_FALSE(got.count({"丙", "2025-06"})) << "a month not asked";
    EXPECT_EQ(got.at({"丁", "2025-07"})["saleReason"], "无账号");
    EXPECT_EQ(sums({{"periods", {"2025-06"}}, {"customer", "丙"}})["reads"],
              (json{{{"customer", "丙"}, {"period", "2025-06"}, {"sale", "ok"}, {"invoice", ""}}}));
}

// A question about one dealer counts every line the month views count for it: its name and
// its alias spelt with white space or a byte-order mark about them, in its lines and bills.
TEST_F(ViewSumsTest, OneDealerHasOneFigureWhateverItsLinesSpelling) {
    conn.exec("INSERT INTO customers (name, account, alias) VALUES ('丁', 'd1', ' 丁号 ')");
    const struct {
        const char* spelling;
        double revenue;
    } lines[] = {{"丁", 100}, {"丁 ", 50}, {"\u3000丁", 25}, {"丁\uFEFF", 12.5}, {"\uFEFF丁\t", 6.25}, {"丁号\u00a0", 3}};
    for (const auto& l : lines)
        for (const char* month : {"2025-07", "2025-08"}) {
            core::Stmt ins(conn, "INSERT INTO sales (period, customer, materialCode, materialName, netRevenue, qtyEA) VALUES (?1, ?2, 'M9', '奶9', ?3, 1)");
            ins.bind(1, month).bind(2, l.spelling).bind(3, l.revenue).run();
            core::Stmt bill(conn, "INSERT INTO sales_invoice (period, billDate, customer, receivable) VALUES (?1, ?2, ?3, ?4)");
            bill.bind(1, month).bind(2, std::string(month) + "-05").bind(3, l.spelling).bind(4, l.revenue * 1.13).run();
        }
    const double whole = 100 + 50 + 25 + 12.5 + 6.25 + 3;
    // what 客户数据 shows of it: the month views' sums of every dealer
    // (with the alias's lines, which the page counts under the dealer)
    std::map<std::string, double> months;
    const json all = sums({{"periods", {"2025-07", "2025-08"}}});
    for (const json& r : all["data"])
        if (r["customer"] == "丁" || r["customer"] == "丁号") months[r["period"]] += r["netRevenue"].get<double>();
    ASSERT_EQ(months.size(), 2u);
    for (const auto& [month, revenue] : months) EXPECT_NEAR(revenue, whole, 1e-9) << month;
    // 客户详情 (its months) and 计划值维护 (its materials) ask for the dealer alone, by any spelling
    for (const json& args : {json{{"customer", "丁"}}, json{{"customer", " 丁\uFEFF"}, {"by", {"material"}}},
                             json{{"customer", "丁"}, {"periods", {"2025-07", "2025-08"}}, {"by", {"ownSeries"}}}}) {
        SCOPED_TRACE(args.dump());
        const json reply = sums(args);
        std::map<std::string, double> got;
        for (const json& r : reply["data"]) {
            EXPECT_TRUE(r["customer"] == "丁" || r["customer"] == "丁号") << r;
            got[r["period"]] += r["netRevenue"].get<double>();
        }
        EXPECT_EQ(got, months);
        double billed = 0;
        for (const json& b : reply["bills"]) billed += b["receivable"].get<double>();
        EXPECT_NEAR(billed, 2 * whole * 1.13, 1e-6);
    }
    // the whole lines and bills of the dealer, as the views' other reads ask them
    const json master = h.value("sales_read_master", {{"customer", "丁"}});
    EXPECT_EQ(master["data"].size(), 12u);
    const json bills = h.value("db_get_invoice_sales", {{"customer", "丁"}});
    EXPECT_EQ(bills["data"].size(), 12u);
}

// A dealer-month whose latest read failed after an earlier read stored its lines says when
// those were read and why the later read failed; so does a failure the log could not take
// (a full disk), which stands over the entry it would have replaced.
TEST_F(ViewSumsTest, AFailedReadAfterStoredLinesSaysWhenTheyWereRead) {
    auto read_of = [&](const char* customer, const char* period) {
        const json reply = sums({{"periods", {period}}});
        for (const json& e : reply["reads"])
            if (e["customer"] == customer) return e;
        return json();
    };
    {
        auto c = core::lock_db(*h.db);
        ASSERT_TRUE(bool(c));
        ASSERT_EQ(sales::record_fetch_log(*c, {"2025-07", "甲", "a1", "sale", true, "", "", "2025-08-03 08:30:00+08:00"}), "");
        ASSERT_EQ(sales::record_fetch_log(*c, {"2025-07", "甲", "a1", "sale", false, "fail", "登录失败：账号或密码错误",
                                        "2025-08-04 07:00:00+08:00"}),
                  "");
        ASSERT_EQ(sales::record_fetch_log(*c, {"2025-08", "丙", "c1", "sale", true, "", "", "2025-09-01 07:05:00+08:00"}), "");
    }
    json e = read_of("甲", "2025-07");
    EXPECT_EQ(e["sale"], "fail");
    EXPECT_EQ(e["saleNotCurrent"], "截至 08-03 08:30；之后抓取失败：登录失败：账号或密码错误");
    EXPECT_FALSE(read_of("丙", "2025-08").contains("saleNotCurrent")) << read_of("丙", "2025-08");

    // The log refuses failures from now on: the one it could not take is read all the same.
    conn.exec("CREATE TRIGGER full_disk BEFORE INSERT ON fetch_log WHEN NEW.status = 'fail' "
              "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    {
        auto c = core::lock_db(*h.db);
        ASSERT_TRUE(bool(c));
        EXPECT_NE(sales::record_fetch_log(*c, {"2025-08", "丙", "c1", "sale", false, "fail", "超时", "2025-09-02 07:00:00+08:00"}), "");
    }
    e = read_of("丙", "2025-08");
    EXPECT_EQ(e["sale"], "fail") << e;
    EXPECT_EQ(e["saleReason"], "超时");
    EXPECT_EQ(e["saleNotCurrent"], "截至 09-01 07:05；之后抓取失败：超时");
}

// The rows come newest month first, then by dealer and material code in byte order: the
// page takes the first row it meets of a dealer for what it knows of it (its region).
TEST_F(ViewSumsTest, RowsComeNewestMonthFirstThenByDealerAndCode) {
    for (const json& args : {json{{"by", {"material", "region"}}}, json{{"periods", {"2025-06", "2026-07", "2025-08"}}},
                             json{{"customer", "乙商行"}, {"by", {"material"}}}}) {
        SCOPED_TRACE(args.dump());
        const json rows = sums(args)["data"];
        ASSERT_GT(rows.size(), 4u);
        std::set<std::string> months;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            months.insert(rows[i]["period"].get<std::string>());
            if (i == 0) continue;
            const json &a = rows[i - 1], &b = rows[i];
            const std::string ca = a.value("materialCode", ""), cb = b.value("materialCode", "");
            // newest month first; within a month by dealer, then by code
            const bool in_order = a["period"] > b["period"] ||
                                  (a["period"] == b["period"] &&
                                   (a["customer"] < b["customer"] || (a["customer"] == b["customer"] && ca <= cb)));
            EXPECT_TRUE(in_order) << "row " << i - 1 << " " << a << " before " << b;
        }
        EXPECT_GT(months.size(), 1u);
    }
}

// By material, a dealer's material spelt with white space about it is the same material:
// one row per dealer, month, code and name, summing what the lines sum.
TEST_F(ViewSumsTest, MaterialsSpeltWithWhiteSpaceAreOneGroup) {
    for (const json& args : {json{{"periods", {"2025-07", "2025-08"}}, {"by", {"material", "region"}}},
                             json{{"customer", "丙"}, {"by", {"material"}}}}) {
        SCOPED_TRACE(args.dump());
        std::map<std::vector<std::string>, std::pair<double, double>> want, got;
        const json lines = h.value("sales_read_master", args);
        const bool region = args["by"].size() > 1;
        for (const json& r : lines["data"]) {
            auto& w = want[{r["customer"], r["period"], r["materialCode"], r["materialName"], region ? r["region"] : ""}];
            w.first += r["netRevenue"].get<double>();
            w.second += 1;
        }
        const json reply = sums(args);
        for (const json& r : reply["data"]) {
            std::vector<std::string> key{r["customer"], r["period"], r["materialCode"], r["materialName"],
                                         region ? r["region"].get<std::string>() : ""};
            EXPECT_FALSE(got.count(key)) << "grouped twice: " << r;
            got[key] = {r["netRevenue"].get<double>(), r["lines"].get<double>()};
        }
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [key, w] : want) {
            ASSERT_TRUE(got.count(key)) << key[0] << " " << key[1] << " " << key[3];
            EXPECT_NEAR(got[key].first, w.first, 1e-6);
            EXPECT_EQ(got[key].second, w.second);
        }
    }
}

// "ownSeries" groups as "series" does, except that a material the dictionary lacks keeps the
// series stored with it (category empty): a dealer's own page names what it was sold as.
TEST_F(ViewSumsTest, OwnSeriesKeepsTheStoredSeriesOfMaterialsTheDictionaryLacks) {
    const json args = {{"customer", "甲"}, {"periods", {"2025-07"}}, {"by", {"ownSeries"}}};
    auto series_of = [&](const json& reply) {
        std::map<std::pair<std::string, std::string>, double> out;
        for (const json& r : reply["data"]) out[{r["productSeries"], r["productCategory"]}] += r["netRevenue"].get<double>();
        return out;
    };
    auto from = [&](const std::map<std::string, std::pair<std::string, std::string>>& dictionary) {
        std::map<std::pair<std::string, std::string>, double> out;
        const json lines = h.value("sales_read_master", args);
        for (const json& r : lines["data"]) {
            auto it = dictionary.find(r["materialName"]);
            auto key = it == dictionary.end() ? std::make_pair(r["productSeries"].get<std::string>(), std::string()) : it->second;
            out[key] += r["netRevenue"].is_number() ? r["netRevenue"].get<double>() : 0;
        }
        return out;
    };
    EXPECT_EQ(series_of(sums(args)), from({}));
    conn.exec("INSERT INTO product_series (material, series, l1) VALUES ('奶1', '纯奶', '液奶')");
    const auto with_dictionary = series_of(sums(args));
    EXPECT_EQ(with_dictionary, from({{"奶1", {"纯奶", "液奶"}}}));
    EXPECT_TRUE(with_dictionary.count({"常温", ""})) << "a material the dictionary lacks keeps its stored series";
    json plain = sums({{"customer", "甲"}, {"periods", {"2025-07"}}, {"by", {"series"}}});
    for (const json& r : plain["data"])
        if (r["productCategory"] == "") {
            EXPECT_EQ(r["productSeries"], "") << "plain series empties it";
        }
}

// The current month's cut-off day is the month's, whichever dealer is asked: one dealer's
// page cuts its compared months where the other views cut them.
TEST_F(ViewSumsTest, TheCutOffDayIsTheWholeMonthsWhateverIsAsked) {
    conn.exec("INSERT INTO sales_invoice (period, billDate, customer, receivable) VALUES ('2026-07', '2026-07-16', '丙', 10)");
    for (const json& args : {json{{"periods", {"2026-07"}}}, json{{"customer", "甲"}}, json{{"customer", "甲"}, {"periods", {"2025-07"}}},
                             json{{"periods", {"2025-06"}}}}) {
        json with_day = args;
        with_day["today"] = "2026-07-17";
        EXPECT_EQ(sums(with_day)["cutoff"], 16) << args;
    }
}

// With `readMonths`, every registered dealer with an account comes with the asked months it
// has read after they ended, judged as the crawls judge them, without the store being written.
TEST_F(ViewSumsTest, TheMonthsEachDealerHasReadComeFromTheStore) {
    test::FixedClock clock;
    clock.set_portal("2026-07-17 10:00:00");
    core::set_clock(&clock);
    conn.exec(R"(INSERT INTO fetch_log (period, customer, kind, status, reason, account, written_at) VALUES
        ('2025-07', '甲', 'sale', 'ok', NULL, 'a1', '2025-08-02 09:00:00+08:00'),
        ('2025-08', '甲', 'sale', 'ok', NULL, 'a1', '2025-08-20 09:00:00+08:00'),
        ('2025-06', '甲', 'sale', 'ok', NULL, 'old', '2025-07-20 09:00:00+08:00'),
        ('2025-06', '甲', 'invoice', 'no_data', NULL, 'a1', '2025-07-20 09:00:00+08:00'),
        ('2025-06', '丙', 'sale', 'ok', NULL, 'c1', '2025-07-03 09:00:00+08:00'),
        ('2025-06', '丙', 'sale', 'fail', '超时', 'c1', '2025-07-04 09:00:00+08:00'),
        ('2025-06', '乙商行', 'sale', 'ok', NULL, NULL, NULL),
        ('2025-07', '乙商行', 'sale', 'no_data', NULL, NULL, NULL),
        ('2026-06', '乙商行', 'sale', 'ok', NULL, 'b1', '2026-07-20 09:00:00+08:00'),
        ('2026-07', '乙商行', 'sale', 'ok', NULL, 'b1', '2026-07-17 09:00:00+08:00'))");
    const json months = {"2025-06", "2025-07", "2025-08", "2026-06", "2026-07"};
    json r = sums({{"periods", json::array()}, {"readMonths", months}});
    core::set_clock(nullptr);
    std::map<std::string, json> got;
    for (const json& e : r["read"]) got[e["customer"].get<std::string>() + "/" + e["account"].get<std::string>()] = e;
    ASSERT_EQ(got.size(), 3u) << r["read"];
    // read before the month ended, another account's reading, a later failure: not read
    EXPECT_EQ(got.at("甲/a1")["sale"], json({"2025-07"}));
    EXPECT_EQ(got.at("甲/a1")["invoice"], json({"2025-06"}));
    EXPECT_EQ(got.at("丙/c1")["sale"], json::array());
    // an older version's entries: no account is the name's, no time is read after the end
    // unless it said no_data; one stamped ahead of now counts from now; the current month never
    EXPECT_EQ(got.at("乙商行/b1")["sale"], json({"2025-06", "2026-06"}));
    EXPECT_TRUE(r["data"].empty());
    core::Stmt untimed(conn, "SELECT COUNT(*) FROM fetch_log WHERE written_at IS NULL OR account IS NULL");
    ASSERT_TRUE(untimed.step());
    EXPECT_EQ(untimed.int64(0), 2) << "judged, not written";
    EXPECT_FALSE(sums({{"periods", {"2025-07"}}}).contains("read"));
    EXPECT_EQ(h.value("sales_view_sums", {{"readMonths", {"2025-7"}}})["ok"], false);
}

}  // namespace
}  // namespace quorin
