// The weekly data set over a real database: period arithmetic, what each row holds, the
// region a customer falls in, the order of rows and regions, and the task groups.
#include "plugin/weekly.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "core/text.hpp"
#include "plugin_engine/report.hpp"
#include "plugin_fixture.hpp"

namespace quorin::test {
namespace {

using plugin::weekly_dataset;

TEST(WeeklyPeriods, NeighbourPeriodsAndSplitting) {
    struct Case {
        const char* period;
        const char* previous;
        const char* last_year;
    };
    for (const auto& c : std::vector<Case>{{"2025-03", "2025-02", "2024-03"},
                                           {"2025-01", "2024-12", "2024-01"},
                                           {"2025-3", "2025-02", "2024-03"},
                                           {"2025-12", "2025-11", "2024-12"},
                                           {"+2025-10", "2025-09", "2024-10"},
                                           {"0-1", "-1-12", "-1-01"}}) {
        SCOPED_TRACE(c.period);
        auto n = plugin::neighbour_periods(c.period);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->previous_month, c.previous);
        EXPECT_EQ(n->last_year, c.last_year);
    }
    for (const char* unreadable : {"", "202503", "2025-03-01", "2025-", "2025- 3", "2025-0x3", "99999999999-01", "2025-+-3", "-2025-03",
                                  "2025-13", "2025-0", "2025--1"}) {  // no month of the store
        EXPECT_FALSE(plugin::neighbour_periods(unreadable)) << unreadable;
    }
    EXPECT_EQ(core::split_to_vec("", '-'), std::vector<std::string>{""});
    EXPECT_EQ(core::split_to_vec("-a--b-", '-'), (std::vector<std::string>{"", "a", "", "b", ""}));
    EXPECT_EQ(core::split_to_vec("1.2.", '.'), (std::vector<std::string>{"1", "2", ""}));
}

TEST(WeeklyOrdering, RatiosAndRegionBlocks) {
    EXPECT_DOUBLE_EQ(plugin::achievement_ratio(json{{"task", " 200 "}, {"actual", "50"}}), 0.25);
    EXPECT_DOUBLE_EQ(plugin::achievement_ratio(json{{"task", true}, {"actual", 7}}), 7);
    for (const json& task : {json(0), json(), json(false), json(""), json("  "), json("abc"), json("inf"), json(-0.0)}) {
        EXPECT_EQ(plugin::achievement_ratio(json{{"task", task}, {"actual", 10}}), -1) << task;
    }
    EXPECT_DOUBLE_EQ(plugin::achievement_ratio(json{{"task", 10}, {"actual", true}}), 0.1);
    EXPECT_DOUBLE_EQ(plugin::achievement_ratio(json{{"task", 10}, {"actual", "word"}}), 0);

    std::vector<json> rows;
    for (double r : {1.2, 0.5, -1.0, 0.9}) rows.push_back(r < 0 ? json{{"task", 0}, {"id", r}} : json{{"task", 10}, {"actual", r * 10}, {"id", r}});
    plugin::sort_reach_rows(rows);
    std::vector<double> order;
    for (auto& r : rows) order.push_back(r["id"].get<double>());
    EXPECT_EQ(order, (std::vector<double>{-1, 0.5, 0.9, 1.2}));

    std::vector<plugin::RegionBlock> blocks{{"未分区", {json{{"actual", 1000}}}},
                                            {"A", {json{{"actual", 300}}}},
                                            {"", {json{{"actual", 400}}}},
                                            {"B", {json{{"actual", 500}}}},
                                            {"C", {json{{"actual", "300"}}}}};
    plugin::sort_region_blocks(blocks);
    std::vector<std::string> names;
    for (auto& b : blocks) names.push_back(b.region);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "", "A", "C", "未分区"}));
}

class WeeklyDatasetTest : public ::testing::Test {
protected:
    CoreHarness h;
    core::Connection c = h.open();
};

