// The pipeline: validation messages, each step's results over small row lists, and the
// companions that read the output step and classify columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_engine/bounded_memo.hpp"
#include "plugin_engine/pipeline.hpp"

using namespace quorin;
using namespace quorin::plugin_engine;

namespace {

std::vector<json> rows_of(const char* text) { return json::parse(text).get<std::vector<json>>(); }
std::string text_of(const std::vector<json>& rows) { return json(rows).dump(); }

std::string run_text(const char* steps, const char* rows) {
    auto run = run_pipeline(json::parse(steps), rows_of(rows));
    if (run.error) return "error " + run.error->dump();
    return text_of(run.rows);
}

const char* kOutput = R"({"type":"output","sheet":"S","columns":["a"]})";

}  // namespace

// The memory of keys met before: whatever grows it, every key it kept is found again with
// what was kept for it, and it stops keeping keys once half of its largest size is used.
TEST(BoundedMemo, FindsWhatItKeptAndStopsAtItsBound) {
    BoundedMemo<int> memo(4, 64, 64);
    auto same_as = [](int key) { return [key](const int& kept) { return kept == key; }; };
    auto tag_of = [](int key) { return std::uint64_t(key % 7) * 0x9E3779B97F4A7C15ull | 1; };  // shared tags
    for (int key = 0; key < 100; ++key) {
        auto* slot = memo.find(tag_of(key), same_as(key));
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(slot->tag, 0u) << key;  // not met before
        memo.remember(slot, tag_of(key), key);
    }
    EXPECT_TRUE(memo.full());
    for (int key = 0; key < 100; ++key) {
        auto* slot = memo.find(tag_of(key), same_as(key));
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->tag != 0, key < 32) << key;
        if (slot->tag) {
            EXPECT_EQ(slot->entry, key);
        }
    }
}

TEST(Pipeline, ValidationReportsTheFirstProblem) {
    struct Case {
        std::string config;
        const char* type;
        std::size_t index;
        const char* message;
    } cases[] = {
        {"[]", "config", 0, "config.json 无效"},
        {"{}", "config", 0, "steps 不能为空"},
        {R"({"steps":[]})", "config", 0, "steps 不能为空"},
        {R"({"steps":{"a":1}})", "config", 0, "steps 类型错误：应为数组，实际是对象"},
        {R"({"steps":["filter"]})", "config", 0, "步骤必须是对象"},
        {std::string(R"({"steps":[)") + kOutput + R"(,{"type":"Filter"}]})", "config", 1, "未知步骤类型：Filter"},
        {R"({"steps":[{"where":"1"}]})", "config", 0, "未知步骤类型："},
        {R"({"steps":[{"type":"filter"}]})", "filter", 0, "where 表达式错误：表达式不能为空"},
        {R"j({"steps":[{"type":"filter","where":"sum({a})"}]})j", "filter", 0, "where 表达式错误：未识别的函数/字段：SUM"},
        {R"({"steps":[{"type":"compute","expr":"1"}]})", "compute", 0, "compute 缺少 field"},
        {R"({"steps":[{"type":"compute","field":"","expr":"1"}]})", "compute", 0, "compute 缺少 field"},
        {R"({"steps":[{"type":"compute","field":"x","expr":"{a} % 2"}]})", "compute", 0, "expr 表达式错误：包含不支持的字符"},
        {R"({"steps":[{"type":"group","aggs":[{"fn":"count"}]}]})", "group", 0, "group 缺少 by[]"},
        {R"({"steps":[{"type":"group","by":[{"field":"a"}],"aggs":[]}]})", "group", 0, "group 缺少 aggs[]"},
        {R"({"steps":[{"type":"group","by":[{"field":"a"}],"aggs":[{"fn":"sum"}]}]})", "group", 0, "聚合 sum 缺少 field"},
        {R"({"steps":[{"type":"group","by":[{"field":"a"}],"aggs":[{"fn":"SUM","field":"x"}]}]})", "group", 0, "未知聚合函数：SUM"},
        {R"({"steps":[{"type":"group","by":[{"field":"a"}],"aggs":[{"field":"x"}]}]})", "group", 0, "未知聚合函数："},
        {R"({"steps":[{"type":"sort","by":[]}]})", "sort", 0, "sort 缺少 by[]"},
        {R"({"steps":[{"type":"sort","by":[{"desc":true}]}]})", "sort", 0, "sort by 项缺少 field"},
        {R"({"steps":[{"type":"format"}]})", "format", 0, "format 缺少 fields[]"},
        {R"({"steps":[{"type":"format","fields":[{"field":"","format":"money"}]}]})", "format", 0, "未知格式：money"},
        {R"({"steps":[{"type":"format","fields":[{"format":"num"}]}]})", "format", 0, "format 字段缺少 field"},
        {R"({"steps":[{"type":"output","columns":["a"]}]})", "output", 0, "output 缺少 sheet 名"},
        {R"({"steps":[{"type":"output","sheet":"S","columns":[]}]})", "output", 0, "output 缺少 columns[]"},
        {R"({"steps":[{"type":"output","sheet":"S","columns":[""]}]})", "output", 0, "output 列定义无效（应为列名字符串或 {key,name}）"},
        {R"({"steps":[{"type":"output","sheet":"S","columns":[{"name":"n"}]}]})", "output", 0, "output 列定义无效（应为列名字符串或 {key,name}）"},
        {R"({"steps":[{"type":"output","sheet":"S","columns":[5]}]})", "output", 0, "output 列定义无效（应为列名字符串或 {key,name}）"},
        {R"({"steps":[{"type":"filter","where":"1"},{"type":"sort","by":[{"field":"a"}]}]})", "config", 0, "至少需要一个 output 步骤"},
    };
    for (const auto& c : cases) {
        auto e = validate_pipeline(json::parse(c.config));
        ASSERT_TRUE(e) << c.config;
        EXPECT_EQ(e->type, c.type) << c.config;
        EXPECT_EQ(e->index, c.index) << c.config;
        EXPECT_EQ(e->message, c.message) << c.config;
    }
    const char* good[] = {
        R"({"steps":[{"type":"output","sheet":" ","columns":["a",{"key":"b"}]},{"type":"group","by":[{}],"aggs":[{"fn":"count"}]}]})",
        R"j({"steps":[{"type":"filter","where":"{a} > 1"},{"type":"compute","field":"x","expr":"ROUND({a}/3, 2)"},
            {"type":"format","fields":[{"field":"x","format":"wan","digits":0}]},{"type":"output","sheet":"S","columns":["x"]}],
            "name":"ignored"})j",
    };
    for (const char* g : good) EXPECT_FALSE(validate_pipeline(json::parse(g))) << g;
}

