#include <future>
#include <map>

#include "records/records_fixture.hpp"
#include "sales/master_reader.hpp"
#include "sales/master_writer.hpp"

namespace quorin::test {
namespace {

class Regions : public RecordsTest {
protected:
    void sale(const std::string& customer, const char* region, const std::string& period = "2025-09") {
        std::string r = region ? "'" + std::string(region) + "'" : "NULL";
        exec("INSERT INTO sales (period, customer, region, materialName) VALUES ('" + period + "', '" + customer + "', " + r + ", 'M')");
    }
    void customer(const std::string& name, const char* district) {
        std::string d = district ? "'" + std::string(district) + "'" : "NULL";
        exec("INSERT INTO customers (name, district) VALUES ('" + name + "', " + d + ")");
    }
    json regions_of(const std::string& customer) {
        return query("SELECT region FROM sales WHERE customer = '" + customer + "' ORDER BY id");
    }
};

TEST_F(Regions, SaveReplacesOverridesTrimsAndFillsEmptyRegions) {
    exec("INSERT INTO customer_region_override (customer, region) VALUES ('old', 'x'), ('z', NULL)");
    customer("济宁客户", "济宁");
    customer("无区域", "  ");
    sale("济宁客户", nullptr);
    sale("济宁客户", "");
    sale("济宁客户", "菏泽");   // already filled: never changed
    sale("无区域", nullptr);
    sale("无区域", " ");        // a blank region is not empty
    sale("无凭证", "");

    json list = json::array({
        {{"customer", " 济宁客户 "}, {"region", "菏泽"}},
        {{"customer", "无区域"}, {"region", "德州\u3000"}},
        {{"customer", "无凭证"}, {"region", "菏泽"}},
        {{"customer", "无凭证"}, {"region", "聊城"}},  // a second row for the same customer
        {{"customer", "跳过"}, {"region", "   "}},
        {{"customer", 7}, {"region", "x"}},
    });
    json r = call("region_save", {{"list", list}});
    // The district fills 济宁客户 first (not counted); overrides fill the rest.
    EXPECT_EQ(r, json::parse(R"({"count": 4, "ok": true, "synced": 2})"));
    EXPECT_EQ(regions_of("济宁客户"), json::parse(R"([["济宁"], ["济宁"], ["菏泽"]])"));
    EXPECT_EQ(regions_of("无区域"), json::parse(R"([["德州"], [" "]])"));
    EXPECT_EQ(regions_of("无凭证"), json::parse(R"([["菏泽"]])"));

    EXPECT_EQ(call("region_get_all"), json::parse(R"({"data": [
        {"customer": "无凭证", "region": "菏泽"}, {"customer": "无凭证", "region": "聊城"},
        {"customer": "无区域", "region": "德州"}, {"customer": "济宁客户", "region": "菏泽"}], "ok": true})"));