TEST_F(WeeklyDatasetTest, RowsHoldPlanSalesNeighbourMonthsAndQuantities) {
    add_plan(c, "2025-01", "甲", 100, 120);
    add_plan(c, "2025-01", "甲", 80, 90);  // a later plan row replaces an earlier one
    add_sale(c, "2025-01", "甲", "华东", 300000, 5);
    add_sale(c, "2025-01", "甲", "华东", 100000, 7);
    add_sale(c, "2024-12", "甲", "华东", 50000);
    add_sale(c, "2024-01", "甲", "华东", 20000);
    add_sale(c, "2025-01", "乙", "华南", 10000, 2);   // sales without a plan
    add_plan(c, "2025-01", "丙", 10, 12);           // a plan without sales
    add_sale(c, "2024-12", "丁", "华北", 5000);      // only in the previous month: no row

    json data = weekly_dataset(c, "2025-01");
    ASSERT_EQ(data["reach"].size(), 3u);
    std::map<std::string, json> by_name;
    for (auto& r : data["reach"]) by_name[r["customer"]] = r;
    EXPECT_EQ(by_name["甲"], json::parse(R"({"actual":40.0,"customer":"甲","prev":5.0,"region":"华东","sales":12.0,
                                            "same":2.0,"target":90.0,"task":80.0})"));
    EXPECT_EQ(by_name["乙"], json::parse(R"({"actual":1.0,"customer":"乙","prev":null,"region":"华南","sales":2.0,
                                            "same":null,"target":0.0,"task":0.0})"));
    EXPECT_EQ(by_name["丙"], json::parse(R"({"actual":0.0,"customer":"丙","prev":null,"region":"","sales":0.0,
                                            "same":null,"target":12.0,"task":10.0})"));
    EXPECT_EQ(data["groups"], json::array());

    // An unreadable period still binds as it is; only the neighbour months are missing.
    add_sale(c, "202501", "甲", "华东", 10000);
    add_sale(c, "2024-12", "甲", "华东", 10000);
    json odd = weekly_dataset(c, "202501");
    ASSERT_EQ(odd["reach"].size(), 1u);
    EXPECT_EQ(odd["reach"][0]["actual"], 1.0);
    EXPECT_TRUE(odd["reach"][0]["prev"].is_null());
    EXPECT_TRUE(odd["reach"][0]["same"].is_null());
}

TEST_F(WeeklyDatasetTest, NullAmountsAndRegionsKeepTheCustomer) {
    add_plan(c, "2025-02", "甲", 10, 10);
    add_sale(c, "2025-02", "甲", nullptr, nullptr, nullptr);
    add_sale(c, "2025-02", "乙", nullptr, 20000, 3);
    add_sale(c, "2025-02", nullptr, "华东", 99999);   // no customer: ignored
    add_sale(c, "2025-01", "乙", "华南", nullptr);     // had rows, amounts missing: 0, not absent
    json reach = weekly_dataset(c, "2025-02")["reach"];
    ASSERT_EQ(reach.size(), 2u);
    std::map<std::string, json> by_name;
    for (auto& r : reach) by_name[r["customer"]] = r;
    EXPECT_EQ(by_name["甲"]["actual"], 0.0);
    EXPECT_EQ(by_name["甲"]["sales"], 0.0);
    EXPECT_EQ(by_name["乙"]["actual"], 2.0);
    EXPECT_EQ(by_name["乙"]["region"], "");
    EXPECT_EQ(by_name["乙"]["prev"], 0.0);
}

TEST_F(WeeklyDatasetTest, RegionComesFromOverrideThenDistrictThenSales) {
    c.exec(R"(INSERT INTO customer_region_override (customer, region) VALUES ('甲', '  华北 '), ('乙', '　'), ('丁', '西北');
              INSERT INTO customers (name, district) VALUES ('甲', '华中'), ('乙', ' 华南'), ('乙', '东北'), ('丙', '   ');)");
    for (const char* name : {"甲", "乙", "丙", "戊"}) add_sale(c, "2025-03", name, "门户区", 10000);
    std::map<std::string, std::string> region;
    json reach = weekly_dataset(c, "2025-03")["reach"];
    for (auto& r : reach) region[r["customer"]] = r["region"];
    EXPECT_EQ(region["甲"], "华北");    // override, trimmed, beats the district
    EXPECT_EQ(region["乙"], "华南");    // blank override ignored; first district, trimmed
    EXPECT_EQ(region["丙"], "门户区");  // blank district: the sales region
    EXPECT_EQ(region["戊"], "门户区");
    EXPECT_EQ(region.count("丁"), 0u);  // an override alone makes no row
}