// A setting of another JSON type than its rule asks is named with its step and said to be of
// the wrong type (never "missing"), so an author's "true" in quotes or "2" for 2 is refused
// instead of running as the default.
TEST(Pipeline, SettingsOfTheWrongTypeAreNamed) {
    struct Case {
        const char* step;  // one step, followed by a valid output step
        std::size_t index;
        const char* type;
        const char* message;
    } cases[] = {
        {R"({"type":7})", 0, "config", "type 类型错误：应为文本，实际是整数 7"},
        {R"({"type":"filter","where":1})", 0, "filter", "where 类型错误：应为文本，实际是整数 1"},
        {R"({"type":"compute","field":["x"],"expr":"1"})", 0, "compute", "field 类型错误：应为文本，实际是数组"},
        {R"({"type":"compute","field":"x","expr":2.5})", 0, "compute", "expr 类型错误：应为文本，实际是小数 2.5"},
        {R"({"type":"group","by":"region","aggs":[{"fn":"count"}]})", 0, "group", "group by 类型错误：应为数组，实际是文本 \"region\""},
        {R"({"type":"group","by":["region"],"aggs":[{"fn":"count"}]})", 0, "group",
         "group by 第1项 类型错误：应为对象 {field}，实际是文本 \"region\""},
        {R"({"type":"group","by":[{"field":3}],"aggs":[{"fn":"count"}]})", 0, "group", "group by 第1项的 field 类型错误：应为文本，实际是整数 3"},
        {R"({"type":"group","by":[{"field":"a"}],"aggs":{"fn":"count"}})", 0, "group", "group aggs 类型错误：应为数组，实际是对象"},
        {R"({"type":"group","by":[{"field":"a"}],"aggs":[{"fn":"count"},"sum"]})", 0, "group",
         "aggs 第2项 类型错误：应为对象 {fn, field, as}，实际是文本 \"sum\""},
        {R"({"type":"group","by":[{"field":"a"}],"aggs":[{"fn":null}]})", 0, "group", "aggs 第1项的 fn 类型错误：应为文本，实际是空值 null"},
        {R"({"type":"group","by":[{"field":"a"}],"aggs":[{"fn":"sum","field":true}]})", 0, "group",
         "aggs 第1项的 field 类型错误：应为文本，实际是布尔值 true"},
        {R"({"type":"group","by":[{"field":"a"}],"aggs":[{"fn":"count","as":1}]})", 0, "group", "aggs 第1项的 as 类型错误：应为文本，实际是整数 1"},
        {R"({"type":"sort","by":"actual"})", 0, "sort", "sort by 类型错误：应为数组，实际是文本 \"actual\""},
        {R"({"type":"sort","by":["a"]})", 0, "sort", "sort by 第1项 类型错误：应为对象 {field, desc}，实际是文本 \"a\""},
        {R"({"type":"sort","by":[{"field":{}}]})", 0, "sort", "sort by 第1项的 field 类型错误：应为文本，实际是对象"},
        {R"({"type":"sort","by":[{"field":"a"},{"field":"b","desc":"true"}]})", 0, "sort",
         "sort by 第2项的 desc 类型错误：应为 true 或 false，实际是文本 \"true\""},
        {R"({"type":"sort","by":[{"field":"a","desc":1}]})", 0, "sort", "sort by 第1项的 desc 类型错误：应为 true 或 false，实际是整数 1"},
        {R"({"type":"format","fields":{"field":"a","format":"num"}})", 0, "format", "format fields 类型错误：应为数组，实际是对象"},
        {R"({"type":"format","fields":["a"]})", 0, "format", "format fields 第1项 类型错误：应为对象 {field, format}，实际是文本 \"a\""},
        {R"({"type":"format","fields":[{"field":"a","format":1}]})", 0, "format", "format fields 第1项的 format 类型错误：应为文本，实际是整数 1"},
        {R"({"type":"format","fields":[{"field":2,"format":"num"}]})", 0, "format", "format fields 第1项的 field 类型错误：应为文本，实际是整数 2"},
        {R"({"type":"format","fields":[{"field":"a","format":"num","digits":"2"}]})", 0, "format",
         "format fields 第1项的 digits 类型错误：应为整数，实际是文本 \"2\""},
        {R"({"type":"format","fields":[{"field":"a","format":"num","digits":1.0}]})", 0, "format",
         "format fields 第1项的 digits 类型错误：应为整数，实际是小数 1.0"},
        {R"({"type":"format","fields":[{"field":"a","format":"text","truncate":"5"}]})", 0, "format",
         "format fields 第1项的 truncate 类型错误：应为整数，实际是文本 \"5\""},
        {R"({"type":"output","sheet":123,"columns":["a"]})", 0, "output", "output sheet 类型错误：应为文本，实际是整数 123"},
        {R"({"type":"output","sheet":"S","columns":"a"})", 0, "output", "output columns 类型错误：应为数组，实际是文本 \"a\""},
        {R"({"type":"output","sheet":"S","columns":["a",{"key":"b","name":5}]})", 0, "output",
         "output columns 第2项的 name 类型错误：应为文本，实际是整数 5"},
        // A divisor that is 0 whatever the row: no row would have a value.
        {R"({"type":"compute","field":"rate","expr":"{actual} / 0"})", 0, "compute", "expr 表达式错误：除数恒为 0，每一行的 rate 都将为空"},
        {R"j({"type":"compute","field":"rate","expr":"ROUND({actual} / (2 - 2) * 100, 1)"})j", 0, "compute",
         "expr 表达式错误：除数恒为 0，每一行的 rate 都将为空"},
        {R"({"type":"filter","where":"{actual} / '0' > 1"})", 0, "filter", "where 表达式错误：除数恒为 0，没有一行能通过筛选"},
    };
    for (const auto& c : cases) {
        auto e = validate_pipeline(json::parse(std::string(R"({"steps":[)") + c.step + "," + kOutput + "]}"));
        ASSERT_TRUE(e) << c.step;
        EXPECT_EQ(e->index, c.index) << c.step;
        EXPECT_EQ(e->type, c.type) << c.step;
        EXPECT_EQ(e->message, c.message) << c.step;
        EXPECT_EQ(e->message.find("缺少"), std::string::npos) << c.step;
        EXPECT_EQ(e->message.find("不能为空"), std::string::npos) << c.step;
    }
    // The step of a config's "steps" given as an object is the config's.
    auto e = validate_pipeline(json::parse(R"({"steps":{"type":"output"}})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, "steps 类型错误：应为数组，实际是对象");
    // Divisors that depend on a row, and a group of all rows through an item without a
    // field, pass.
    for (const char* step : {R"j({"type":"compute","field":"r","expr":"{a} / ({b} - 0)"})j",
                             R"j({"type":"compute","field":"r","expr":"{a} / IF({b}, 0, 1) + 1 / 2"})j",
                             R"({"type":"group","by":[{}],"aggs":[{"fn":"count","as":"n"}]})",
                             R"({"type":"sort","by":[{"field":"a","desc":false}]})"})
        EXPECT_FALSE(validate_pipeline(json::parse(std::string(R"({"steps":[)") + step + "," + kOutput + "]}"))) << step;
}

// A step naming a field that the rows cannot hold at that point stops the run with that step
// and field, judged by the input's columns (and the fields the source declares), so an empty
// period with known columns still runs and a misspelt field never reads as an empty result.
TEST(Pipeline, FieldsNoRowHoldsAreNamed) {
    const char* rows = R"([{"region":"东","actual":5,"prev":2},{"region":"西","actual":1,"prev":0}])";
    struct Case {
        const char* steps;
        const char* error;  // the run's error, or nullptr when it runs
    } cases[] = {
        {R"([{"type":"filter","where":"{acutal} > 0"},{"type":"output","sheet":"S","columns":["region"]}])",
         R"({"reason":"where 引用的字段 acutal 在数据中不存在","step":0,"type":"filter"})"},
        {R"([{"type":"compute","field":"r","expr":"{actual} / {perv}"},{"type":"output","sheet":"S","columns":["r"]}])",
         R"({"reason":"expr 引用的字段 perv 在数据中不存在","step":0,"type":"compute"})"},
        {R"([{"type":"compute","field":"r","expr":"{actual} / {prev}"},{"type":"filter","where":"{r} > 1"},
             {"type":"sort","by":[{"field":"r","desc":true}]},{"type":"output","sheet":"S","columns":["region","r"]}])", nullptr},
        {R"([{"type":"group","by":[{"field":"regoin"}],"aggs":[{"fn":"count","as":"n"}]},{"type":"output","sheet":"S","columns":["n"]}])",
         R"({"reason":"group by 的字段 regoin 在数据中不存在","step":0,"type":"group"})"},
        {R"([{"type":"group","by":[{"field":"region"}],"aggs":[{"fn":"count","as":"n"},{"fn":"sum","field":"actaul"}]},
             {"type":"output","sheet":"S","columns":["n"]}])",
         R"({"reason":"聚合 sum 的字段 actaul 在数据中不存在","step":0,"type":"group"})"},
        // After a group only its by fields and results remain.
        {R"([{"type":"group","by":[{"field":"region"}],"aggs":[{"fn":"sum","field":"actual","as":"total"}]},
             {"type":"sort","by":[{"field":"actual"}]},{"type":"output","sheet":"S","columns":["total"]}])",
         R"({"reason":"sort by 的字段 actual 在数据中不存在","step":1,"type":"sort"})"},
        {R"([{"type":"format","fields":[{"field":"actual","format":"num"},{"field":"acutal","format":"num"}]},
             {"type":"output","sheet":"S","columns":["actual"]}])",
         R"({"reason":"format 的字段 acutal 在数据中不存在","step":0,"type":"format"})"},
        {R"([{"type":"output","sheet":"S","columns":["region",{"key":"actaul","name":"实际"}]}])",
         R"({"reason":"output 列 actaul 在数据中不存在","step":0,"type":"output"})"},
        // The last output step's columns are judged against the rows the steps end with.
        {R"([{"type":"output","sheet":"S","columns":["total"]},
             {"type":"group","by":[{"field":"region"}],"aggs":[{"fn":"sum","field":"actual","as":"total"}]}])", nullptr},
        {R"([{"type":"output","sheet":"S","columns":["region"]},
             {"type":"group","by":[{"field":"region"}],"aggs":[{"fn":"sum","field":"actual","as":"total"}]}])", nullptr},
        {R"([{"type":"group","by":[{"field":"region"}],"aggs":[{"fn":"count","as":"n"}]},
             {"type":"output","sheet":"S","columns":["actual"]}])",
         R"({"reason":"output 列 actual 在数据中不存在","step":1,"type":"output"})"},
        // A filter that keeps nothing, over known fields, is an empty result and no mistake.
        {R"([{"type":"filter","where":"{actual} > 100"},{"type":"output","sheet":"S","columns":["region"]}])", nullptr},
    };
    for (const auto& c : cases) {
        std::string got = run_text(c.steps, rows);
        if (c.error) EXPECT_EQ(got, std::string("error ") + c.error) << c.steps;
        else EXPECT_EQ(got.rfind("error", 0), std::string::npos) << c.steps << " " << got;
    }

    // No rows: the source's declared fields and a table's columns decide; with neither there
    // is nothing to judge by.
    const json misspelt = json::parse(R"([{"type":"filter","where":"{acutal} > 0"},{"type":"output","sheet":"S","columns":["region"]}])");
    const json good = json::parse(R"([{"type":"filter","where":"{actual} > 0"},{"type":"output","sheet":"S","columns":["region"]}])");
    const std::vector<std::string> fields{"region", "actual"};
    EXPECT_FALSE(run_pipeline(good, std::vector<json>{}, fields).error);
    EXPECT_EQ(run_pipeline(misspelt, std::vector<json>{}, fields).error->at("reason"), "where 引用的字段 acutal 在数据中不存在");
    EXPECT_FALSE(run_pipeline(misspelt, std::vector<json>{}).error);
    // A declared field no row of this period holds still counts.
    EXPECT_FALSE(run_pipeline(json::parse(R"([{"type":"filter","where":"{prevFailed}"},{"type":"output","sheet":"S","columns":["region"]}])"),
                              rows_of(rows), {"prevFailed"}).error);
    Table empty;
    empty.add_column("region");
    empty.add_column("actual");
    EXPECT_FALSE(run_pipeline(good, empty).error);
    EXPECT_EQ(run_pipeline(misspelt, empty).error->dump(), R"({"reason":"where 引用的字段 acutal 在数据中不存在","step":0,"type":"filter"})");
    // An unknown step type still answers for itself when it comes before the misspelt step.
    EXPECT_EQ(run_text(R"([{"type":"Sort"},{"type":"filter","where":"{acutal}"}])", rows),
              R"(error {"reason":"未知步骤类型：Sort","step":0,"type":"Sort"})");
}

