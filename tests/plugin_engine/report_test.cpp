// The report side of the engine: the field pool, the plain-words translator, the layout
// and the sheet builder over a small weekly data set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_engine/report.hpp"

using namespace quorin;
using namespace quorin::plugin_engine;

namespace {

// Feeds small JSON inputs to the report functions and compares what comes back, mostly as dumped
// text. Objects dump with their keys in alphabetical order, so an expected string must list them
// that way and not in layout order. The builder tests share one weekly data set and pass it with a
// layout to the sheet builder, which resolves the columns, fills the rows and adds a total row for
// customer sheets or subtotal rows for new-product sheets. Figures are worked out from the raw
// amounts and rounded at the end, and several expected numbers depend on that.
std::vector<std::string> keys_of(const json& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f["key"]);
    return out;
}

}  // namespace

// The two sources together must account for the whole pool: 14 customer fields and 6 new-product
// fields make 20, so a field added to the pool changes several counts here.
TEST(ReportPool, HoldsTheTwentyFieldsBySource) {
    json pool = report_field_pool();
    ASSERT_EQ(pool.size(), 20u);
    EXPECT_EQ(pool[0].dump(), R"({"defaultOn":true,"key":"region","kind":"text","name":"区域","source":"customer"})");
    EXPECT_EQ(pool[1].dump(), R"({"defaultOn":true,"expr":"{dealer}","key":"dealer","kind":"text","name":"经销商","source":"customer"})");
    EXPECT_EQ(filter_fields_by_source(pool, "customer").size(), 14u);
    EXPECT_EQ(filter_fields_by_source(pool, "newproduct").size(), 6u);
    // The source is matched exactly. A capital letter, a leading space or an empty string selects
    // nothing and does not fall back to a default source.
    for (const char* s : {"Customer", " customer", ""}) EXPECT_TRUE(filter_fields_by_source(pool, s).empty()) << s;
    std::vector<std::string> off;
    for (const auto& f : pool)
        if (!f["defaultOn"].get<bool>()) off.push_back(f["key"]);
    // The four fields that start switched off are all customer fields, which is why the default
    // customer sheet further down has 10 of the 14 columns.
    EXPECT_EQ(off, (std::vector<std::string>{"sales", "income", "share", "customerCount"}));
    // Longest names come first, and names of equal length keep their pool order. Among the
    // new-product fields 物料描述 and 实际达成 (four characters) lead, then 任务组 and 达成率 (three), then 客户
    // and 目标 (two).
    EXPECT_EQ(keys_of(order_fields_by_name_length(filter_fields_by_source(pool, "customer"))),
              (std::vector<std::string>{"income", "target", "actual", "sales", "dealer", "rate", "customerCount", "region",
                                        "task", "prev", "mom", "lastYear", "yoy", "share"}));
    EXPECT_EQ(keys_of(order_fields_by_name_length(filter_fields_by_source(pool, "newproduct"))),
              (std::vector<std::string>{"material", "actual", "groupName", "rate", "customer", "goal"}));
    // A fresh list on every call.
    pool.erase(0);
    EXPECT_EQ(report_field_pool().size(), 20u);
    // A name that is not a string becomes an empty entry and is not skipped, so the names stay in
    // step with the fields they came from.
    EXPECT_EQ(field_pool_names(json::array({{{"name", "a"}}, {{"name", 3}}})), (std::vector<std::string>{"a", ""}));
}

