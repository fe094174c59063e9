// Running installed plugins over real data: which failure wins, the two data sources with
// their typing, and the report worksheet a run is shaped into.
#include "plugin/run.hpp"

#include "formats/sheet.hpp"
#include "plugin_engine/pipeline.hpp"

#include "plugin_fixture.hpp"
#include "support/commands.hpp"

namespace quorin::test {
namespace {

using plugin::run_plugin;
using plugin::run_plugin_on_weekly;

// The rows as they come in, every column listed.
json passthrough(const json& columns, const json& formats = json::array()) {
    json steps = json::array();
    if (!formats.empty()) steps.push_back(json{{"type", "format"}, {"fields", formats}});
    steps.push_back(json{{"type", "output"}, {"sheet", "结果"}, {"columns", columns}});
    return json{{"steps", steps}};
}

class RunTest : public ::testing::Test {
protected:
    CoreHarness h;
    core::Connection c = h.open();

    // A plugin folder written directly, as an installation leaves it, with its registry row
    // (`enabled` -1: none).
    void put(const std::string& id, const std::optional<std::string>& manifest_text, const std::optional<std::string>& config_text,
             int enabled = 1) {
        fs::path dir = plugin::plugin_dir(id);
        fs::create_directories(dir);
        if (manifest_text) std::ofstream(dir / "manifest.json", std::ios::binary) << *manifest_text;
        if (config_text) std::ofstream(dir / "config.json", std::ios::binary) << *config_text;
        if (enabled >= 0) record(id, enabled);
    }
    void record(const std::string& id, int enabled) {
        core::Stmt st(c, "INSERT OR REPLACE INTO plugins (id, name, version, enabled) VALUES (?1, ?1, '1', ?2)");
        st.bind(1, id).bind(2, enabled);
        st.run();
    }
    json run(const std::string& id, const std::string& period = "2025-06") {
        auto conn = core::lock_db(*h.db);
        return run_plugin(*conn, id, period);
    }
};

TEST_F(RunTest, TheFirstFailingCheckAnswers) {
    const std::string good = region_pipeline().dump();
    const std::string bad = R"({"steps": []})";
    auto m = [](const json& source) {
        json v = manifest("x", "1");
        if (source.is_null()) v.erase("source");
        else v["source"] = source;
        return v.dump();
    };
    struct Case {
        const char* what;
        std::optional<std::string> manifest_text, config_text;
        int enabled;  // -1: no registry row
        std::string error;
    };
    std::vector<Case> cases = {
        {"no files", std::nullopt, std::nullopt, 1, "插件未安装或文件损坏"},
        {"manifest only", m("weekly"), std::nullopt, 1, "插件未安装或文件损坏"},
        {"text after the manifest", m("weekly") + "\n x", good, 1,
         "插件未安装或文件损坏：manifest.json 不是有效的 JSON：第 2 行第 2 列有语法错误"},
        {"config not UTF-8", m("weekly"), std::string("{\"a\":\"\xff\"}"), 1, "插件未安装或文件损坏：config.json 不是 UTF-8 文本"},
        {"disabled beats a broken config", m("weekly"), bad, 0, "插件已停用，请先在插件页启用"},
        {"validation before the source", m("monthly"), bad, 1, "config 校验失败：步骤1(config)steps 不能为空"},
        {"config an array", m("weekly"), "[1]", 1, "config 校验失败：步骤1(config)config.json 无效"},
        {"files but no registry row", m("weekly"), good, -1, "插件未安装"},
        {"source in other case", m("Weekly"), good, 1, "插件数据源不支持：Weekly（可用：weekly / sales_total）"},
        {"empty source", m(""), good, 1, "插件数据源不支持：（可用：weekly / sales_total）"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string id = "case" + std::to_string(n++);
        if (c.manifest_text || c.config_text) put(id, c.manifest_text, c.config_text, c.enabled);
        else if (c.enabled >= 0) record(id, c.enabled);
        EXPECT_EQ(run(id), json({{"error", c.error}, {"ok", false}}));
        EXPECT_EQ(run_plugin_on_weekly(*core::lock_db(*h.db), id, "2025-06"), json({{"error", c.error}, {"ok", false}}));
    }
    EXPECT_EQ(run("")["error"], "插件未安装或文件损坏");

    // These run: a non-zero enabled, a source that is no text, no source.
    put("five", m(7), good, 5);
    put("nosource", m(nullptr), good);
    for (const char* id : {"five", "nosource"}) EXPECT_EQ(run(id)["ok"], true) << id;
}

// A plugin author's mistakes, on disk since an earlier install or edited there: each run
// answers with the step and the field in Chinese, through the page's commands too, and none
// shows as an empty period. A period without rows still runs a pipeline whose fields exist.
TEST_F(RunTest, AuthorMistakesAreNamedNotShownAsAnEmptyPeriod) {
    add_sale(c, "2025-06", "a", "华东", 100000);
    add_sale(c, "2025-06", "b", "华南", 50000);
    register_plugin_commands(*h.dispatcher, *h.services);
    auto steps = [](const std::string& list) { return R"({"steps": [)" + list + "]}"; };
    const char* out = R"({"type": "output", "sheet": "结果", "columns": ["customer"]})";
    struct Case {
        const char* what;
        const char* source;
        std::string config;
        const char* period;
        std::string error;  // empty: runs
    };
    std::vector<Case> cases = {
        {"a misspelt filter field", "weekly", steps(std::string(R"({"type": "filter", "where": "{acutal} > 0"}, )") + out), "2025-06",
         "步骤1(filter)where 引用的字段 acutal 在数据中不存在"},
        {"the same in a period without rows", "weekly", steps(std::string(R"({"type": "filter", "where": "{acutal} > 0"}, )") + out),
         "2030-01", "步骤1(filter)where 引用的字段 acutal 在数据中不存在"},
        {"known fields in a period without rows", "weekly", steps(std::string(R"({"type": "filter", "where": "{actual} > 0"}, )") + out),
         "2030-01", ""},
        {"a failure field no row of the period holds", "weekly",
         steps(std::string(R"({"type": "filter", "where": "{prevFailed} = ''"}, )") + out), "2025-06", ""},
        {"a misspelt compute field", "weekly",
         steps(std::string(R"({"type": "compute", "field": "rate", "expr": "{actual} / {tsak}"}, )") + out), "2025-06",
         "步骤1(compute)expr 引用的字段 tsak 在数据中不存在"},
        {"a misspelt output column", "weekly",
         steps(R"({"type": "filter", "where": "{actual} > 0"}, {"type": "output", "sheet": "结果", "columns": ["custmer"]})"),
         "2025-06", "步骤2(output)output 列 custmer 在数据中不存在"},
        {"a misspelt sales field", "sales_total",
         steps(R"({"type": "group", "by": [{"field": "regoin"}], "aggs": [{"fn": "count", "as": "n"}]}, )"
               R"({"type": "output", "sheet": "结果", "columns": ["n"]})"),
         "",
         "步骤1(group)group by 的字段 regoin 在数据中不存在"},
        {"known sales fields", "sales_total",
         steps(std::string(R"({"type": "group", "by": [{"field": "region"}], "aggs": [{"fn": "count", "as": "n"}]}, )") +
               R"({"type": "output", "sheet": "结果", "columns": ["region", "n"]})"),
         "", ""},
        {"a text for desc", "weekly", steps(std::string(R"({"type": "sort", "by": [{"field": "actual", "desc": "true"}]}, )") + out),
         "2025-06", "config 校验失败：步骤1(sort)sort by 第1项的 desc 类型错误：应为 true 或 false，实际是文本 \"true\""},
        {"a text for digits", "weekly",
         steps(std::string(R"({"type": "format", "fields": [{"field": "actual", "format": "num", "digits": "2"}]}, )") + out), "2025-06",
         "config 校验失败：步骤1(format)format fields 第1项的 digits 类型错误：应为整数，实际是文本 \"2\""},
        {"a number for the sheet", "weekly", steps(R"({"type": "output", "sheet": 123, "columns": ["customer"]})"), "2025-06",
         "config 校验失败：步骤1(output)output sheet 类型错误：应为文本，实际是整数 123"},
        {"steps an object", "weekly", R"({"steps": {"type": "output"}})", "2025-06",
         "config 校验失败：步骤1(config)steps 类型错误：应为数组，实际是对象"},
        {"a division by zero", "weekly", steps(std::string(R"({"type": "compute", "field": "rate", "expr": "{actual} / 0"}, )") + out),
         "2025-06", "config 校验失败：步骤1(compute)expr 表达式错误：除数恒为 0，每一行的 rate 都将为空"},
        {"a trailing comma", "weekly", "{\n  \"steps\": [\n    " + std::string(out) + ",\n  ]\n}", "2025-06",
         "插件未安装或文件损坏：config.json 不是有效的 JSON：第 4 行第 3 列有语法错误"},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string id = "mistake" + std::to_string(n++);
        put(id, manifest(id, "1", k.source).dump(), k.config);
        json reply = run(id, k.period);
        json weekly = h.value("plugin_run_weekly", {{"period", k.period}, {"pluginId", id}});
        json preview = h.value("report_get_weekly_data", {{"period", k.period}, {"pluginId", id}});
        if (k.error.empty()) {
            EXPECT_EQ(reply["ok"], true) << reply;
            EXPECT_EQ(weekly["ok"], true) << weekly;
            continue;
        }
        const json failed = {{"error", k.error}, {"ok", false}};
        EXPECT_EQ(reply, failed);
        EXPECT_EQ(weekly, failed);
        EXPECT_EQ(preview, failed);
    }
}

TEST_F(RunTest, SalesTotalRowsKeepNullsAndTypes) {
    add_sale(c, "2025-01", "甲", "华东", 100.5, 3);
    c.exec("UPDATE sales SET productSeries = NULL");
    add_sale(c, "2025-02", "乙", "华南", "abc");  // text where an amount belongs: left out
    add_sale(c, "2025-03", "丙", nullptr, 7, 2.5);
    c.exec("INSERT INTO sales (period, customer, netRevenue) VALUES ('2025-04', CAST(X'FF41' AS TEXT), 1)");  // not UTF-8
    json columns = json::array({"id", "customer", "region", "qtyEA", "netRevenue", "productSeries"});
    put("total", manifest("total", "1", "sales_total").dump(), passthrough(columns).dump());

    json first = run("total", "");
    ASSERT_EQ(first["ok"], true);
    EXPECT_EQ(first["rows"].size(), 2u);
    EXPECT_EQ(first["rows"][0]["customer"], "甲");
    EXPECT_TRUE(first["rows"][0]["productSeries"].is_null());
    EXPECT_EQ(first["rows"][0]["qtyEA"].dump(), "3.0");
    EXPECT_EQ(first["rows"][0]["id"].dump(), "1");
    EXPECT_EQ(first["rows"][1]["customer"], "丙");
    EXPECT_TRUE(first["rows"][1]["region"].is_null());
    EXPECT_EQ(first["rows"][0].size(), 16u);
    EXPECT_EQ(run("total", "2099-12")["rows"], first["rows"]);  // the period plays no part

    // A pipeline that reads only some columns loads only those, yet a row with a wrong value
    // in a column it never reads is still left out, and the rows stay in id order.
    json grouped = json{{"steps", json::array({
        json{{"type", "group"}, {"by", json::array({json{{"field", "customer"}}})}, {"aggs", json::array({json{{"fn", "count"}, {"as", "n"}}})}},
        json{{"type", "output"}, {"sheet", "结果"}, {"columns", json::array({"customer", "n"})}}})}};
    put("bycustomer", manifest("bycustomer", "1", "sales_total").dump(), grouped.dump());
    json counted = run("bycustomer", "");
    ASSERT_EQ(counted["ok"], true);
    EXPECT_EQ(counted["rows"], json::parse(R"([{"customer":"甲","n":1},{"customer":"丙","n":1}])"));

    c.exec("DROP TABLE sales");
    json none = run("total");
    EXPECT_EQ(none["ok"], true);
    EXPECT_EQ(none["rows"], json::array());
}

// A pipeline reading only the customer still leaves out every row that holds a value of the
// wrong kind in a column it never reads, whether that value comes first or after the same
// column's valid values, and lists the valid rows around them in id order.
TEST_F(RunTest, SalesTotalJudgesTheColumnsAPipelineNeverReads) {
    struct Bad {
        const char* column;
        const char* value;  // SQL
    };
    const Bad bad[] = {
        {"materialName", "X'E7BAAF'"},                  // a blob in a text column
        {"materialCode", "X''"},                        // an empty blob in a text column
        {"materialName", "CAST(X'E7BA' AS TEXT)"},      // a cut character
        {"region", "CAST(X'E7BAAFFF' AS TEXT)"},        // a valid character, then a stray byte
        {"productSubcategory", "CAST(X'C0AF' AS TEXT)"},  // an overlong form
        {"qtyGiftEA", "'x'"},                           // text in an amount
        {"taxableRevenue", "X'01'"},                    // a blob in an amount
    };
    add_sale(c, "2025-01", "甲", "华东", 1);
    for (const auto& b : bad) {
        add_sale(c, "2025-01", "坏", "华东", 1);
        c.exec(std::string("UPDATE sales SET ") + b.column + " = " + b.value + " WHERE id = (SELECT MAX(id) FROM sales)");
        add_sale(c, "2025-01", "乙", "华东", 1);  // the same valid values again after it
    }
    c.exec("UPDATE sales SET region = CAST(X'E7BAAF' AS TEXT) WHERE customer = '乙'");  // a valid 纯, as text
    json steps = json{{"steps", json::array({
        json{{"type", "group"}, {"by", json::array({json{{"field", "customer"}}})}, {"aggs", json::array({json{{"fn", "count"}, {"as", "n"}}})}},
        json{{"type", "output"}, {"sheet", "结果"}, {"columns", json::array({"customer", "n"})}}})}};
    put("bycustomer", manifest("bycustomer", "1", "sales_total").dump(), steps.dump());
    json counted = run("bycustomer", "");
    ASSERT_EQ(counted["ok"], true) << counted;
    EXPECT_EQ(counted["rows"], json::parse(R"([{"customer":"甲","n":1},{"customer":"乙","n":7}])"));
    // Read whole, the same rows are listed.
    put("total", manifest("total", "1", "sales_total").dump(), passthrough(json::array({"customer"})).dump());
    json whole = run("total", "");
    ASSERT_EQ(whole["ok"], true) << whole;
    EXPECT_EQ(whole["rows"].size(), 8u);
    for (const auto& row : whole["rows"]) EXPECT_NE(row["customer"], "坏");
}

// Thousands of distinct texts, in a column the pipeline reads and in one it never reads, are
// each listed as stored, and a bad value among them still leaves its row out.
TEST_F(RunTest, SalesTotalKeepsManyDistinctTextsApart) {
    core::Tx tx(c);
    for (int i = 0; i < 3000; ++i) add_sale(c, "2025-01", "经销商" + std::to_string(i % 2000), "华东", i, 1, "纯牛奶-" + std::to_string(i));
    c.exec("UPDATE sales SET materialName = CAST(X'E7BA' AS TEXT) WHERE id = 2500");  // a cut character, customer 499
    tx.commit();
    json steps = json{{"steps", json::array({
        json{{"type", "group"}, {"by", json::array({json{{"field", "customer"}}})},
             {"aggs", json::array({json{{"fn", "count"}, {"as", "n"}}, json{{"fn", "sum"}, {"field", "netRevenue"}, {"as", "rev"}}})}},
        json{{"type", "output"}, {"sheet", "结果"}, {"columns", json::array({"customer", "n", "rev"})}}})}};
    put("bycustomer", manifest("bycustomer", "1", "sales_total").dump(), steps.dump());
    json counted = run("bycustomer", "");
    ASSERT_EQ(counted["ok"], true) << counted;
    ASSERT_EQ(counted["rows"].size(), 2000u);
    for (int k = 0; k < 2000; ++k) {
        const json& row = counted["rows"][std::size_t(k)];
        const bool twice = k < 1000, lost = k == 499;
        EXPECT_EQ(row["customer"], "经销商" + std::to_string(k));
        EXPECT_EQ(row["n"], twice && !lost ? 2 : 1) << k;
        EXPECT_EQ(row["rev"], double(k + (twice && !lost ? k + 2000 : 0))) << k;
    }
}

// A grouping run reads the sales a part at a time and keeps only its groups: over many
// parts it answers exactly what the same steps give over the whole table read at once —
// the same groups in the same order, sums added in the same order, the same error — for
// steps before the group that filter, compute (numbers and texts) and format, and a bad
// value left out whichever part it falls in.
TEST_F(RunTest, SalesTotalRunInPartsAnswersAsTheWholeTable) {
    {
        core::Tx tx(c);
        for (int i = 0; i < 30000; ++i)
            add_sale(c, "2025-" + std::to_string(10 + i % 3), "经销商" + std::to_string(i % 701), i % 5 ? json("华东") : json(nullptr),
                     i % 97 == 0 ? json(nullptr) : json(0.1 * (i % 1000) + 0.37 * (i % 13)), double(i % 7), "纯牛奶-" + std::to_string(i % 400));
        c.exec("UPDATE sales SET materialName = CAST(X'E7BA' AS TEXT) WHERE id IN (3, 8200, 21000)");  // cut characters
        c.exec("UPDATE sales SET qtyGiftEA = 'x' WHERE id = 16385");
        tx.commit();
    }
    auto group = [](json by, json aggs) { return json{{"type", "group"}, {"by", std::move(by)}, {"aggs", std::move(aggs)}}; };
    auto f = [](const char* name) { return json{{"field", name}}; };
    const json aggs = json::array({json{{"fn", "sum"}, {"field", "netRevenue"}, {"as", "rev"}}, json{{"fn", "avg"}, {"field", "qtyEA"}},
                                   json{{"fn", "max"}, {"field", "netRevenue"}, {"as", "top"}}, json{{"fn", "min"}, {"field", "qtyEA"}, {"as", "low"}},
                                   json{{"fn", "count"}, {"as", "n"}}});
    const json out = json{{"type", "output"}, {"sheet", "结果"}, {"columns", json::array({"customer", "rev", "n"})}};
    const json cases[] = {
        json::array({json{{"type", "filter"}, {"where", "{qtyEA} > 0"}},
                     json{{"type", "compute"}, {"field", "price"}, {"expr", "{netRevenue} / {qtyEA}"}},
                     json{{"type", "filter"}, {"where", "{price} > 10"}},
                     group(json::array({f("customer"), f("period")}), aggs),
                     json{{"type", "sort"}, {"by", json::array({json{{"field", "rev"}, {"desc", true}}})}},
                     json{{"type", "format"}, {"fields", json::array({json{{"field", "rev"}, {"format", "wan"}, {"digits", 2}}})}}, out}),
        // A text made on every row as the key, and a format step before the group.
        json::array({json{{"type", "compute"}, {"field", "size"}, {"expr", "IF({netRevenue} > 50, '大', '小')"}},
                     json{{"type", "format"}, {"fields", json::array({json{{"field", "netRevenue"}, {"format", "num"}, {"digits", 0}}})}},
                     group(json::array({f("size"), f("region")}), aggs),
                     json{{"type", "output"}, {"sheet", "结果"}, {"columns", json::array({"size", "region", "rev", "n"})}}}),
        // A key made of a number on every row: more distinct keys than a part holds rows.
        json::array({json{{"type", "compute"}, {"field", "customer"}, {"expr", "{netRevenue} * 3"}},
                     group(json::array({f("customer")}), aggs), out}),
        json::array({group(json::array({f("customer")}), json::array({json{{"fn", "sum"}, {"field", "nosuch"}}})), out}),
    };
    int n = 0;
    for (const json& steps : cases) {
        SCOPED_TRACE(steps.dump());
        const std::string id = "parts" + std::to_string(n++);
        put(id, manifest(id, "1", "sales_total").dump(), json{{"steps", steps}}.dump());
        json reply = run(id, "");
        auto whole = plugin_engine::run_pipeline(steps, plugin::sales_total_rows(c, plugin_engine::pipeline_input_columns(steps)));
        if (whole.error) {
            EXPECT_EQ(reply["ok"], false);
            EXPECT_EQ(reply["error"], "步骤" + std::to_string((*whole.error)["step"].get<int>() + 1) + "(" +
                                          (*whole.error)["type"].get<std::string>() + ")" +
                                          (*whole.error)["reason"].get<std::string>());
            continue;
        }
        ASSERT_EQ(reply["ok"], true) << reply;
        EXPECT_GT(reply["rows"].size(), 1u);
        EXPECT_EQ(reply["rows"], json(whole.rows.to_json()));
        EXPECT_EQ(reply["columnKinds"], whole.formats);
    }
    // The bad rows are out of both: 30,000 rows less four.
    json count = json::array({group(json::array({json::object()}), json::array({json{{"fn", "count"}, {"as", "n"}}})),
                              json{{"type", "output"}, {"sheet", "结果"}, {"columns", json::array({"n"})}}});
    put("count", manifest("count", "1", "sales_total").dump(), json{{"steps", count}}.dump());
    json counted = run("count", "");
    ASSERT_EQ(counted["rows"].size(), 1u) << counted;
    EXPECT_EQ(counted["rows"][0]["n"], 29996);
}

// A row stored without a series or category takes the dictionary's for its material, as
// every view shows it; a stored value is kept, and a material the dictionary lacks stays
// as stored. A series plugin then groups by the series the user imported.
TEST_F(RunTest, SalesTotalRowsTakeTheDictionaryWhereTheSeriesIsEmpty) {
    add_sale(c, "2025-01", "甲", "华东", 100, 1, "纯牛奶");
    add_sale(c, "2025-01", "乙", "华东", 200, 1, "酸奶");
    add_sale(c, "2025-01", "丙", "华东", 300, 1, "未知物料");
    add_sale(c, "2025-01", "丁", "华东", 400, 1, "纯牛奶");
    c.exec(R"(UPDATE sales SET productSeries = '', productCategory = NULL WHERE customer IN ('甲', '丙');
              UPDATE sales SET productSeries = '', productCategory = '' WHERE customer = '乙';
              INSERT INTO product_series (material, series, l1) VALUES ('纯牛奶', '纯奶系列', '常温'), ('酸奶', '酸奶系列', '');)");
    put("total", manifest("total", "1", "sales_total").dump(),
        passthrough(json::array({"customer", "productSeries", "productCategory"})).dump());
    json all = run("total", "");
    ASSERT_EQ(all["ok"], true) << all;
    json picked = json::array();
    for (const auto& r : all["rows"])
        picked.push_back({{"customer", r["customer"]}, {"productCategory", r["productCategory"]}, {"productSeries", r["productSeries"]}});
    EXPECT_EQ(picked, json::parse(R"([
        {"customer": "甲", "productCategory": "常温", "productSeries": "纯奶系列"},
        {"customer": "乙", "productCategory": "", "productSeries": "酸奶系列"},
        {"customer": "丙", "productCategory": null, "productSeries": ""},
        {"customer": "丁", "productCategory": "奶", "productSeries": "常温"}])"));

    json steps = json{{"steps", json::array({
        json{{"type", "group"}, {"by", json::array({json{{"field", "productSeries"}}})},
             {"aggs", json::array({json{{"fn", "sum"}, {"field", "netRevenue"}, {"as", "revenue"}}})}},
        json{{"type", "output"}, {"sheet", "系列汇总"}, {"columns", json::array({"productSeries", "revenue"})}}})}};
    put("byseries", manifest("byseries", "1", "sales_total").dump(), steps.dump());
    json grouped = run("byseries", "");
    ASSERT_EQ(grouped["ok"], true) << grouped;
    EXPECT_EQ(grouped["rows"].size(), 4u) << grouped["rows"];
    EXPECT_EQ(grouped["rows"][0]["productSeries"], "纯奶系列");
}

TEST_F(RunTest, WeeklyRunGroupsTheReachRowsIntoOneSheet) {
    c.exec(R"(INSERT INTO customer_region_override (customer, region) VALUES ('a','华东'),('b','华东'),('c','华南');)");
    add_sale(c, "2025-06", "a", nullptr, 100000);
    add_sale(c, "2025-06", "b", nullptr, 50000);
    add_sale(c, "2025-06", "c", nullptr, 20000);
    put("region", manifest("region", "1").dump(), region_pipeline().dump());
    auto conn = core::lock_db(*h.db);
    json reply = run_plugin_on_weekly(*conn, "region", "2025-06");
    EXPECT_EQ(reply, json::parse(R"({"ok": true, "sheets": [{
        "columns": [{"key": "region", "kind": "text", "name": "区域"}, {"key": "total", "kind": "num", "name": "实际"},
                    {"key": "n", "kind": "num", "name": "客户数"}],
        "name": "区域汇总",
        "rows": [{"n": 2, "region": "华东", "total": 15.0}, {"n": 1, "region": "华南", "total": 2.0}],
        "totalRow": {"n": 3.0, "region": "—", "total": 17.0}}]})"));
}

TEST_F(RunTest, ColumnKindsFollowFormatsThenValues) {
    add_sale(c, "2025-06", "a", "华东", 100000);
    add_sale(c, "2025-06", "b", "华南", 50000);
    json steps = json::parse(R"({"steps": [
        {"type": "compute", "field": "label", "expr": "{customer}"},
        {"type": "compute", "field": "nothing", "expr": "{prev}"},
        {"type": "compute", "field": "code", "expr": "{sales}"},
        {"type": "format", "fields": [{"field": "customer", "format": "pct"}, {"field": "sales", "format": "int"},
                                      {"field": "actual", "format": "wan"}, {"field": "label", "format": "num"},
                                      {"field": "code", "format": "text"}]},
        {"type": "output", "sheet": "种类", "columns": ["customer", "sales", "actual", "label", "nothing", "customer", "prev", "code"]}]})");
    put("kinds", manifest("kinds", "1").dump(), steps.dump());
    auto conn = core::lock_db(*h.db);
    json reply = run_plugin_on_weekly(*conn, "kinds", "2025-06");
    ASSERT_EQ(reply["ok"], true) << reply;
    std::vector<std::string> kinds;
    for (auto& col : reply["sheets"][0]["columns"]) kinds.push_back(col["kind"]);
    // A column formatted as text is text though every value reads as a number.
    EXPECT_EQ(kinds, (std::vector<std::string>{"pct", "int", "num", "text", "text", "pct", "text", "text"}));
    EXPECT_EQ(reply["sheets"][0]["rows"].size(), 2u);
    EXPECT_TRUE(reply["sheets"][0]["rows"][0]["code"].is_string());
}