TEST_F(WeeklyDatasetTest, OrdersRegionsByRevenueAndCustomersByAchievement) {
    c.exec(R"(INSERT INTO customer_region_override (customer, region) VALUES ('a1','A'),('a2','A'),('a3','A'),('b1','B');)");
    add_plan(c, "2025-04", "a1", 25, 0);
    add_plan(c, "2025-04", "a3", 20, 0);
    add_sale(c, "2025-04", "a1", nullptr, 200000);
    add_sale(c, "2025-04", "a2", nullptr, 50000);
    add_sale(c, "2025-04", "a3", nullptr, 100000);
    add_sale(c, "2025-04", "b1", nullptr, 500000);
    add_sale(c, "2025-04", "z", nullptr, 900000);  // no region at all: last, whatever its revenue
    std::vector<std::string> order;
    json reach = weekly_dataset(c, "2025-04")["reach"];
    for (auto& r : reach) order.push_back(r["customer"]);
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "a2", "a3", "a1", "z"}));
}

TEST_F(WeeklyDatasetTest, TaskGroupsHighestIdFirstWithActualsPerItemAndCustomer) {
    c.exec(R"(INSERT INTO task_groups (id, name, period) VALUES (3, '春季新品', '2025-05'), (7, '夏季新品', '2025-05'), (9, '别的月', '2025-06');
              INSERT INTO task_group_items (id, group_id, material, label, sort) VALUES (1, 3, '酸奶A', '酸奶', 2), (2, 3, '奶酪B', '奶酪', 1), (3, 7, '纯奶C', '纯奶', 1);
              INSERT INTO task_group_customers (item_id, customer, target) VALUES (1, '甲', 2.5), (1, '乙', 1), (2, '甲', 3), (3, '甲', 4);)");
    add_sale(c, "2025-05", "甲", "华东", 30000, 1, "酸奶A");
    add_sale(c, "2025-05", "甲", "华东", 10000, 1, "酸奶A");
    add_sale(c, "2025-05", "乙", "华东", 7000, 1, "酸奶a");  // differs in letter case: no match
    json groups = weekly_dataset(c, "2025-05")["groups"];
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]["id"], 7);
    EXPECT_EQ(groups[0]["name"], "夏季新品");
    EXPECT_EQ(groups[1]["items"], json::parse(R"([
        {"customers": [{"actual": 0.0, "customer": "甲", "target": 3.0}], "label": "奶酪", "material": "奶酪B"},
        {"customers": [{"actual": 4.0, "customer": "甲", "target": 2.5}, {"actual": 0.0, "customer": "乙", "target": 1.0}],
         "label": "酸奶", "material": "酸奶A"}])"));
}

// Months the fetch log says failed: named on the rows that lack them, a customer of a
// failed month listed without plan or sales, stored rows outweighing an older failure.
TEST_F(WeeklyDatasetTest, FailedMonthsAreNamedWhereTheirFiguresWouldBe) {
    c.exec(R"(INSERT INTO fetch_log (period, customer, kind, status, reason) VALUES
              ('2026-07', '甲', 'sale', 'fail', '报表导出请求失败 HTTP 500'),
              ('2026-08', '乙', 'sale', 'fail', '登录失败：账号或密码错误'),
              ('2026-07', '乙', 'sale', 'fail', ''),
              ('2025-08', '甲', 'sale', 'fail', 'x'),
              ('2026-08', '丙', 'sale', 'fail', 'x'),
              ('2026-08', '丙', 'sale', 'ok', ''),
              ('2026-08', '丁', 'invoice', 'fail', 'x');
              INSERT INTO task_groups (id, name, period) VALUES (1, '新品', '2026-08');
              INSERT INTO task_group_items (id, group_id, material, label, sort) VALUES (1, 1, '酸奶A', '酸奶', 1);
              INSERT INTO task_group_customers (item_id, customer, target) VALUES (1, '甲', 2), (1, '乙', 3);)");
    add_plan(c, "2026-08", "甲", 10, 12);
    add_sale(c, "2026-08", "甲", "华东", 30000, 4, "酸奶A");
    add_sale(c, "2025-08", "甲", "华东", 20000);  // stored since its failure
    add_sale(c, "2026-08", "丙", "华南", 5000);
    json data = weekly_dataset(c, "2026-08");
    std::map<std::string, json> by_name;
    for (const auto& r : data["reach"]) by_name[r["customer"].get<std::string>()] = r;
    ASSERT_EQ(by_name.size(), 3u) << data;  // 丁's invoice is no sales month
    EXPECT_EQ(by_name["甲"]["prevFailed"], "报表导出请求失败 HTTP 500");
    EXPECT_FALSE(by_name["甲"].contains("actualFailed"));
    EXPECT_FALSE(by_name["甲"].contains("sameFailed"));
    EXPECT_EQ(by_name["甲"]["same"], 2.0);
    EXPECT_EQ(by_name["乙"], json::parse(R"({"actual": null, "actualFailed": "登录失败：账号或密码错误", "customer": "乙",
        "prev": null, "prevFailed": "抓取失败", "region": "", "sales": null, "same": null, "target": 0.0, "task": 0.0})"));
    EXPECT_FALSE(by_name["丙"].contains("actualFailed"));  // its latest fetch read the month
    // Every member of a row is one a plugin may name, also in periods whose rows lack it.
    const auto& fields = plugin::reach_row_fields();
    for (const auto& r : data["reach"])
        for (const auto& [key, value] : r.items())
            EXPECT_NE(std::find(fields.begin(), fields.end(), key), fields.end()) << key;
    EXPECT_EQ(data["groups"][0]["items"][0]["customers"], json::parse(R"([
        {"actual": 3.0, "customer": "甲", "target": 2.0},
        {"actual": null, "actualFailed": "登录失败：账号或密码错误", "customer": "乙", "target": 3.0}])"));
}