// Operator words become signs with a space on both sides, full-width brackets and signs become
// plain ones without added spaces, and 百分比 at the end appends *100. An unknown Chinese word such
// as 利润 stays in the expression and adds no reference, while an unknown Latin word is a failure
// that lists the field names of the chosen source.
TEST(ReportTranslator, TurnsPlainWordsIntoFormulas) {
    struct Case {
        const char* text;
        const char* source;
        const char* expr;   // nullptr when the result is a failure
        const char* other;  // refs as JSON, or the failure text
    } cases[] = {
        {"实际达成除以预估目标", "customer", "{actual} / {target}", R"(["target","actual"])"},
        {"实际达成除以任务百分比", "customer", "{actual} / {task} *100", R"(["actual","task"])"},
        {"实际达成乘以2", "customer", "{actual} * 2", R"(["actual"])"},
        {"不含税收入(万)减去实际达成", "customer", "{income} - {actual}", R"(["income","actual"])"},
        {"实际达成加上实际达成", "customer", "{actual} + {actual}", R"(["actual"])"},
        {"（实际达成－上期）÷上期", "customer", "({actual}-{prev})/{prev}", R"(["actual","prev"])"},
        {"实际达成，和目标", "newproduct", "{actual} + {goal}", R"(["actual","goal"])"},
        {"round(实际达成, 2)", "customer", "round({actual}, 2)", R"(["actual"])"},
        {"利润除以2", "customer", "利润 / 2", "[]"},
        {"   ", "customer", nullptr, "公式描述不能为空"},
        {"实际达成 % 2", "customer", nullptr, "包含不支持的字符，请使用数字、字段名称与 + - * / ( ) 等符号"},
        {"(实际达成", "customer", nullptr, "括号不匹配"},
        {"加上", "customer", nullptr, "公式中至少需要引用一个字段或数字"},
        {"abc", "newproduct", nullptr, "未识别的函数/字段：abc（可用字段：任务组、物料描述、客户、目标、实际达成、达成率）"},
    };
    for (const auto& c : cases) {
        json r = translate_formula(c.text, c.source);
        // A null expr selects the failure branch, where the whole result must equal what
        // formula_parse_result makes of the text, so a stray extra key would show as well.
        if (c.expr) {
            EXPECT_EQ(r.value("expr", "?"), c.expr) << c.text;
            // References follow the longest-name-first order, not the order of the text:
            // 实际达成除以预估目标 gives target before actual. A field used twice is listed once.
            EXPECT_EQ(r["refs"].dump(), c.other) << c.text;
            EXPECT_FALSE(r.contains("error")) << c.text;
        } else {
            EXPECT_EQ(r.dump(), formula_parse_result(c.other).dump()) << c.text;
        }
    }
}

TEST(ReportLayout, DefaultAndUsableConfigurations) {
    EXPECT_EQ(default_report_config().dump(),
              R"({"sheets":[{"columns":["region","dealer","task","target","actual","rate","prev","mom","lastYear","yoy"],)"
              R"("customFields":[],"id":"s_default_customer","name":"客户任务达成","source":"customer"},)"
              R"({"columns":["groupName","material","customer","goal","actual","rate"],"customFields":[],)"
              R"("id":"s_default_newproduct","name":"新品任务","source":"newproduct"}]})");
    // Usable means an object whose "sheets" is a list with at least one entry. An empty list, a
    // missing key, an object in its place and a root that is no object are turned down.
    for (const char* bad : {R"({"sheets":[]})", "{}", "[1]", R"("x")", R"({"sheets":{}})"})
        EXPECT_FALSE(report_config_usable(json::parse(bad))) << bad;
    // The check stops at the list itself: an entry that is no sheet, here the number 3, still
    // passes.
    EXPECT_TRUE(report_config_usable(json::parse(R"({"sheets":[3]})")));
}

TEST(ReportRows, MetricsAndCellValues) {
    // Amounts are read leniently: "10" is 10, true is 1, " 12.5 " is trimmed, and "x" counts as 0.
    // Income takes the value of actual, lastYear comes from "same", and a region given as null
    // stays null.
    EXPECT_EQ(customer_metrics_rows(json::parse(R"({"region":null,"customer":"甲","task":"10","target":true,
        "actual":12.345,"prev":" 12.5 ","same":3,"sales":"x"})"), 100, 2).dump(),
              R"({"actual":12.345,"customerCount":2,"dealer":"甲","income":12.345,"lastYear":3.0,"prev":12.5,)"
              R"("region":null,"sales":0.0,"target":1.0,"task":10.0,"totalActual":100.0})");
    // Input that is no object is treated like a row with nothing in it: amounts fall to 0, the
    // region to an empty string, and prev and lastYear to null. The NaN total dumps as null
    // because JSON has no such number.
    EXPECT_EQ(customer_metrics_rows(json("x"), NAN, 1).dump(),
              R"({"actual":0.0,"customerCount":1,"dealer":null,"income":0.0,"lastYear":null,"prev":null,)"
              R"("region":"","sales":0.0,"target":0.0,"task":0.0,"totalActual":null})");
    // An earlier period that is null, blank or unreadable stays null, unlike the other amounts, so
    // it cannot be mistaken for a real zero.
    for (const char* prev : {"null", R"("")", R"("abc")"})
        EXPECT_TRUE(customer_metrics_rows(json::parse(std::string(R"({"prev":)") + prev + "}"), 0, 1)["prev"].is_null());

    struct Case {
        const char* value;
        const char* kind;
        const char* out;
    } cases[] = {
        {"0.6666666666666666", "pct", "0.6667"}, {"1234.5678", "num", "1234.57"}, {"\" 8.5 \"", "int", "9"},
        {"-2.5", "int", "-3"},                   {"\"abc\"", "num", "\"abc\""},   {"\"—\"", "num", "\"—\""},
        {"true", "num", "1.0"},                  {"true", "text", "true"},        {"\"12\"", "text", "\"12\""},
        {"null", "num", "null"},                 {"[1]", "int", "[1]"},           {"1e308", "num", "null"},
        {"12", "custom", "12"},
    };
    // Numeric kinds turn readable text and booleans into numbers and pass other text, null and
    // lists through. The kind "text" and an unknown kind leave the value untouched, so "12" stays
    // a string and 12 stays an integer. Halves move away from zero: 8.5 gives 9 and -2.5 gives -3.
    for (const auto& c : cases) EXPECT_EQ(format_cell_value(json::parse(c.value), c.kind).dump(), c.out) << c.value;
}