TEST(Pipeline, StepsRunInOrderOverCopies) {
    auto rows = rows_of(R"([{"a":1},{"a":5},{"a":"7"},[1,2]])");
    auto copy = rows;
    auto run = run_pipeline(json::parse(R"([{"type":"filter","where":"{a} + 0 > 2"},
        {"type":"compute","field":"b","expr":"{a} * 2"},{"type":"output"}])"), rows);
    ASSERT_FALSE(run.error);
    EXPECT_EQ(text_of(run.rows), R"([{"a":5,"b":10.0},{"a":"7","b":14.0}])");
    EXPECT_EQ(rows, copy);
    // Not an array: the rows come back unchanged with an empty map.
    run = run_pipeline(json("steps"), rows);
    EXPECT_EQ(run.rows, rows);
    EXPECT_EQ(run.formats, json::object());
}

// Filters that follow one another keep, in order, the rows that pass each in turn; one
// that does not parse keeps none wherever it stands; a step after them still runs, and an
// unknown one still names its own place.
TEST(Pipeline, FiltersInARowKeepWhatEachInTurnKeeps) {
    const char* rows = R"([{"a":1,"b":9},{"a":5,"b":1},{"a":7,"b":8},{"a":"x","b":9},{"a":9,"b":7}])";
    EXPECT_EQ(run_text(R"([{"type":"filter","where":"{a} > 2"},{"type":"filter","where":"{b} > 5"},
                           {"type":"filter","where":"{a} < 9"}])", rows),
              R"([{"a":7,"b":8}])");
    EXPECT_EQ(run_text(R"([{"type":"filter","where":"{b} > 5"},{"type":"compute","field":"c","expr":"{a} * 2"},
                           {"type":"filter","where":"{c} > 10"}])", rows),
              R"([{"a":7,"b":8,"c":14.0},{"a":9,"b":7,"c":18.0}])");
    EXPECT_EQ(run_text(R"([{"type":"filter","where":"{a} > 2"},{"type":"filter","where":"({a}"}])", rows), "[]");
    EXPECT_EQ(run_text(R"([{"type":"filter","where":"({a}"},{"type":"filter","where":"{a} > 2"}])", rows), "[]");
    EXPECT_EQ(run_text(R"([{"type":"filter","where":"1"},{"type":"filter","where":"1"},{"type":"Sort"}])", rows),
              R"(error {"reason":"未知步骤类型：Sort","step":2,"type":"Sort"})");
}

TEST(Pipeline, UnknownStepStopsTheRun) {
    EXPECT_EQ(run_text(R"([{"type":"filter","where":"1"},{"type":"Sort"}])", R"([{"a":1}])"),
              R"(error {"reason":"未知步骤类型：Sort","step":1,"type":"Sort"})");
    EXPECT_EQ(run_text(R"([7])", R"([{"a":1}])"), R"(error {"reason":"未知步骤类型：","step":0,"type":""})");
}

TEST(Pipeline, ComputeAndFilterWorkRowByRow) {
    // The compute step reads the member's old value and writes object rows only.
    EXPECT_EQ(text_of(apply_compute_step(rows_of(R"([{"x":2},{"y":1},"t"])"), "{x}*2", "x")),
              R"([{"x":4.0},{"x":null,"y":1},"t"])");
    EXPECT_EQ(text_of(apply_compute_step(rows_of(R"([{"n":"a"}])"), "IF(1, {n}, 0)", "m")), R"([{"m":"a","n":"a"}])");
    EXPECT_EQ(text_of(apply_compute_step(rows_of(R"([{"n":1}])"), "1 +", "m")), R"([{"m":null,"n":1}])");
    EXPECT_EQ(text_of(filter_rows(rows_of(R"([{"a":1},{"a":0}])"), "")), "[]");
    EXPECT_EQ(text_of(filter_rows(rows_of(R"([{"a":1},{"a":0},{"a":"FALSE"},{"a":"no"}])"), "{a}")),
              R"([{"a":1},{"a":"no"}])");
}

TEST(Pipeline, GroupsInOrderOfFirstAppearance) {
    const char* rows = R"([{"region":"A","amt":10},{"region":"B","amt":"abc"},{"region":"A","amt":"5"},{"amt":1}])";
    EXPECT_EQ(run_text(R"([{"type":"group","by":[{"field":"region"}],
                          "aggs":[{"fn":"count","as":"n"},{"fn":"sum","field":"amt"},{"fn":"avg","field":"amt","as":"m"},
                                  {"fn":"max","field":"amt","as":"hi"},{"fn":"min","field":"amt","as":"lo"}]}])",
                       rows),
              R"([{"amt":15.0,"hi":10.0,"lo":5.0,"m":7.5,"n":2,"region":"A"},)"
              R"({"amt":null,"hi":null,"lo":null,"m":null,"n":1,"region":"B"},)"
              R"({"amt":1.0,"hi":1.0,"lo":1.0,"m":1.0,"n":1,"region":null}])");
    // avg divides by the values, not the rows; unknown functions give 0.
    EXPECT_EQ(run_text(R"([{"type":"group","by":[],"aggs":[{"fn":"avg","field":"v"},{"fn":"median","field":"v","as":"x"}]}])",
                       R"([{"v":10},{"v":"abc"},{"v":20}])"),
              R"([{"v":15.0,"x":0.0}])");
    // Keys join with U+0001; 3 and "3" meet, 3.0 stays apart.
    EXPECT_EQ(run_text(R"([{"type":"group","by":[{"field":"a"},{"field":"b"}],"aggs":[{"fn":"count","as":"n"}]}])",
                       R"([{"a":"ab","b":"c"},{"a":"a","b":"bc"},{"a":3,"b":""},{"a":"3"},{"a":3.0}])"),
              R"([{"a":"ab","b":"c","n":1},{"a":"a","b":"bc","n":1},{"a":3,"b":"","n":2},{"a":3.0,"b":null,"n":1}])");
    // An "as" naming a by field replaces the group value; no rows give no groups.
    EXPECT_EQ(run_text(R"([{"type":"group","by":[{"field":"a"}],"aggs":[{"fn":"count","as":"a"}]}])", R"([{"a":"x"}])"),
              R"([{"a":1}])");
    EXPECT_EQ(run_text(R"([{"type":"group","by":[{"field":"a"}],"aggs":[{"fn":"count"}]}])", "[]"), "[]");
}

