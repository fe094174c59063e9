// The formula language over the fields of one row: "{actual}/{task}", "ROUND({a} * 100, 1)",
// "{region} = '东区' and {qty} > 0".
//
//   json v = eval_formula("{qty} * 2", row);        // a float, a text or null; never fails
//   bool keep = row_passes_filter("{qty} > 0", row);
//   auto err = validate_formula(text);              // the static check of a pipeline
//
// A formula is evaluated as if tokenized and parsed again for every row; since parsing never
// depends on the row, `Formula` compiles it once into a small stack program and runs that
// per row with the same results. Every failure of a malformed formula gives null.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quorin::plugin_engine {

// A value of the formula language. Texts are views into the row or the formula, valid while
// those live: no operation of the language makes a new text.
struct FormulaValue {
    enum class Kind : std::uint8_t { number, text, null };
    Kind kind = Kind::null;
    double number = 0;
    std::string_view text;

    static FormulaValue num(double x) { return {Kind::number, x, {}}; }
    static FormulaValue str(std::string_view t) { return {Kind::text, 0, t}; }
    static FormulaValue null() { return {}; }
    // What a field reference reads from a JSON member (absent: pass nullptr).
    static FormulaValue of_json(const json* member);
};

// A cell as a spreadsheet program holds it or computes it: what a translated formula gives
// when the program recalculates. `unknown` stands for what spreadsheet programs do not agree
// on or what is not modelled here (texts that look like numbers or dates used as numbers,
// text ordering, rounding right at a half); a caller treats it as "may differ".
struct SheetValue {
    enum class Kind : std::uint8_t { blank, number, text, boolean, error, unknown };
    Kind kind = Kind::blank;
    double number = 0;  // a number, or a boolean as 1 / 0
    std::string text;
    bool ref = false;  // read straight from a cell: functions skip texts and blanks in cells

    static SheetValue blank() { return {}; }
    static SheetValue num(double x) { return {Kind::number, x, {}, false}; }
    static SheetValue str(std::string t) { return {Kind::text, 0, std::move(t), false}; }
    static SheetValue boolean(bool b) { return {Kind::boolean, b ? 1.0 : 0.0, {}, false}; }
    static SheetValue error() { return {Kind::error, 0, {}, false}; }
    static SheetValue unknown() { return {Kind::unknown, 0, {}, false}; }
};

// The numeric reading of a value: a number as itself (infinities and NaN pass), a text by
// the decimal rule (finite only), null nothing.
std::optional<double> formula_number(const FormulaValue& v);
// True when the numeric reading exists and is not 0 (NaN is true).
bool is_truthy(const FormulaValue& v);
// The result of an evaluation as JSON: finite numbers as floats, texts, else null.
json to_json(const FormulaValue& v);

// The tokens of a formula, or the lexer's failure text.
struct Tokens {
    std::vector<std::string> list;
    std::string error;  // empty on success
};
Tokens tokenize_formula(std::string_view expr);

// Formulas nested deeper than this (parentheses, calls, signs) fail instead of exhausting
// the stack.
inline constexpr int kMaxFormulaDepth = 256;

class Formula {
public:
    // Never throws; a formula that does not lex or parse compiles to one that gives null.
    explicit Formula(std::string_view expr);

    bool ok() const;
    // The failure text of lexing or parsing ("表达式不完整", "多余的内容：2", ...).
    const std::string& error() const;
    // The field names the formula references, each once; `run` takes their values in
    // this order.
    const std::vector<std::string>& fields() const;

    // The built-in calls it makes, by upper-case name and argument count.
    struct Call {
        std::string_view name;
        std::uint32_t args;
    };
    std::vector<Call> calls() const;

    // Whether it divides by a divisor that holds no field and is 0 ("{a} / 0",
    // "{a} / (1 - 1)"): such a division gives no value on any row.
    bool divides_by_constant_zero() const;

    // Evaluates with the referenced fields' values given in `fields()` order. `stack` is
    // scratch space a caller may reuse across rows.
    FormulaValue run(const FormulaValue* field_values, std::vector<FormulaValue>& stack) const;
    // Evaluates over a JSON row (normally an object; any other value has no members).
    json eval(const json& row) const;
    // Evaluates the formula as a spreadsheet computes its translated form, over the cells
    // the referenced fields are written to (in `fields()` order): blanks count as 0 or "",
    // comparisons give TRUE/FALSE, texts in arithmetic and in conditions are errors,
    // division by zero is an error. Parts the spreadsheet cannot read give unknown.
    SheetValue run_in_sheet(const SheetValue* field_cells) const;

    struct Program;  // opaque: the compiled instructions

private:
    std::shared_ptr<const Program> program_;
};

json eval_formula(std::string_view expr, const json& row);

// The keep test of a filter step for an evaluation's result: a number other than 0, true, or
// a non-empty text that reads as a number other than 0 or, not reading, is not "false" in
// any letter case. Null, false, "" and 0 fail.
bool filter_result_passes(const json& value);
bool filter_value_passes(const FormulaValue& value);
bool row_passes_filter(std::string_view where, const json& row);

// x·10^digits rounded (halves away from zero) and divided back, of the value's numeric
// reading; null when there is none or the result is not finite.
json round_to_digits(const json& value, std::int32_t digits);

// The numeric reading of the row's member `field`; nothing when the row is not an object,
// lacks the member or the member has none.
std::optional<double> is_numeric_value(const json& row, std::string_view field);

// The static check of a formula text: nothing when it passes, else the first failure
// ("表达式不能为空", "包含不支持的字符", "括号不匹配", "未识别的函数/字段：SUM").
std::optional<std::string> validate_formula(std::string_view text);

// Column key to column letters ("A", …, "Z", "AA", …) of one worksheet.
using LetterMap = std::map<std::string, std::string, std::less<>>;

// Whether a report column is written as a live spreadsheet formula: its `expr` is a non-empty
// text other than "{" + its own key + "}", and every reference in it is a key of `letters`.
bool column_formula(const json& column, const LetterMap& letters);

// The spreadsheet form of an expression for one sheet row: references to mapped keys become
// cell references ("{actual}" on row 5 → "C5"), "!=" becomes "<>", and the lower-case
// built-in names before "(" become upper case. Nothing else changes.
std::string expr_to_excel_formula(std::string_view expr, std::int64_t row, const LetterMap& letters);

// Replaces every `from` in `s` by `to`, left to right, never within what it put in.
void replace_all(std::string& s, std::string_view from, std::string_view to);

}  // namespace quorin::plugin_engine