namespace {

// The rows cover the edge cases used below: an amount given as text, an empty and a missing
// region, a zero task, a zero and a missing 上期, a group without customers, and a group, an item
// and a customer without names. The actual amounts add to 50 + 150.005 + 0 + 20 = 220.005.
const char* kDataset = R"({
  "reach": [
    {"region":"东区","customer":"甲","task":100,"target":90,"actual":50,"prev":40,"same":25,"sales":10},
    {"region":"东区","customer":"乙","task":200,"target":180,"actual":"150.005","sales":"5"},
    {"region":"","customer":"丙","task":0,"actual":0},
    {"customer":"丁","task":50,"actual":20,"prev":0}
  ],
  "groups": [
    {"name":"新品一","items":[{"material":"酸奶","customers":[{"customer":"甲","target":100,"actual":50},
                                                           {"customer":"乙","target":300,"actual":100}]}]},
    {"name":"空组","items":[{"material":"x","customers":[]}]},
    {"items":[{"customers":[{"customer":"丙","target":0,"actual":5},{"customer":"丁","target":"0","actual":1},
                             {"target":0}]}]}
  ]
})";

}  // namespace

// The total row applies the formulas to the summed amounts and does not add up the row results:
// the rate is 220.005 / 350 = 0.6286, and 差额 is 220.005 − 350 = −129.995, shown as −130.
TEST(ReportBuilder, CustomerLayoutRowsAndTotals) {
    // The unknown key "nothing" and the number 7 are dropped from the columns, and a custom field
    // that reuses the key "actual" does not replace the pool field.
    json layout = json::parse(R"({"sheets":[{"id":"a","name":"客户","columns":["region","dealer","actual","rate","mom",
        "share","customerCount","cf_1","nothing",7],"customFields":[{"key":"cf_1","name":"差额","expr":"{actual}-{task}"},
        {"key":"actual","expr":"1"}]}]})");
    json sheets = build_report_sheets(json::parse(kDataset), layout);
    ASSERT_EQ(sheets.size(), 1u);
    const json& s = sheets[0];
    // The layout names no source, and the sheet then counts as a customer sheet.
    EXPECT_EQ(s["source"], "customer");
    std::vector<std::string> cols;
    for (const auto& c : s["columns"]) cols.push_back(c["key"]);
    EXPECT_EQ(cols, (std::vector<std::string>{"region", "dealer", "actual", "rate", "mom", "share", "customerCount", "cf_1"}));
    // A custom field without a kind becomes "num" and carries the mark "custom".
    EXPECT_EQ(s["columns"][7].dump(), R"({"custom":true,"expr":"{actual}-{task}","key":"cf_1","kind":"num","name":"差额"})");
    // The rate divides by the task, not the target: 50 / 100 = 0.5. The share is 50 / 220.005 =
    // 0.2273, and customerCount is the number of dealers in the same region.
    EXPECT_EQ(s["rows"][0].dump(),
              R"({"actual":50.0,"cf_1":-50.0,"customerCount":2,"dealer":"甲","mom":0.25,"rate":0.5,"region":"东区","share":0.2273})");
    // Formulas see the raw amount, not the rounded cell: 150.005 − 200 = −49.995 rounds to −50,
    // while the shown 150.01 would have given −49.99.
    EXPECT_EQ(s["rows"][1].dump(),
              R"({"actual":150.01,"cf_1":-50.0,"customerCount":2,"dealer":"乙","mom":null,"rate":0.75,"region":"东区","share":0.6818})");
    // The empty region and a missing region count apart; a zero task gives no rate.
    EXPECT_EQ(s["rows"][2]["customerCount"], 1);
    EXPECT_TRUE(s["rows"][2]["rate"].is_null());
    EXPECT_EQ(s["rows"][3]["customerCount"], 1);
    // The total 环比 compares the dealers that have a 上期 (甲 and 丁): (70 − 40) / 40.
    EXPECT_EQ(s["totalRow"].dump(),
              R"({"actual":220.01,"cf_1":-130.0,"customerCount":4,"dealer":"—","mom":0.75,"rate":0.6286,"region":"—","share":1.0})");
    EXPECT_FALSE(s.contains("emptyText"));
}