TEST(Pipeline, SortIsStableAndMixesNumbersAndTexts) {
    const char* rows = R"([{"v":"10","i":1},{"v":9,"i":2},{"v":" 100 ","i":3},{"i":4},{"v":9,"i":5}])";
    EXPECT_EQ(run_text(R"([{"type":"sort","by":[{"field":"v"}]}])", rows),
              R"([{"i":4},{"i":2,"v":9},{"i":5,"v":9},{"i":1,"v":"10"},{"i":3,"v":" 100 "}])");
    EXPECT_EQ(run_text(R"([{"type":"sort","by":[{"field":"v","desc":true}]}])", rows),
              R"([{"i":3,"v":" 100 "},{"i":1,"v":"10"},{"i":2,"v":9},{"i":5,"v":9},{"i":4}])");
    // "desc" as text sorts ascending; a second key orders ties of the first.
    EXPECT_EQ(run_text(R"([{"type":"sort","by":[{"field":"g","desc":"true"},{"field":"k","desc":true}]}])",
                       R"([{"g":"b","k":1},{"g":"a","k":1},{"g":"b","k":2},[0]])"),
              R"([[0],{"g":"a","k":1},{"g":"b","k":2},{"g":"b","k":1}])");
    EXPECT_EQ(run_text(R"([{"type":"sort"}])", R"([{"v":2},{"v":1}])"), R"([{"v":2},{"v":1}])");
    // Code-point order of Chinese texts; booleans count as 1 and 0 against numbers.
    EXPECT_EQ(run_text(R"([{"type":"sort","by":[{"field":"v"}]}])", R"([{"v":"乙"},{"v":"甲"},{"v":true},{"v":0.5}])"),
              R"([{"v":0.5},{"v":true},{"v":"乙"},{"v":"甲"}])");
}