    // Saving replaces the list: anything but a list is refused and wipes nothing; an empty
    // list clears them.
    const json before = call("region_get_all");
    for (const json& not_a_list : {json(nullptr), json::object(), json("A"), json(3)}) {
        EXPECT_EQ(call("region_save", {{"list", not_a_list}}), json::parse(R"({"error": "区域匹配应为列表，未保存", "ok": false})"))
            << not_a_list;
    }
    EXPECT_EQ(call("region_get_all"), before);
    EXPECT_EQ(call("region_save", {{"list", json::array()}}), json::parse(R"({"count": 0, "ok": true, "synced": 0})"));
    EXPECT_EQ(call("region_get_all"), json::parse(R"({"data": [], "ok": true})"));
}

TEST_F(Regions, FailedSaveKeepsTheOldOverrides) {
    call("region_save", {{"list", {{{"customer", "A"}, {"region", "R"}}}}});
    exec("CREATE TRIGGER refuse BEFORE INSERT ON customer_region_override WHEN NEW.customer = 'C' BEGIN SELECT RAISE(ABORT, 'no C'); END");
    json r = call("region_save", {{"list", {{{"customer", "B"}, {"region", "R"}}, {{"customer", "X"}, {"region", "R"}}, {{"customer", "C"}, {"region", "R"}}}}});
    EXPECT_EQ(r, json::parse(R"({"error": "数据不符合数据库的要求，未能保存（no C）", "ok": false})"));
    EXPECT_EQ(query("SELECT customer FROM customer_region_override"), json::parse(R"([["A"]])"));

    exec("DROP TABLE customer_region_override");
    EXPECT_EQ(call("region_get_all"), json::parse(R"({"data": [], "ok": true})"));
    EXPECT_EQ(call("region_save", {{"list", json::array()}})["error"], "数据库操作失败（no such table: customer_region_override）");
}

TEST_F(Regions, ReadThatFailsIsNotAnAnswer) {
    call("region_save", {{"list", {{{"customer", "A"}, {"region", "R"}}}}});
    // Another writer holding the file no longer stops a read: the database writes ahead
    // to a log, and the read sees what was committed.
    lock_file();
    exec("INSERT INTO customer_region_override (customer, region) VALUES ('uncommitted', 'R')");
    EXPECT_EQ(call("region_get_all"), json::parse(R"({"data": [{"customer": "A", "region": "R"}], "ok": true})"));
    unlock_file();

    // A read that fails before its first row.
    exec("DROP TABLE customer_region_override");
    exec("CREATE VIEW customer_region_override AS SELECT column1 AS customer, abs(-9223372036854775807 - 1) AS region"
         " FROM (VALUES ('A'))");
    json failed = call("region_get_all");
    EXPECT_EQ(failed["ok"], false) << failed.dump();
    EXPECT_FALSE(failed.contains("data")) << failed.dump();

    // A read that fails after some rows came back: the second row overflows.
    exec("DROP VIEW customer_region_override");
    exec("CREATE VIEW customer_region_override AS SELECT column1 AS customer,"
         " CASE WHEN column1 = 'B' THEN abs(-9223372036854775807 - 1) ELSE 'R' END AS region"
         " FROM (VALUES ('A'), ('B'), ('C'))");
    json partial = call("region_get_all");
    EXPECT_EQ(partial, json::parse(R"({"error": "数据库操作失败（integer overflow）", "ok": false})"));
}

TEST_F(Regions, HealthyDatabaseAndMissingTables) {
    customer("A", "济宁");
    sale("A", "济宁");
    exec("INSERT INTO customer_region_override (customer, region) VALUES ('A', '济宁')");
    EXPECT_EQ(call("health_check"), json::parse(R"({"fixable": 0, "healthy": true, "issues": [], "ok": true})"));
    EXPECT_EQ(call("health_fix"), json::parse(R"({"fixed": {"regionConflict": 0, "regionMissing": 0}, "ok": true})"));

    for (const char* t : {"sales", "customers", "customer_region_override"}) exec(std::string("DROP TABLE ") + t);
    EXPECT_EQ(call("health_check"), json::parse(R"({"fixable": 0, "healthy": true, "issues": [], "ok": true})"));
    EXPECT_EQ(call("health_fix"), json::parse(R"({"fixed": {"regionConflict": 0, "regionMissing": 0}, "ok": true})"));
}

// On a large store the check scans for seconds: it reads beside the executor, so a command
// running there (or queued behind it) does not wait for it, nor it for them.
TEST_F(Regions, TheCheckIsAnsweredWhileTheExecutorIsHeld) {
    customer("A", "济宁");
    sale("A", nullptr);
    // The executor's task owns what it waits on: it may still be waking when the test ends.
    auto holding = std::make_shared<std::promise<void>>();
    std::promise<void> release;
    auto held = holding->get_future();
    h->main.post([holding, released = release.get_future().share()] {
        holding->set_value();
        released.wait();
    });
    held.wait();
    auto answer = std::make_shared<std::promise<std::string>>();
    auto got = answer->get_future();
    h->dispatcher->invoke("health_check", json::object(),
                          std::make_shared<core::Reply>([answer](bool, std::string text) { answer->set_value(std::move(text)); }));
    // A hang guard only: the check has nothing to wait for.
    const bool answered = got.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered);
    json r = json::parse(got.get());
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["issues"][0]["key"], "region-missing");
}