// Amounts and rates are rounded once, half up: amounts to two decimals (59.225 is 59.23),
// rates to four (0.14555 is 0.1456); a dealer without a plan has no task or target ("—",
// as the achievement view shows it), and a total over such dealers alone has none either.
TEST(ReportBuilder, RoundedOnceAndNoPlanIsNoFigure) {
    // 59.225 has no exact binary form, so the expected result holds only if rounding goes by the
    // decimal digits as they read. Negative amounts mirror this and move away from zero.
    EXPECT_EQ(format_cell_value(json(59.225), "num"), json(59.23));
    EXPECT_EQ(format_cell_value(json(-59.225), "num"), json(-59.23));
    EXPECT_EQ(format_cell_value(json(0.14555), "pct"), json(0.1456));
    // This one catches rounding in two steps: 0.145549 taken to five decimals is 0.14555, which
    // would then go up to 0.1456.
    EXPECT_EQ(format_cell_value(json(0.145549), "pct"), json(0.1455));
    EXPECT_EQ(format_cell_value(json(2.0 / 3.0), "pct"), json(0.6667));
    json dataset = json::parse(R"({"reach":[{"customer":"甲","task":10,"target":12,"actual":5},
        {"customer":"乙","task":0,"target":0,"actual":3}]})");
    json layout = json::parse(R"({"sheets":[{"columns":["dealer","task","target","actual"]}]})");
    json s = build_report_sheets(dataset, layout)[0];
    EXPECT_EQ(s["rows"][1]["task"], "—");
    EXPECT_EQ(s["rows"][1]["target"], "—");
    EXPECT_EQ(s["rows"][0]["task"], 10.0);
    // The dash of the second dealer adds nothing, and the total still shows the one real plan of
    // 10.
    EXPECT_EQ(s["totalRow"]["task"], 10.0);
    json alone = build_report_sheets(json::parse(R"({"reach":[{"customer":"乙","task":0,"actual":3}]})"), layout)[0];
    EXPECT_EQ(alone["totalRow"]["task"], "—");
}

TEST(ReportBuilder, NewProductLayoutSubtotals) {
    // The custom field has the same expression as the built-in rate, so the subtotals show how the
    // two are treated differently.
    json layout = json::parse(R"({"sheets":[{"name":"新品","source":"newproduct","columns":["groupName","material","customer",
        "goal","actual","rate","cf"],"customFields":[{"key":"cf","kind":"pct","expr":"{actual}/{goal}"}]}]})");
    json s = build_report_sheets(json::parse(kDataset), layout)[0];
    EXPECT_EQ(s["id"], "");
    // Two rows come from 新品一 and three from the unnamed group. 空组 has no customers and yields
    // neither a row nor a subtotal.
    ASSERT_EQ(s["rows"].size(), 5u);
    EXPECT_EQ(s["rows"][0].dump(),
              R"({"actual":50.0,"cf":0.5,"customer":"甲","goal":100.0,"groupName":"新品一","material":"酸奶","rate":0.5})");
    // A group without a name gets the default 新品任务, a missing material becomes an empty string,
    // and a missing customer stays null.
    EXPECT_EQ(s["rows"][2]["groupName"], "新品任务");
    EXPECT_EQ(s["rows"][2]["material"], "");
    EXPECT_TRUE(s["rows"][4]["customer"].is_null());
    // The range is a pair of row indexes with the end left out: [0,2] covers rows 0 and 1. The
    // rate is taken over the summed amounts, 150 / 400 = 0.375, and is a dash when the goals add
    // to 0. The custom column gets a dash in both subtotals.
    EXPECT_EQ(s["subtotalRows"].dump(),
              R"([{"__range":[0,2],"__subtotal":true,"actual":150.0,"cf":"—","customer":"—","goal":400.0,"groupName":"新品一","material":"—","rate":0.375},)"
              R"({"__range":[2,5],"__subtotal":true,"actual":6.0,"cf":"—","customer":"—","goal":0.0,"groupName":"新品任务","material":"—","rate":"—"}])");
    EXPECT_FALSE(s.contains("totalRow"));
    // The new-product rate is its own source's field.
    EXPECT_EQ(s["columns"][5]["expr"], "{actual}/{goal}");
}