TEST(Pipeline, SortCompletesOnCyclicComparisons) {
    // 10 < "1a" < 9 < 10: not an order, yet every row comes back once.
    std::vector<json> rows;
    for (int i = 0; i < 300; ++i) rows.push_back({{"v", i % 3 == 0 ? json(10) : i % 3 == 1 ? json("1a") : json(9)}, {"i", i}});
    auto run = run_pipeline(json::parse(R"([{"type":"sort","by":[{"field":"v"}]}])"), rows);
    ASSERT_EQ(run.rows.size(), rows.size());
    std::vector<bool> seen(rows.size());
    for (const auto& r : run.rows) seen[r["i"].get<std::size_t>()] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 300);
}

TEST(Pipeline, FormatRewritesEachListedField) {
    struct Case {
        const char* value;  // JSON of the member, or "" for a missing one
        const char* item;   // the rest of the format item
        const char* out;    // JSON of the member afterwards
    } cases[] = {
        {"2.345", R"("format":"num")", "2.35"},
        // Halves up as the decimal value reads, as every view rounds (1.005 is 1.00499... in binary).
        {"1.005", R"("format":"num")", "1.01"},
        {"-1.005", R"("format":"num")", "-1.01"},
        {"59.225", R"("format":"num")", "59.23"},
        {"10050", R"("format":"wan")", "1.01"},
        {"-10050", R"("format":"wan")", "-1.01"},
        {"10049.99", R"("format":"wan")", "1.0"},
        {"28.499999999999996", R"("format":"int")", "29"},  // 0.285 * 100, a decimal 28.5
        {"12345", R"("format":"num","digits":-2)", "12300.0"},
        {"12345", R"("format":"num","digits":4294967294)", "12300.0"},
        {"2.345", R"("format":"num","digits":1.0)", "2.35"},
        {"\" 12.5 \"", R"("format":"num")", "12.5"},
        {"\"1,000\"", R"("format":"num")", "null"},
        {"\"inf\"", R"("format":"num")", "null"},
        {"true", R"("format":"num")", "1.0"},
        {"\"7.5\"", R"("format":"int")", "8"},
        {"-0.4", R"("format":"int")", "0"},
        {"-2.5", R"("format":"int")", "-3"},
        {"1e300", R"("format":"int")", "9223372036854775807"},
        {"-1e300", R"("format":"int")", "-9223372036854775808"},
        {"\"x\"", R"("format":"int")", "null"},
        {"123456", R"("format":"wan")", "12.35"},
        {"123456", R"("format":"wan","digits":0)", "12.0"},
        {"12.5", R"("format":"text")", "\"12.5\""},
        {"12", R"("format":"text")", "\"12\""},
        {"12.0", R"("format":"text")", "\"12.0\""},
        {"[1,true]", R"("format":"text")", "\"[1,true]\""},
        {"null", R"("format":"text")", "null"},
        {"\"零一二三\"", R"("format":"text","truncate":2)", "\"零一\""},
        {"\"abc\"", R"("format":"text","truncate":0)", "\"\""},
        {"\"abc\"", R"("format":"text","truncate":-1)", "\"abc\""},
        // Codes of digits stay as typed.
        {"\"007\"", R"("format":"text")", "\"007\""},
        {"100222", R"("format":"text")", "\"100222\""},
        {"", R"("format":"pct")", "null"},
        {"0.5", R"("format":"pct")", "0.5"},
        {"0.5", R"("format":"PCT")", "0.5"},
        {"0.5", R"("format":" num")", "0.5"},
        {"", R"("format":"num")", "null"},
    };
    for (const auto& c : cases) {
        json row = json::object();
        if (*c.value) row["f"] = json::parse(c.value);
        json fields = json::parse(std::string(R"([{"field":"f",)") + c.item + "}]");
        auto out = apply_format_step({row}, fields);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]["f"].dump(), c.out) << c.value << " " << c.item;
    }
    // Long texts keep 200 characters unless told; a later spec sees what an earlier wrote.
    json row = {{"t", std::string(300, 'x')}, {"w", 123456}};
    auto out = apply_format_step({row}, json::parse(R"([{"field":"t","format":"text","truncate":2.5},
        {"field":"w","format":"wan"},{"field":"w","format":"text"}])"));
    EXPECT_EQ(out[0]["t"].get<std::string>().size(), 200u);
    EXPECT_EQ(out[0]["w"], "12.35");
    // No fields, and rows that are not objects, pass unchanged.
    EXPECT_EQ(text_of(apply_format_step(rows_of(R"([{"a":1},[2]])"), json("x"))), R"([{"a":1},[2]])");
    EXPECT_EQ(text_of(apply_format_step(rows_of(R"([[2]])"), json::parse(R"([{"field":"a","format":"num"}])"))), "[[2]]");
}