TEST_F(Regions, HealthCheckReportsTheFiveIssuesWithTheirDetails) {
    // Missing regions: seven customers, C1 has a district, C2..C7 have none; more empty
    // rows for the lower numbers so the order is fixed.
    customer("C1", "济宁");
    customer("C2", " ");  // blank: missing for the region check, present for the register check
    for (int i = 1; i <= 7; ++i) {
        for (int k = 0; k < 10 - i; ++k) sale("C" + std::to_string(i), nullptr);
    }
    // Conflicts: six customers with two regions each.
    for (int i = 1; i <= 6; ++i) {
        std::string c = "K" + std::to_string(i);
        customer(c, "济宁");
        sale(c, "济宁");
        sale(c, "菏泽");
    }
    // Register entries without a district: C3.. are in sales only; add twelve more.
    for (int i = 1; i <= 12; ++i) customer("N" + std::to_string(i), i % 2 ? nullptr : "");
    sale("K1", "河泽");
    sale("K1", "济宁 ");

    json r = call("health_check");
    ASSERT_EQ(r["ok"], true);
    EXPECT_EQ(r["healthy"], false);
    EXPECT_EQ(r["fixable"], 2);
    json issues = r["issues"];
    ASSERT_EQ(issues.size(), 5u) << issues.dump(1);

    EXPECT_EQ(issues[0], (json{{"canAutoFix", true}, {"count", 7}, {"key", "region-missing"}, {"level", "error"}, {"title", "区域缺失"},
                               {"detail", "7 家客户共 42 行区域为空；其中 6 家客户凭证中也没有区域：C2、C3、C4、C5、C6 等"}}));
    EXPECT_EQ(issues[1]["key"], "region-conflict");
    EXPECT_EQ(issues[1]["level"], "error");
    EXPECT_EQ(issues[1]["count"], 6);
    std::string conflict = issues[1]["detail"];
    EXPECT_EQ(conflict.rfind("6 家客户在不同期间的区域不一致：K1（", 0), 0u) << conflict;
    EXPECT_NE(conflict.find(" 等。凭证有区域的将按凭证统一，无凭证的请手动指定"), std::string::npos) << conflict;
    EXPECT_EQ(std::count(conflict.begin(), conflict.end(), '/') >= 5, true) << conflict;

    EXPECT_EQ(issues[2]["key"], "credential-missing");
    EXPECT_EQ(issues[2]["count"], 12);
    EXPECT_EQ(issues[2]["canAutoFix"], false);
    EXPECT_EQ(issues[2]["detail"],
              "12 家客户在『客户数据』中未填写区域：N1、N2、N3、N4、N5、N6、N7、N8、N9、N10。请到客户数据页补录区域，之后会自动修复");

    EXPECT_EQ(issues[3], (json{{"canAutoFix", false}, {"count", 5}, {"key", "customer-unmatched"}, {"level", "warn"},
                               {"title", "客户名未匹配凭证"},
                               {"detail", "5 个销售数据中的客户名在客户凭证中找不到。此类客户的数据不会被写入总表（凭证校验拦截）：C3、C4、C5、C6、C7。如确需收录，请先在「客户数据」页添加凭证后重新抓取/导入"}}));
    // the regions in the byte order of their texts
    EXPECT_EQ(issues[4], (json{{"canAutoFix", false}, {"count", 3}, {"key", "region-anomaly"}, {"level", "warn"}, {"title", "区域值疑似异常"},
                               {"detail", "存在不在任何客户凭证/手动匹配中的区域值：河泽、济宁 、菏泽。请核对是否错别字（如「河泽」应为「菏泽」），可手动匹配纠正"}}));
}