// A compared month read and found empty is 0, one never read stays unknown (null), one
// whose latest read failed names its failure: as every view of the page compares.
TEST_F(WeeklyDatasetTest, ACompareMonthReadEmptyIsZeroNotUnknown) {
    c.exec(R"(INSERT INTO fetch_log (period, customer, kind, status, reason) VALUES
              ('2026-10', '甲', 'sale', 'no_data', ''),
              ('2025-11', '甲', 'sale', 'no_data', ''),
              ('2025-11', '丙', 'sale', 'ok', ''),
              ('2026-10', '乙', 'sale', 'no_data', ''),
              ('2026-10', '乙', 'sale', 'fail', 'HTTP 500'),
              ('2025-11', '乙', 'invoice', 'ok', '');)");
    add_sale(c, "2026-11", "甲", "华东", 10000);
    add_sale(c, "2026-11", "乙", "华东", 10000);
    add_sale(c, "2026-11", "丙", "华东", 10000);
    add_sale(c, "2026-10", "丙", "华东", 396800);
    std::map<std::string, json> by_name;
    json data = weekly_dataset(c, "2026-11");
    for (const auto& r : data["reach"]) by_name[r["customer"].get<std::string>()] = r;
    ASSERT_EQ(by_name.size(), 3u) << data;
    EXPECT_EQ(by_name["甲"]["prev"], 0.0);
    EXPECT_EQ(by_name["甲"]["same"], 0.0);
    EXPECT_TRUE(by_name["乙"]["prev"].is_null());
    EXPECT_EQ(by_name["乙"]["prevFailed"], "HTTP 500");
    EXPECT_TRUE(by_name["乙"]["same"].is_null());  // an invoice read says nothing of sales
    EXPECT_EQ(by_name["丙"]["prev"], 39.68);         // October whole, after a longer month
    EXPECT_TRUE(by_name["丙"]["same"].is_null());  // a read that stored rows, none of them here: unknown
}