TEST(Pipeline, FormatMapAndOutputSpec) {
    json steps = json::parse(R"([{"type":"format","fields":[{"field":"a","format":"num"},{"field":"b"},{"format":"int"}]},
        {"type":"output","sheet":"first","columns":["x"]},{"type":"format","fields":[{"field":"a","format":"pct"}]},
        {"type":"output","columns":["k",{"key":"k2"},{"key":"k3","name":"名"},{"name":"n"},5]}])");
    EXPECT_EQ(pipeline_formats(steps).dump(), R"({"":"int","a":"pct","b":""})");
    EXPECT_EQ(run_pipeline(steps, std::vector<json>{}).formats, pipeline_formats(steps));
    EXPECT_EQ(output_sheet_spec(steps)->dump(),
              R"({"columns":[{"key":"k","name":"k"},{"key":"k2","name":"k2"},{"key":"k3","name":"名"},)"
              R"({"key":"","name":"n"},{"key":"","name":""}],"sheet":"Sheet"})");
    EXPECT_EQ(output_sheet_spec(json::parse(R"([{"type":"output","sheet":null}])"))->dump(), R"({"columns":[],"sheet":null})");
    EXPECT_FALSE(output_sheet_spec(json::parse(R"([{"type":"filter"}])")));
    EXPECT_FALSE(output_sheet_spec(json::array()));
    EXPECT_FALSE(output_sheet_spec(json::object()));
}