TEST(ReportBuilder, EmptyAndIrregularLayouts) {
    // Without a usable list of sheets the result is an empty array, not null or an error.
    EXPECT_EQ(build_report_sheets(json::object(), json::object()), json::array());
    EXPECT_EQ(build_report_sheets(json::object(), json::parse(R"({"sheets":"x"})")), json::array());
    json layout = json::parse(R"({"sheets":[{"name":"a","columns":["nope"]},{"source":"Customer","columns":["goal"]},
        {"name":"c","columns":["actual","task","region","cf"],"customFields":[{"key":"cf","expr":"{actual}+"}]}]})");
    json sheets = build_report_sheets(json::object(), layout);
    // Three sheets go in and two come out, because a sheet with no known column left is dropped as
    // a whole.
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_EQ(sheets[0]["name"], "Sheet");
    // The source is kept as written, but "Customer" with a capital is not the customer source:
    // goal is found as a column and the empty text is the new-product one.
    EXPECT_EQ(sheets[0]["source"], "Customer");
    EXPECT_EQ(sheets[0]["emptyText"], "当前期间暂无新品任务");
    EXPECT_FALSE(sheets[0].contains("subtotalRows"));
    EXPECT_EQ(sheets[1]["emptyText"], "当前期间暂无客户达成数据");
    // With no rows at all the amounts total 0, the task included, unlike a total over dealers
    // without a plan, which shows a dash. An expression that cannot be worked out gives null.
    EXPECT_EQ(sheets[1]["totalRow"].dump(), R"({"actual":0.0,"cf":null,"region":"—","task":0.0})");
}

// A text column has no total, a custom one that repeats a text included; the preview and
// the workbook both leave it without a figure.
TEST(ReportBuilder, TextColumnsHaveNoTotal) {
    json layout = json::parse(R"({"sheets":[{"columns":["region","dealer","actual","who","twice"],"customFields":[
        {"key":"who","kind":"text","expr":"{dealer}"},{"key":"twice","kind":"num","expr":"{actual}*2"}]}]})");
    json s = build_report_sheets(json::parse(kDataset), layout)[0];
    EXPECT_EQ(s["rows"][0]["who"], "甲");
    // The doubled total is 220.005 × 2 = 440.01. Doubling the shown 220.01 would give 440.02.
    EXPECT_EQ(s["totalRow"].dump(), R"({"actual":220.01,"dealer":"—","region":"—","twice":440.01,"who":"—"})");
}

// A plugin's sheet totals its amount columns as the workbook's SUM adds the written cells:
// each cell rounded by its kind, texts and missing values adding nothing.
TEST(ReportBuilder, PluginSheetTotalsAreTheSumsOfTheShownCells) {
    // The last two columns fix the fallbacks: a column without a kind is summed like "num", while
    // one with an unknown kind gets a dash, as percentages and texts do.
    const json columns = json::parse(R"([{"key":"name","kind":"text"},{"key":"amount","kind":"num"},
        {"key":"count","kind":"int"},{"key":"share","kind":"pct"},{"key":"plain"},{"key":"other","kind":"wan"}])");
    struct Case {
        const char* rows;
        const char* total;
    } cases[] = {
        {"[]", R"({"amount":0.0,"count":0,"name":"—","other":"—","plain":0.0,"share":"—"})"},
        // 0.666… and 1.166… show 0.67 and 1.17: the cells add to 6.84, not the exact 6.83.
        // "1.005" rounds half up as it reads: 1.01
        {R"([{"name":"a","amount":5,"count":2.4,"share":0.5,"plain":"1.005"},
             {"name":"b","amount":0.6666667,"count":2.4,"plain":"x"},
             {"name":"c","amount":1.1666667,"count":true,"plain":null}])",
         R"({"amount":6.84,"count":5,"name":"—","other":"—","plain":1.01,"share":"—"})"},
        {R"([{"amount":"—","count":""},"not a row",{"amount":[1],"count":{"x":1}}])",
         R"({"amount":0.0,"count":0,"name":"—","other":"—","plain":0.0,"share":"—"})"},
    };
    // In the second case the count cells show 2, 2 and 1 and add to 5. Summing first would give
    // 2.4 + 2.4 + 1 = 5.8, shown as 6.
    for (const auto& c : cases) EXPECT_EQ(column_sums_total_row(columns, json::parse(c.rows)).dump(), c.total) << c.rows;
    // Columns that are not a list give an empty object, so the caller still gets an object back.
    EXPECT_EQ(column_sums_total_row(json("x"), json::array()), json::object());
}