TEST_F(Regions, MissingRegionsAllFixableAndExactlyFiveNames) {
    for (int i = 1; i <= 7; ++i) {
        customer("C" + std::to_string(i), "济宁");
        sale("C" + std::to_string(i), "");
    }
    json r = call("health_check");
    ASSERT_EQ(r["issues"].size(), 1u) << r;
    EXPECT_EQ(r["issues"][0]["level"], "warn");
    EXPECT_EQ(r["issues"][0]["detail"], "7 家客户共 7 行区域为空；这些客户在客户凭证中有区域，可一键自动修复");

    exec("DELETE FROM customers; DELETE FROM sales");
    for (int i = 1; i <= 5; ++i) {
        for (int k = 0; k < 6 - i; ++k) sale("D" + std::to_string(i), nullptr);
    }
    r = call("health_check");
    std::string detail = r["issues"][0]["detail"];
    EXPECT_EQ(detail, "5 家客户共 15 行区域为空；其中 5 家客户凭证中也没有区域：D1、D2、D3、D4、D5");
    EXPECT_EQ(r["issues"][0]["canAutoFix"], false);
    EXPECT_EQ(r["fixable"], 0);
}

TEST_F(Regions, FixFillsMissingAndUnifiesConflictsByDistrict) {
    customer("A", " 济宁 ");
    sale("A", "济宁");
    sale("A", "菏泽");
    sale("A", nullptr);
    customer("B", nullptr);
    sale("B", "德州");
    sale("B", "聊城");
    customer("C", "滨州");
    sale("C", "");
    json r = call("health_fix");
    // A: its empty row is filled first (1), then all three rows are rewritten (3).
    EXPECT_EQ(r, json::parse(R"({"fixed": {"regionConflict": 3, "regionMissing": 2}, "ok": true})"));
    EXPECT_EQ(regions_of("A"), json::parse(R"([["济宁"], ["济宁"], ["济宁"]])"));
    EXPECT_EQ(regions_of("B"), json::parse(R"([["德州"], ["聊城"]])"));
    EXPECT_EQ(regions_of("C"), json::parse(R"([["滨州"]])"));
}

// The views read the sales master workbook, not the table: a fix or an override that
// fills regions rewrites it at once, and one that changes nothing leaves it alone.
TEST_F(Regions, RegionFillsRewriteTheMasterWorkbook) {
    struct Case {
        const char* what;
        const char* command;
        json args;
    };
    const Case cases[] = {
        {"health fix", "health_fix", json::object()},
        {"override", "region_save", {{"list", json::array({{{"customer", "B"}, {"region", "德州"}}})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM sales; DELETE FROM customers; DELETE FROM customer_region_override");
        customer("A", "济宁");
        customer("B", nullptr);
        sale("A", nullptr);
        sale("B", nullptr);
        {
            auto conn = core::lock_db(*h->db);
            ASSERT_TRUE(sales::write_sales_master(*conn).ok());
        }
        auto regions = [] {
            json m = json::parse(sales::read_master_workbook().text);
            std::map<std::string, std::string> out;
            for (const auto& r : m["data"]) out[r["customer"].get<std::string>()] = r["region"].get<std::string>();
            return out;
        };
        EXPECT_EQ(regions(), (std::map<std::string, std::string>{{"A", ""}, {"B", ""}}));
        json r = call(c.command, c.args);
        ASSERT_EQ(r["ok"], true) << r.dump();
        const std::string b = std::string(c.command) == "region_save" ? "德州" : "";
        EXPECT_EQ(regions(), (std::map<std::string, std::string>{{"A", "济宁"}, {"B", b}}));
    }
}

TEST_F(Regions, FailingDatabaseIsNotReportedHealthy) {
    customer("A", "济宁");
    sale("A", nullptr);  // fixable: the fix has to write
    lock_file();
    exec("UPDATE sales SET region = region");  // the side connection now holds a write lock
    json fix = call("health_fix");
    EXPECT_EQ(fix["ok"], false);
    EXPECT_EQ(fix["error"], "数据库正被占用，操作未能完成（database is locked）");
    unlock_file();

    poison();
    EXPECT_EQ(call("health_check"), kPoisoned);
    EXPECT_EQ(call("health_fix"), kPoisoned);
    EXPECT_EQ(call("region_get_all"), kPoisoned);
    EXPECT_EQ(call("region_save", {{"list", json::array()}}), kPoisoned);
}

}  // namespace
}  // namespace quorin::test
