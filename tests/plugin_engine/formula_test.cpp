// The formula language: lexing, the grammar's values and failures, the static check, and
// the spreadsheet forms of report columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_engine/formula.hpp"
#include "plugin_engine/values.hpp"

using namespace quorin;
using namespace quorin::plugin_engine;

namespace {

// The strings are held as bare pointers, so whatever they point into must outlive the table.
// Literals do, and so does the static string built in the test below.
struct EvalCase {
    const char* formula;
    const char* row;       // JSON text
    const char* expected;  // compact JSON text of the result (floats keep their ".0")
};

// Comparing the dumped text checks the type along with the value: the number 10.0 gives 10.0, the
// text gives quotes around it, and no result gives null. A plain numeric comparison would let some
// of these pass for each other.
std::string eval_text(const char* formula, const char* row) {
    return eval_formula(formula, json::parse(row)).dump();
}

}  // namespace

// A failure in lexing, parsing or calculation shows up here only as null; the message behind it is
// checked in the next test. Number against text has its own rules. Equality goes by the number's
// printed form, so 5.0 equals '5' but not '5.0'. An ordering is false, so a field holding "7" is
// not greater than 3 until "+ 0" turns it into a number.
TEST(Formula, EvaluatesByTheLanguageRules) {
    // Four hundred nines exceed the largest double, about 1.8e308, so the token cannot become a
    // finite number and the result is null.
    static const std::string too_long_for_a_double(400, '9');
    // Some pairs only make sense together. In "1 Or 0 aNd 0" the "and" binds tighter, giving 1 or
    // (0 and 0) = 1; strict left-to-right reading would give 0. "1.2.3" is accepted as a token
    // whose value is null, so IF(1.2.3, 1, 2) takes the false branch and gives 2, while ".5" fails
    // the whole formula. ROUND(1.005, 2) gives 1.0 because 1.005 * 100 is 100.49999999999999 in
    // doubles, whereas 2.675 * 100 comes out as 267.5 and rounds up to 2.68.
    const EvalCase cases[] = {
        // fields: numbers, texts, booleans, missing members, exact names
        {"{qty} * 2", R"({"qty":"5"})", "10.0"},
        {"{qty} * 2", R"({"qty":true})", "2.0"},
        {"{qty} * 2", R"({"qty":null})", "null"},
        {"{qty} * 2", R"({})", "null"},
        {"{qty} * 2", R"([1,2])", "null"},
        {"{name}", R"({"name":"x"})", "\"x\""},
        {"{flag}", R"({"flag":false})", "0.0"},
        {"{销售额}", R"({"销售额":3})", "3.0"},
        {"{ a }", R"({"a":1})", "null"},
        {"'ok'", "{}", "\"ok\""},
        {"\"ok\" = 'ok'", "{}", "1.0"},
        // arithmetic and its null rules
        {"10 / 4", "{}", "2.5"},
        {"0 / 5", "{}", "0.0"},
        {"5 / 0", "{}", "null"},
        {"5 / -0", "{}", "null"},
        {"'a' + 1 + 2", "{}", "null"},
        {"' 12 ' * 2", "{}", "24.0"},
        {"'1,000' * 2", "{}", "null"},
        {"-2*3", "{}", "-6.0"},
        {"-'5'", "{}", "-5.0"},
        {"-'abc'", "{}", "null"},
        {"+'abc'", "{}", "\"abc\""},
        {"- - 4", "{}", "4.0"},
        {"1e308 * 10", "{}", "null"},
        // comparisons
        {"1 < 2", "{}", "1.0"},
        {"1 < 2 < 3", "{}", "null"},
        {"{missing} != 5", "{}", "0.0"},
        {"{missing} = ''", "{}", "1.0"},
        {"10 > '9'", "{}", "0.0"},
        {"5 = '5'", "{}", "1.0"},
        {"5.0 = '5'", "{}", "1.0"},
        {"5.0 = '5.0'", "{}", "0.0"},
        {"{qty} + 0 > 3", R"({"qty":"7"})", "1.0"},
        {"{qty} > 3", R"({"qty":"7"})", "0.0"},
        {"0.1 + 0.2 = '0.30000000000000004'", "{}", "1.0"},
        {"1000000000000000000000 = '1000000000000000000000'", "{}", "1.0"},
        {"-0 = '-0'", "{}", "1.0"},
        {"{a} <> 'x'", R"({"a":"y"})", "1.0"},
        // keywords
        {"1 or 0", "{}", "1.0"},
        {"2 and 3", "{}", "1.0"},
        {"'x' or 0", "{}", "0.0"},
        {"1 OR nope", "{}", "null"},
        {"1 Or 0 aNd 0", "{}", "1.0"},
        {"1 ord 0", "{}", "null"},
        // numbers as tokens
        {"1.2.3", "{}", "null"},
        {"IF(1.2.3, 1, 2)", "{}", "2.0"},
        {".5", "{}", "null"},
        {"IF(.5, 1, 2)", "{}", "null"},
        {"1e5", "{}", "null"},
        {"5.", "{}", "5.0"},
        {too_long_for_a_double.c_str(), "{}", "null"},
        // built-ins
        {"IF(1)", "{}", "null"},
        {"IF(0, 1)", "{}", "null"},
        {"IF('abc', 1, 2)", "{}", "2.0"},
        {"IF(' 3 ', 'yes', 'no')", "{}", "\"yes\""},
        {"if(1, 2, 3, 4)", "{}", "2.0"},
        {"MAX(1, 'a', 3)", "{}", "3.0"},
        {"MAX('a')", "{}", "null"},
        {"MIN('5', 2)", "{}", "2.0"},
        {"ABS(-3)", "{}", "3.0"},
        {"abs('x')", "{}", "null"},
        {"ROUND(2)", "{}", "null"},
        {"ROUND(2.5, 0)", "{}", "3.0"},
        {"ROUND(-2.5, 0)", "{}", "-3.0"},
        {"ROUND(1234.5, -2)", "{}", "1200.0"},
        {"ROUND(1.005, 2)", "{}", "1.0"},
        {"Round(2.675, 2)", "{}", "2.68"},
        {"ROUND(1, 1e300)", "{}", "null"},
        // failures of the lexer and the grammar
        {"", "{}", "null"},
        {"1 +", "{}", "null"},
        {"(1", "{}", "null"},
        {"1 2", "{}", "null"},
        {"{a", "{}", "null"},
        {"'abc", "{}", "null"},
        {"1\n+ 1", "{}", "null"},
        {"1\t+ 1", "{}", "2.0"},
        {"IF()", "{}", "null"},
        {"IF", "{}", "null"},
        {"SUM(1)", "{}", "null"},
        {"1 ! 2", "{}", "null"},
        {"1 ＋ 2", "{}", "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(eval_text(c.formula, c.row), c.expected) << c.formula;
}

// Constructing a Formula is enough to get the message, since no row is involved. The messages
// quote the offending token as written ("Sum" keeps its case), or a whole character even when it
// takes several bytes, as the full-width plus does. The end of input has its own word when a
// bracket was expected, but a missing operand is reported as an incomplete expression.
TEST(Formula, ReportsTheFailureOfEachStage) {
    struct Case {
        const char* formula;
        const char* error;
    } cases[] = {
        {"", "表达式不完整"},
        {"+", "表达式不完整"},
        {"1 * -", "表达式不完整"},
        {"(1", "期望 )，实际 结束"},
        {"(1 2", "期望 )，实际 2"},
        {"IF", "期望 (，实际 结束"},
        {"IF 1", "期望 (，实际 1"},
        {"IF()", "无法识别的符号：)"},
        {"Sum(1)", "无法识别的符号：Sum"},
        {".5", "无法识别的符号：.5"},
        {"1 2", "多余的内容：2"},
        {"{a", "字段引用未闭合"},
        {"\"a", "字符串未闭合"},
        {"1 % 2", "无法识别的字符：%"},
        {"1 ＋ 2", "无法识别的字符：＋"},
    };
    for (const auto& c : cases) EXPECT_EQ(Formula(c.formula).error(), c.error) << c.formula;
    // The fields need not exist for a formula to be valid; a missing one matters only when a row
    // is evaluated.
    EXPECT_TRUE(Formula("{a} >= 1 and {b} <> 'x'").ok());
}

// A braced field is one token, inner space included. A double-quoted text comes out in single
// quotes with its own apostrophe left unescaped, so the token's outer quotes are the delimiters
// and inner ones are content. Names keep their case. ".5" is a legal token here; it is the parser
// that turns it down.
TEST(Formula, LexesTokensAsTheParserSeesThem) {
    auto t = tokenize_formula("{a b}>=\"it's\"+round(x_1)<>.5");
    ASSERT_TRUE(t.error.empty());
    std::vector<std::string> expected = {"{a b}", ">=", "'it's'", "+", "round", "(", "x_1", ")", "<>", ".5"};
    EXPECT_EQ(t.list, expected);
}

// Formulas are text that can be of any length, so nesting has to be cut off before recursion uses
// up the stack. Brackets, minus signs and function calls are each tried, as each can nest on its
// own.
TEST(Formula, DeepNestingGivesNullWithoutExhaustingTheStack) {
    const int deep = 100000;
    std::string parens = std::string(deep, '(') + "1" + std::string(deep, ')');
    std::string signs = std::string(deep, '-') + "1";
    std::string calls;
    for (int i = 0; i < deep; ++i) calls += "ABS(";
    calls += "1" + std::string(deep, ')');
    // One plus 100000 additions of 1 gives 100001. A depth counter that rose with each operator
    // instead of each nested level would wrongly turn this into null.
    std::string chain = "1";
    for (int i = 0; i < deep; ++i) chain += "+1";
    // Repeated plus signs evaluate at a length where repeated minus signs give null, so the two
    // signs do not count alike towards the limit.
    std::string plusses = std::string(deep, '+') + "7";
    EXPECT_TRUE(eval_formula(parens, json::object()).is_null());
    EXPECT_TRUE(eval_formula(signs, json::object()).is_null());
    EXPECT_TRUE(eval_formula(calls, json::object()).is_null());
    // With no closing bracket at all, the limit has to act on the way down, before the parser
    // could notice that the brackets do not match.
    EXPECT_TRUE(eval_formula(std::string(deep, '('), json::object()).is_null());
    // Long flat chains are not nesting: they evaluate.
    EXPECT_EQ(eval_formula(chain, json::object()).dump(), "100001.0");
    EXPECT_EQ(eval_formula(plusses, json::object()).dump(), "7.0");
    // Just inside the limit still evaluates.
    std::string ok = std::string(200, '(') + "2" + std::string(200, ')');
    EXPECT_EQ(eval_formula(ok, json::object()).dump(), "2.0");
}

// A row is kept unless the result is null, zero, an empty text, a text that reads as zero, or
// "false" in any case. Spaces are ignored around a number but not around the word: ' 0 ' drops the
// row, ' false' keeps it. 'inf' does not read as a number, so it counts as ordinary text and
// passes. A formula that fails, such as "1 +", drops the row.
TEST(Formula, FilterKeepsTruthyResults) {
    struct Case {
        const char* where;
        bool keep;
    } cases[] = {
        {"'0'", false},   {"'0.0'", false}, {"' 0 '", false}, {"'no'", true},    {"'False'", false},
        {"' false'", true}, {"''", false},   {"0.0", false},   {"-1", true},       {"{missing}", false},
        {"1 +", false},   {"'inf'", true},  {"'FALSE'", false}, {"{q} > 2", true}, {"{q} < 2", false},
    };
    json row = {{"q", 3}};
    for (const auto& c : cases) EXPECT_EQ(row_passes_filter(c.where, row), c.keep) << c.where;
    EXPECT_TRUE(filter_result_passes(true));
    EXPECT_FALSE(filter_result_passes(false));
    // An array never counts as true here, even with an element in it.
    EXPECT_FALSE(filter_result_passes(json::array({1})));
}

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. Negative digits round to the left of
// the point: 1234 with -2 becomes 12.34 hundreds, then 12, then 1200.
TEST(Formula, RoundsToDigitsAndReadsMembers) {
    EXPECT_EQ(round_to_digits(12.345, 2).dump(), "12.35");
    EXPECT_EQ(round_to_digits(1.005, 2).dump(), "1.0");
    EXPECT_EQ(round_to_digits(2.5, 0).dump(), "3.0");
    EXPECT_EQ(round_to_digits(-2.5, 0).dump(), "-3.0");
    EXPECT_EQ(round_to_digits(1234, -2).dump(), "1200.0");
    EXPECT_EQ(round_to_digits(true, 2).dump(), "1.0");
    EXPECT_EQ(round_to_digits(" 7.5 ", 0).dump(), "8.0");
    // Input without a numeric reading gives null, not 0, so a missing figure cannot pass for a
    // real zero.
    for (json bad : {json(""), json("abc"), json(), json::array()}) EXPECT_TRUE(round_to_digits(bad, 2).is_null());
    // Scaling 1e300 by 10 to the 100th overflows a double, and the result is null instead of
    // infinity.
    EXPECT_TRUE(round_to_digits(1e300, 100).is_null());

    json row = {{"a", "2"}, {"b", "x"}, {"c", false}};
    EXPECT_EQ(is_numeric_value(row, "a"), 2.0);
    // A false flag reads as the number 0, which differs from the unreadable text and the missing
    // member below.
    EXPECT_EQ(is_numeric_value(row, "c"), 0.0);
    EXPECT_FALSE(is_numeric_value(row, "b"));
    EXPECT_FALSE(is_numeric_value(row, "z"));
    EXPECT_FALSE(is_numeric_value(json::array(), "a"));
}

// Reading is wider than the formula's own number tokens: ".5" and exponents are accepted, and
// surrounding Unicode spaces are trimmed. Group commas, percent signs, full-width digits and hex
// are refused. Overflow such as 1e999 gives no value, while underflow such as 1e-999 gives 0.
TEST(Formula, NumbersReadAndPrintOneWay) {
    struct Case {
        const char* text;
        std::optional<double> value;
    } reads[] = {
        {"12", 12},       {" 12.5 ", 12.5}, {"\u3000-3\u00a0", -3}, {"5.", 5},  {".5", 0.5},   {"+1e3", 1000},
        {"1E-2", 0.01},   {"", {}},         {"   ", {}},           {".", {}}, {"1,000", {}}, {"12%", {}},
        {"inf", {}},      {"NaN", {}},      {"1e999", {}},         {"1e-999", 0}, {"１２", {}}, {"0x10", {}},
        {"1 2", {}},      {"--1", {}},
    };
    for (const auto& c : reads) EXPECT_EQ(text_number(c.text), c.value) << c.text;

    // Printing never uses an exponent and keeps the digits needed to read the same double back, as
    // 0.1 + 0.2 shows. The sign of a negative zero is kept too.
    struct Print {
        double value;
        const char* text;
    } prints[] = {
        {3, "3"}, {2.5, "2.5"}, {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1000000000000000000000"},
        {-0.0, "-0"}, {1e-7, "0.0000001"}, {-1234.5, "-1234.5"}, {123456789012.25, "123456789012.25"},
    };
    for (const auto& p : prints) EXPECT_EQ(plain_number_text(p.value), p.text);
}

// Validation looks at the characters, names and brackets, not the grammar, so "1 +" passes here
// though it cannot be evaluated. It is also stricter in places: a tab and the word "and" are
// refused although the evaluator accepts both. Names inside braces are skipped, but Latin words
// and brackets inside quotes are still checked. Characters are checked before brackets, which is
// why "({a} % 2" reports the character.
TEST(Formula, ValidationRejectsWhatCannotBeStored) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: passes
    } cases[] = {
        {"   ", "表达式不能为空"},
        {"\u3000", "表达式不能为空"},
        {"{销售额} / {目标}", nullptr},
        {"ROUND({a} / {b}, 2)", nullptr},
        {"{a} * 100", nullptr},
        {"1 +", nullptr},
        {"round({a}, 2)", nullptr},
        {"sum({a})", "未识别的函数/字段：SUM"},
        {"x1", "未识别的函数/字段：X1"},
        {"2x", "未识别的函数/字段：X"},
        {"{a} > 1 and {b} < 2", "未识别的函数/字段：AND"},
        {"IF({a} > 0, 'up', 'down')", "未识别的函数/字段：UP"},
        {"IF({a} > 0, '上升', '下降')", nullptr},
        {"{abc def}", nullptr},
        {"{x1}", nullptr},
        {"{a} % 2", "包含不支持的字符"},
        {"{a}\t+ 1", "包含不支持的字符"},
        {"（{a}）", nullptr},
        {")(", "括号不匹配"},
        {"(( )", "括号不匹配"},
        {"'('", "括号不匹配"},
        {"({a} % 2", "包含不支持的字符"},
    };
    for (const auto& c : cases) {
        auto e = validate_formula(c.text);
        // The fallback "passes" makes a wrongly accepted text readable in the failure output. In
        // the other branch *e is evaluated only when the expectation fails, which is exactly when
        // a message exists.
        if (c.error) EXPECT_EQ(e.value_or("passes"), c.error) << c.text;
        else EXPECT_FALSE(e) << c.text << ": " << *e;
    }
}

// The map gives the sheet column for each field key. One reference outside it, such as {lastYear},
// means the column cannot be a formula; an expression with no references qualifies. A column whose
// expression is exactly its own reference is refused, since the cell would refer to itself. That
// comparison is literal, so " {actual} " with spaces is not caught by it.
TEST(Formula, ColumnFormulaNeedsEveryReferenceOnTheSheet) {
    LetterMap letters = {{"actual", "C"}, {"prev", "B"}, {"region", "A"}};
    struct Case {
        json column;
        bool yes;
    } cases[] = {
        {{{"key", "actual"}, {"expr", "{actual}"}}, false},
        {{{"key", "mom"}, {"expr", "({actual}-{prev})/{prev}"}}, true},
        {{{"key", "yoy"}, {"expr", "({actual}-{lastYear})/{lastYear}"}}, false},
        {{{"key", "k"}, {"expr", "1 + 2"}}, true},
        {{{"key", "k"}}, false},
        {{{"key", "k"}, {"expr", ""}}, false},
        {{{"key", "k"}, {"expr", 5}}, false},
        {{{"key", "actual"}, {"expr", " {actual} "}}, true},
        {{{"expr", "{} + 1"}}, true},
        {{{"key", "k"}, {"expr", "{actual"}}, true},
        {{{"key", "k"}, {"expr", "{{actual}"}}, true},
        {{{"key", 3}, {"expr", "{}"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(column_formula(c.column, letters), c.yes) << c.column.dump();
    EXPECT_FALSE(column_formula({{"key", "k"}, {"expr", "{actual}"}}, LetterMap{}));
}

// A known field becomes its column letter plus the given sheet row, so {actual} at row 4 is C4.
// Function names are upper-cased however they were typed, and an unknown field stays in its
// braces.
TEST(Formula, ExcelFormsTranslateOnlyWhatTheSheetKnows) {
    LetterMap letters = {{"actual", "C"}, {"prev", "B"}};
    EXPECT_EQ(expr_to_excel_formula("round({actual}/{prev}, 2)", 4, letters), "ROUND(C4/B4, 2)");
    EXPECT_EQ(expr_to_excel_formula("Round({x}) != abs(1)", 7, letters), "Round({x}) <> ABS(1)");
    EXPECT_EQ(expr_to_excel_formula("if({actual}==1, 'a', max(1,min(2,3)))", 12, letters),
              "IF(C12==1, 'a', MAX(1,MIN(2,3)))");
}

// How a spreadsheet computes a translated formula over the cells its fields are written to;
// "?" marks what spreadsheet programs do not agree on (the writer then keeps values).
TEST(Formula, ReadsAsASpreadsheetComputes) {
    using K = SheetValue::Kind;
    // A blank cell is its own kind, not a zero or an empty text: it equals both in comparisons,
    // counts as 0 in arithmetic, and stays blank when IF returns it. Its negation must be a plain
    // 0, because a negative zero would print as "-0".
    const SheetValue blank = SheetValue::blank();
    struct Case {
        const char* formula;
        // A field used twice takes one entry, so "({a} - {b}) / {b}" needs two cells.
        std::vector<SheetValue> cells;  // the formula's fields in order of first use
        const char* shown;              // number as printed, "'text'", TRUE/FALSE, #ERR, ?, or blank
    } cases[] = {
        {"{a} - {b}", {SheetValue::num(5), blank}, "5"},            // an empty cell is 0
        {"{a} / {b}", {SheetValue::num(5), SheetValue::num(0)}, "#ERR"},
        {"({a} - {b}) / {b}", {SheetValue::num(5), blank}, "#ERR"},
        {"{a} * 2 + 1", {SheetValue::str("—")}, "#ERR"},            // a text in arithmetic
        {"{a} + 1", {SheetValue::str("12")}, "?"},                   // a text that may read as a number
        {"-{a}", {blank}, "0"},
        {"IF({a}, 1, 2)", {SheetValue::str("东区")}, "?"},           // a text as a condition
        {"IF({a}, 1, 2)", {blank}, "2"},
        {"IF({a} > 1, 1)", {SheetValue::num(0)}, "FALSE"},
        {"IF({a} >= 1, {b}, 0)", {SheetValue::num(3), blank}, "blank"},
        {"{a} = 7", {SheetValue::str("7")}, "FALSE"},               // a number never equals a text
        {"{a} = 7", {SheetValue::num(7)}, "TRUE"},
        {"{a} != {b}", {SheetValue::str("东"), SheetValue::str("西")}, "TRUE"},
        {"{a} = {b}", {SheetValue::str("ab"), SheetValue::str("AB")}, "?"},  // case counts in one program only
        {"{a} < {b}", {SheetValue::str("a"), SheetValue::str("b")}, "?"},
        {"{a} <= {b}", {blank, SheetValue::num(0)}, "TRUE"},
        {"{a} = {b}", {blank, SheetValue::str("")}, "TRUE"},
        {"max({a}, {b})", {blank, blank}, "0"},
        {"max({a}, {b})", {SheetValue::str("9"), SheetValue::num(2)}, "2"},  // texts in cells are skipped
        {"min({a}, 3)", {SheetValue::num(-1)}, "-1"},
        {"abs({a})", {SheetValue::num(-2.5)}, "2.5"},
        {"abs({a})", {SheetValue::str("x")}, "#ERR"},
        {"round({a}, 1)", {SheetValue::num(2.25)}, "?"},             // right at a half
        {"round({a}, 1)", {SheetValue::num(2.26)}, "2.3"},
        {"{a} > 1 and {b} > 1", {SheetValue::num(2), SheetValue::num(2)}, "?"},
        {"IF({a} = 'x', 1, 0)", {SheetValue::str("x")}, "?"},
        {"IF({a} / {b} > 1, 1, 0)", {SheetValue::num(1), SheetValue::num(0)}, "#ERR"},
    };
    for (const auto& c : cases) {
        Formula f(c.formula);
        // The run below gets a bare pointer with no length, so a count that does not match must
        // stop the test before cells are read past the end of the vector.
        ASSERT_EQ(f.fields().size(), c.cells.size()) << c.formula;
        SheetValue v = f.run_in_sheet(c.cells.data());
        std::string shown;
        switch (v.kind) {
            case K::number: shown = plain_number_text(v.number); break;
            case K::text: shown = "'" + v.text + "'"; break;
            // A boolean keeps its truth in the number member, yet it is shown as a word so that
            // TRUE cannot be mistaken for the number 1.
            case K::boolean: shown = v.number != 0 ? "TRUE" : "FALSE"; break;
            case K::error: shown = "#ERR"; break;
            case K::unknown: shown = "?"; break;
            case K::blank: shown = "blank"; break;
        }
        EXPECT_EQ(shown, c.shown) << c.formula;
    }
}