TEST(Pipeline, ColumnKindsAndValueLists) {
    auto rows = rows_of(R"([{"a":1,"b":null,"c":"1,000","d":false},{"a":"2","b":"","c":"x","d":" 3 "},{"a":null},[1]])");
    EXPECT_EQ(column_kinds(json::parse(R"(["a",{"key":"b"},{"key":"c"},"d",{"name":"x"}])"), rows).dump(),
              R"({"":"text","a":"num","b":"text","c":"text","d":"num"})");
    EXPECT_EQ(column_kinds(json("a"), rows), json::object());

    auto values = rows_of(R"([{"f":1},{"f":"2"},{"f":true},{"f":"x"},{"f":null},{}])");
    EXPECT_EQ(numeric_field_values(values, "f"), (std::vector<double>{1, 2, 1}));
    EXPECT_EQ(text_of(present_column_values(rows_of(R"([{"k":0},{"k":false},{"k":" "},{"k":null},{"k":""},{}])"), "k")),
              R"([0,false," "])");
}

TEST(Pipeline, ReadsOnlyWhatSurvivesAGroup) {
    json steps = json::parse(R"([{"type":"filter","where":"{q} > 0"},{"type":"compute","field":"m","expr":"{a} - {b}"},
        {"type":"group","by":[{"field":"c"}],"aggs":[{"fn":"sum","field":"m"},{"fn":"count","as":"n"}]},
        {"type":"sort","by":[{"field":"n"}]}])");
    EXPECT_EQ(pipeline_input_columns(steps), (std::vector<std::string>{"q", "a", "b", "m", "c"}));
    EXPECT_FALSE(pipeline_input_columns(json::parse(R"([{"type":"filter","where":"1"}])")));
    EXPECT_FALSE(pipeline_input_columns(json::parse(R"([{"type":"x"},{"type":"group"}])")));
    // Members left behind change nothing: a table of the full rows and the caller's table
    // itself stay as they were.
    auto rows = rows_of(R"([{"q":1,"a":5,"b":2,"c":"x","z":"big"},{"q":0,"a":1,"b":1,"c":"y"},{"q":2,"a":1,"b":0,"c":"x"}])");
    Table table = Table::borrow(rows);
    auto run = run_pipeline(steps, table);
    EXPECT_EQ(text_of(run.rows.to_json()), R"([{"c":"x","m":4.0,"n":2}])");
    EXPECT_EQ(text_of(table.to_json()), text_of(rows));
    EXPECT_EQ(text_of(run_pipeline(steps, Table::borrow(rows)).rows.to_json()), R"([{"c":"x","m":4.0,"n":2}])");
}