// An empty text is an ordinary value: made by a formula, read from the sales table, kept by
// a filter, grouped, sorted and written to a workbook, run through the commands the page uses.
TEST_F(RunTest, EmptyTextsRunThroughEveryStep) {
    register_plugin_commands(*h.dispatcher, *h.services);
    c.exec(R"(INSERT INTO customer_region_override (customer, region) VALUES ('a','华东'),('b','');)");
    add_sale(c, "2025-06", "a", nullptr, 100000);
    add_sale(c, "2025-06", "b", nullptr, 50000);
    add_sale(c, "", "", "", 7);  // the lowest id among the sales rows below is this one
    c.exec("UPDATE sales SET id = 0 WHERE period = ''");
    auto output = [](const json& columns) { return json{{"type", "output"}, {"sheet", "结果"}, {"columns", columns}}; };
    struct Case {
        const char* what;
        const char* source;
        json steps;
        std::string command;
        json expected_rows;
    };
    std::vector<Case> cases = {
        {"a formula that gives the empty text", "weekly",
         json::array({json::parse(R"({"type":"compute","field":"note","expr":"''"})"), output({"customer", "note"})}),
         "report_get_weekly_data", json::parse(R"([{"customer":"a","note":""},{"customer":"b","note":""}])")},
        {"a condition that may give it, grouped and sorted", "weekly",
         json::array({json::parse(R"J({"type":"compute","field":"flag","expr":"IF({actual} > 6, '达标', '')"})J"),
                      json::parse(R"({"type":"group","by":[{"field":"flag"}],"aggs":[{"fn":"count","as":"n"}]})"),
                      json::parse(R"({"type":"sort","by":[{"field":"flag"}]})"), output({"flag", "n"})}),
         "plugin_run_weekly", json::parse(R"([{"flag":"","n":1},{"flag":"达标","n":1}])")},
        {"a filter that keeps a first row of empty region", "weekly",
         json::array({json::parse(R"({"type":"filter","where":"{actual} < 6"})"), output({"customer", "region"})}),
         "plugin_run_weekly", json::parse(R"([{"customer":"b","region":""}])")},
        {"sales rows whose first period and region are empty", "sales_total",
         json::array({json::parse(R"({"type":"group","by":[{"field":"period"},{"field":"region"}],"aggs":[{"fn":"count","as":"n"}]})"),
                      json::parse(R"({"type":"sort","by":[{"field":"period"}]})"), output({"period", "region", "n"})}),
         "plugin_run", json::parse(R"([{"period":"","region":"","n":1},{"period":"2025-06","region":null,"n":2}])")},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::string id = "empty" + std::to_string(n++);
        put(id, manifest(id, "1", k.source).dump(), json{{"steps", k.steps}}.dump());
        json args = k.command == "plugin_run" ? json{{"id", id}, {"period", "2025-06"}} : json{{"period", "2025-06"}, {"pluginId", id}};
        json reply = h.value(k.command, args);
        ASSERT_EQ(reply["ok"], true) << reply;
        // Sheet rows carry every member; the output columns are the ones compared.
        json rows = json::array();
        for (const json& row : k.command == "plugin_run" ? reply["rows"] : reply["sheets"][0]["rows"]) {
            json kept = json::object();
            for (auto& [key, v] : k.expected_rows[0].items()) kept[key] = row.value(key, json("absent"));
            rows.push_back(kept);
        }
        EXPECT_EQ(rows, k.expected_rows);
        if (k.command == "plugin_run") continue;
        // Written to a workbook and read back: the empty text stays an empty cell.
        fs::path out = h.dir.root() / (id + ".xlsx");
        json written = h.value("plugin_export_weekly", {{"period", "2025-06"}, {"pluginId", id}, {"outPath", out.string()}});
        ASSERT_EQ(written["ok"], true) << written;
        formats::Sheet sheet = formats::open_workbook(out)->read_sheet(0);
        EXPECT_GE(sheet.rows(), k.expected_rows.size() + 1);
    }
}

// A plugin file far larger than any the program writes (a sparse gigabyte) is refused
// unread, and the answer says which file and why.
TEST_F(RunTest, AHugePluginFileIsRefusedUnreadNamingTheFile) {
    for (const char* name : {"manifest.json", "config.json"}) {
        put("big", manifest("big", "1").dump(), region_pipeline().dump());
        record("big", 1);
        const fs::path file = plugin::plugin_dir("big") / name;
        fs::resize_file(file, std::uintmax_t(1) << 30);
        EXPECT_EQ(run("big"), json({{"ok", false},
                                    {"error", "插件未安装或文件损坏：文件“" + file.string() + "”超过 1 MB，未读取"}}))
            << name;
    }
}

}  // namespace
}  // namespace quorin::test