// The store of month_comparisons.json, whose 上期 and 同期 the page's views are held to as
// well: the weekly rows must show the same figure for every dealer-month of it.
TEST_F(WeeklyDatasetTest, ComparesAsEveryViewOfThePage) {
    const json fixture = json::parse(slurp(QUORIN_TEST_SUPPORT_DIR "/month_comparisons.json"));
    for (const auto& s : fixture["sales"]) add_sale(c, s[1], s[0], "华东", s[2]);
    for (const auto& b : fixture["bills"]) {
        core::Stmt st(c, "INSERT INTO sales_invoice (customer, period, billDate, receivable) VALUES (?1, ?2, ?3, ?4)");
        st.bind_json(1, b[0]).bind_json(2, b[1]).bind_json(3, b[2]).bind_json(4, b[3]);
        st.run();
    }
    for (const auto& f : fixture["fetchLog"]) {
        core::Stmt st(c, "INSERT INTO fetch_log (customer, period, kind, status, reason) VALUES (?1, ?2, 'sale', ?3, ?4)");
        st.bind_json(1, f[0]).bind_json(2, f[1]).bind_json(3, f[2]).bind_json(4, f[3]);
        st.run();
    }
    // As the report shows a figure: a text as written (its failure, "—", a sum that lacks
    // some dealers), a number in 万 to two places.
    auto figure = [](const json& v) -> std::string {
        if (v.is_string()) return v.get<std::string>();
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", v.get<double>());
        return buf;
    };
    auto shown = [&](const json& row, const char* key, const char* failed_key) -> std::string {
        if (row.contains(failed_key)) return "抓取失败";
        if (row[key].is_null()) return "—";
        return figure(row[key]);
    };
    for (const auto& k : fixture["cases"]) {
        SCOPED_TRACE(k["why"].get<std::string>());
        json reach = weekly_dataset(c, k["period"], k["today"])["reach"];
        auto row = std::find_if(reach.begin(), reach.end(), [&](const json& r) { return r["customer"] == k["customer"]; });
        ASSERT_NE(row, reach.end()) << reach;
        EXPECT_EQ(shown(*row, "prev", "prevFailed"), k["prev"].get<std::string>());
        EXPECT_EQ(shown(*row, "same", "sameFailed"), k["same"].get<std::string>());
    }
    // The report's 合计 over every dealer of the month counts each dealer's figure once and
    // names the failed ones, as the page's sums over the same dealers read.
    int compared = 0;
    for (const auto& t : fixture["totals"]) {
        SCOPED_TRACE(t["why"].get<std::string>());
        json dataset = weekly_dataset(c, t["period"], t["today"]);
        std::set<std::string> dealers, wanted;
        for (const auto& r : dataset["reach"]) dealers.insert(r["customer"].get<std::string>());
        for (const auto& name : t["customers"]) wanted.insert(name.get<std::string>());
        if (dealers != wanted) continue;  // a sum over some of the month's dealers only
        ++compared;
        json total = plugin_engine::build_report_sheets(dataset, plugin_engine::default_report_config())[0]["totalRow"];
        EXPECT_EQ(figure(total["prev"]), t["prev"].get<std::string>());
        EXPECT_EQ(figure(total["lastYear"]), t["same"].get<std::string>());
    }
    EXPECT_GT(compared, 0);
}

// One folder at one instant (the 16th in China, still the 15th in Los Angeles) in four
// zones: the current month's cut-off day is the portal's, so every zone shows the same
// 上期 and 同期, the estimate up to the 16th.
TEST_F(WeeklyDatasetTest, TheCurrentMonthIsComparedAlikeInEveryZone) {
    add_sale(c, "2026-11", "甲", "华东", 400000);
    add_sale(c, "2026-12", "甲", "华东", 100000);
    auto bill = [&](const char* period, const char* date) {
        core::Stmt st(c, "INSERT INTO sales_invoice (customer, period, billDate, receivable) VALUES ('甲', ?1, ?2, 10)");
        st.bind(1, std::string(period)).bind(2, std::string(date));
        st.run();
    };
    for (const char* d : {"2026-11-14", "2026-11-15", "2026-11-16", "2026-11-17"}) bill("2026-11", d);
    for (const char* d : {"2026-12-15", "2026-12-16"}) bill("2026-12", d);
    FixedClock clock;
    clock.set_portal("2026-12-16 01:41:20");
    core::set_clock(&clock);
    std::optional<json> shanghai;
    for (const char* tz : {"Asia/Shanghai", "UTC", "America/Los_Angeles", "Pacific/Kiritimati"}) {
        SCOPED_TRACE(tz);
        ZoneScope zone(tz);
        json reach = weekly_dataset(c, "2026-12")["reach"];
        ASSERT_EQ(reach.size(), 1u);
        if (!shanghai) shanghai = reach;
        EXPECT_EQ(reach, *shanghai);
        EXPECT_NEAR(reach[0]["prev"].get<double>(), 30, 1e-9);  // three of November's four bills, in 万元
    }
    core::set_clock(nullptr);
}

TEST(WeeklyDatasetBare, ADatabaseWithoutTheTablesGivesEmptyLists) {
    TempDataDir dir;
    auto c = core::Connection::open(dir.root() / "bare.db");
    EXPECT_EQ(weekly_dataset(c, "2025-01"), json::parse(R"({"groups": [], "reach": []})"));
}

}  // namespace
}  // namespace quorin::test
