/*
 * Turns a dataset of dealers and new-product groups, plus a layout of sheets and column keys, into
 * sheet objects ready to show or export, and translates a formula described in Chinese into an
 * expression over field keys. The field pool links the two halves: the translator swaps field
 * names for the keys in it, and the builder takes each column's name, kind and expression from it.
 * For each sheet the columns are resolved first, then each source record becomes a detail row of
 * formatted cells. Totals and subtotals come last, because their sums read those finished cells,
 * while ratios over all dealers go back to the unrounded metrics.
 */
#include "plugin_engine/report.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "core/sort.hpp"
#include "core/text.hpp"
#include "plugin_engine/formula.hpp"
#include "plugin_engine/values.hpp"

namespace quorin::plugin_engine {

namespace {


// The "aggr" and "expr" members exist only when given. Later code tests whether "aggr" is present
// to decide if a column gets a sum, so it must be left out rather than set to null or false.
json field(const char* key, const char* name, const char* source, const char* kind, bool on, bool sum,
           const char* expr) {
    json f = {{"key", key}, {"name", name}, {"source", source}, {"kind", kind}, {"defaultOn", on}};
    if (sum) f["aggr"] = "sum";
    if (expr) f["expr"] = expr;
    return f;
}

using core::member;
using core::text_or_empty;

// A copy of the member, or of `fallback` when the value is not an object or lacks it.
json member_or(const json& obj, const char* key, const json& fallback) {
    // The fallback stands in for a missing member only; one that is present but null comes back as
    // null.
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    return it != obj.end() ? *it : fallback;
}

// Returns a reference, either into `obj` or to a shared empty array, so nothing is copied but
// `obj` must outlive the result. A missing member and one of another type both read as an empty
// list, which lets callers loop without a check.
const json& array_member(const json& obj, const char* key) {
    static const json empty = json::array();
    if (!obj.is_object()) return empty;
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? *it : empty;
}

}  // namespace

// Keys are unique only within one source: "actual" and "rate" occur for both customer and
// newproduct, so a lookup has to consider the source too. The names inside braces are members of
// the metrics row an expression is evaluated over, not always pool keys; {totalActual} has no
// field of its own here.
json report_field_pool() {
    return json::array({
        field("region", "区域", "customer", "text", true, false, nullptr),
        field("dealer", "经销商", "customer", "text", true, false, "{dealer}"),
        field("task", "任务", "customer", "num", true, true, "{task}"),
        field("target", "预估目标", "customer", "num", true, true, "{target}"),
        field("actual", "实际达成", "customer", "num", true, true, "{actual}"),
        field("rate", "达成率", "customer", "pct", true, false, "{actual}/{task}"),
        field("prev", "上期", "customer", "num", true, true, "{prev}"),
        field("mom", "环比", "customer", "pct", true, false, "({actual}-{prev})/{prev}"),
        field("lastYear", "同期", "customer", "num", true, true, "{lastYear}"),
        field("yoy", "同比", "customer", "pct", true, false, "({actual}-{lastYear})/{lastYear}"),
        field("sales", "销量(EA)", "customer", "int", false, true, "{sales}"),
        field("income", "不含税收入(万)", "customer", "num", false, true, "{actual}"),
        field("share", "占比", "customer", "pct", false, false, "{actual}/{totalActual}"),
        field("customerCount", "客户数", "customer", "int", false, true, "{customerCount}"),
        field("groupName", "任务组", "newproduct", "text", true, false, nullptr),
        field("material", "物料描述", "newproduct", "text", true, false, nullptr),
        field("customer", "客户", "newproduct", "text", true, false, nullptr),
        field("goal", "目标", "newproduct", "num", true, true, "{goal}"),
        field("actual", "实际达成", "newproduct", "num", true, true, "{actual}"),
        field("rate", "达成率", "newproduct", "pct", true, false, "{actual}/{goal}"),
    });
}

// A field whose "source" is missing or not text belongs to no source and is left out; the order of
// the others is kept.
json filter_fields_by_source(const json& fields, std::string_view source) {
    json out = json::array();
    if (!fields.is_array()) return out;
    for (const json& f : fields) {
        auto s = f.is_object() ? f.find("source") : f.end();
        if (f.is_object() && s != f.end() && s->is_string() && s->get_ref<const std::string&>() == source)
            out.push_back(f);
    }
    return out;
}

// Lengths are in bytes. Longest first matters to a caller that replaces names in a text one after
// another: with 目标 before 预估目标, the shorter name would be replaced inside the longer one and leave
// 预估 behind.
json order_fields_by_name_length(const json& fields) {
    std::vector<json> list = fields.is_array() ? fields.get<std::vector<json>>() : std::vector<json>{};
    core::stable_sort_rows(list, [](const json& a, const json& b) {
        return text_or_empty(member(a, "name")).size() > text_or_empty(member(b, "name")).size();
    });
    return json(std::move(list));
}

std::vector<std::string> field_pool_names(const json& fields) {
    std::vector<std::string> out;
    if (fields.is_array())
        for (const json& f : fields) out.push_back(text_or_empty(member(f, "name")));
    return out;
}

// ------------------------------------------------------------------ translator

json formula_parse_result(const std::string& message) {
    // A refusal has all three members, with an empty expression and no references. The result of a
    // successful translation has no "error" member, so its presence tells the two apart.
    return {{"expr", ""}, {"refs", json::array()}, {"error", message}};
}

// The text is rewritten step by step and only then checked, so the checks see plain operators and
// {key} references. For the customer source, "实际达成除以任务" becomes "实际达成 / 任务" and then "{actual} /
// {task}", with refs "actual" and "task". The first check that fails decides the message.
json translate_formula(std::string_view input, std::string_view source) {
    if (core::trim_ws(input).empty()) return formula_parse_result("公式描述不能为空");
    std::string text(input);
    for (const char* p : {"：", "；", "。", "，"}) replace_all(text, p, " ");
    // These replacements must come before the field names are looked up: "销量（EA）" typed with
    // full-width parentheses becomes "销量(EA)", which is how the pool spells it. Operator words get
    // blanks around them so they do not run into their neighbours.
    const std::pair<const char*, const char*> signs[] = {
        {"×", "*"}, {"÷", "/"}, {"\u2212", "-"}, {"－", "-"}, {"＋", "+"}, {"（", "("}, {"）", ")"},
        // Words; those holding 乘 go before 乘 alone.
        {"除以", " / "}, {"乘以", " * "}, {"乘于", " * "}, {"乘", " * "}, {"加上", " + "}, {"和", " + "},
        {"减去", " - "}, {"百分比", " *100 "}, {"百分率", " *100 "},
    };
    for (const auto& [from, to] : signs) replace_all(text, from, to);

    const json pool = filter_fields_by_source(report_field_pool(), source);
    json refs = json::array();
    for (const json& f : order_fields_by_name_length(pool)) {
        std::string name = text_or_empty(member(f, "name")), key = text_or_empty(member(f, "key"));
        // An empty name would be found at position 0 of any text, so it is skipped before the
        // search counts.
        if (name.empty() || text.find(name) == std::string::npos) continue;
        replace_all(text, name, "{" + key + "}");
        // References are listed in the order of replacement, longest name first, which need not be
        // their order in the formula. A key is listed once however often it occurs.
        if (std::find(refs.begin(), refs.end(), json(key)) == refs.end()) refs.push_back(key);
    }

    // Runs of white space become single blanks, with none at either end.
    std::string joined;
    // A blank is written only when another character follows it, so none can be left at the end,
    // and none is noted while the output is still empty. This has to run before the character
    // check, which accepts a blank but would refuse a tab or line break.
    bool pending_blank = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t cp = utf8_next(text, i);
        if (core::is_unicode_white_space(cp)) {
            pending_blank = !joined.empty();
            continue;
        }
        if (pending_blank) joined += ' ';
        pending_blank = false;
        joined.append(text, start, i - start);
    }
    text = std::move(joined);

    // The check goes by bytes: in UTF-8 each byte of a non-ASCII character is 0x80 or more and
    // passes, so only ASCII characters are judged. A "%" or "#" is refused, for example.
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        bool ok = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  std::string_view("_{} +-*/(),.<>=!'\"").find(c) != std::string_view::npos;
        if (!ok) return formula_parse_result("包含不支持的字符，请使用数字、字段名称与 + - * / ( ) 等符号");
    }
    // Testing for a negative depth along the way refuses ")(", whose counts match at the end but
    // whose first parenthesis closes nothing.
    long long depth = 0;
    for (char c : text) {
        if (c == '(') ++depth;
        else if (c == ')' && --depth < 0) return formula_parse_result("括号不匹配");
    }
    if (depth != 0) return formula_parse_result("括号不匹配");

    std::string bare = text;  // references blanked out, an unclosed "{" to the end
    // Without this step the letters of a key, such as those in {actual}, would be taken for an
    // unknown word below. Blanks replace the characters one for one, and the search goes on behind
    // the part just blanked.
    for (std::size_t i = bare.find('{'); i != std::string::npos; i = bare.find('{', i)) {
        std::size_t close = bare.find('}', i);
        std::size_t end = close == std::string::npos ? bare.size() : close + 1;
        for (std::size_t k = i; k < end; ++k) bare[k] = ' ';
        i = end;
    }
    // What is left in ASCII letters and underscores must be one of the five function names, in
    // either case. "SUM({actual})" stops at SUM, and the message quotes the word as typed and
    // lists the field names of this source.
    for (std::size_t i = 0; i < bare.size();) {
        auto is_word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
        if (!is_word(bare[i])) { ++i; continue; }
        std::size_t j = i;
        while (j < bare.size() && is_word(bare[j])) ++j;
        std::string word = bare.substr(i, j - i), up = word;
        for (char& c : up)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (up != "IF" && up != "ABS" && up != "MAX" && up != "MIN" && up != "ROUND") {
            std::string names;
            for (const auto& n : field_pool_names(pool)) names += (names.empty() ? "" : "、") + n;
            return formula_parse_result("未识别的函数/字段：" + word + "（可用字段：" + names + "）");
        }
        i = j;
    }
    // Catches text that passed the other checks but computes nothing: "ABS()" has matching
    // parentheses and a known function, yet no reference and no digit.
    bool has_operand = text.find('{') != std::string::npos ||
                       text.find_first_of("0123456789") != std::string::npos;
    if (!has_operand) return formula_parse_result("公式中至少需要引用一个字段或数字");
    return {{"expr", text}, {"refs", refs}};
}

// ------------------------------------------------------------------ layout

json default_report_config() {
    // Columns are given as bare pool keys. Their names, kinds and expressions are looked up when
    // the sheets are built, so a change in the pool shows in these sheets without touching the
    // layout.
    return {{"sheets", json::array({
                           {{"id", "s_default_customer"},
                            {"name", "客户任务达成"},
                            {"source", "customer"},
                            {"columns", {"region", "dealer", "task", "target", "actual", "rate", "prev", "mom",
                                         "lastYear", "yoy"}},
                            {"customFields", json::array()}},
                           {{"id", "s_default_newproduct"},
                            {"name", "新品任务"},
                            {"source", "newproduct"},
                            {"columns", {"groupName", "material", "customer", "goal", "actual", "rate"}},
                            {"customFields", json::array()}},
                       })}};
}

// Judges the outer shape alone: an object with a non-empty "sheets" array. The entries are not
// looked into; build_report_sheets itself drops a sheet none of whose columns resolve.
bool report_config_usable(const json& config) {
    if (!config.is_object()) return false;
    auto it = config.find("sheets");
    return it != config.end() && it->is_array() && !it->empty();
}

// ------------------------------------------------------------------ rows and cells

json customer_metrics_rows(const json& row, double total_actual, std::int64_t customer_count) {
    static const json absent;  // null
    // Used for the two comparison periods, whose missing figure must stay null: the total's change
    // rates count a dealer only when both of its figures are numbers, and a made-up 0 would pass
    // that test.
    auto present = [&](const char* key) -> json {
        if (!row.is_object() || !row.contains(key)) return nullptr;
        auto x = json_number(row[key]);
        return x ? json(*x) : json();
    };
    auto lenient = [&](const char* key) { return lenient_number(member_or(row, key, absent)); };
    // A month the portal failed to give reads as that failure wherever its figure would be.
    auto failed = [&](const char* key) { return member(row, key).is_string(); };
    const json no_figure = kFetchFailedText;
    // One failure mark covers three members: actual, income and sales all show the failure text
    // when the month could not be read. Task and target do not depend on it and keep their
    // figures.
    const bool actual_failed = failed("actualFailed");
    json actual = actual_failed ? no_figure : json(lenient("actual"));
    // A figure read before a later failed read of its month is shown with the dealer, saying
    // when it was read and why the later read failed, in the preview and the workbook alike.
    json dealer = row.is_object() && row.contains("customer") ? row["customer"] : json();
    // With actualNotCurrent "A" and prevNotCurrent "B" the marks become "A；上期B", and the dealer
    // reads as its name followed by "（A；上期B）". The actual's own mark has no label, and a dealer
    // that is not text gets no marks.
    std::string marks;
    for (const auto& [key, label] : {std::pair{"actualNotCurrent", ""}, {"prevNotCurrent", "上期"}, {"sameNotCurrent", "同期"}})
        if (const json& m = member(row, key); m.is_string())
            marks += (marks.empty() ? "" : "；") + std::string(label) + m.get<std::string>();
    if (!marks.empty() && dealer.is_string()) dealer = dealer.get<std::string>() + "（" + marks + "）";
    return {
        {"region", row.is_object() && row.contains("region") ? row["region"] : json("")},
        {"dealer", dealer},
        {"task", lenient("task")},
        {"target", lenient("target")},
        {"actual", actual},
        {"prev", failed("prevFailed") ? no_figure : present("prev")},
        {"lastYear", failed("sameFailed") ? no_figure : present("same")},
        {"sales", actual_failed ? no_figure : json(lenient("sales"))},
        {"income", actual},
        {"customerCount", customer_count},
        {"totalActual", std::isfinite(total_actual) ? json(total_actual) : json()},
    };
}

namespace {

json numeric_by_kind(double x, std::string_view kind, const json& original) {
    double r;
    // Rounded once, half up: two decimals of an amount, four of a rate (2/3 is 0.6667),
    // which the preview and the workbook show to a tenth of a percent.
    if (kind == "num") r = round_half_up(x, 2);
    else if (kind == "pct") r = round_half_up(x, 4);
    else if (kind == "int") {
        // NaN and infinity have no integer to round to, so they become null before the conversion.
        // An int cell is stored as a JSON integer, unlike the other two kinds.
        if (!std::isfinite(x)) return nullptr;
        return round_to_int64(x);
    } else return original;
    // A value rounded to zero from below is shown as 0: a spreadsheet has no negative zero.
    if (r == 0) r = 0;
    // JSON has no way to write NaN or infinity, so a ratio that came out as one shows as null.
    return std::isfinite(r) ? json(r) : json();
}

}  // namespace

// Text with a numeric reading is rounded like a number, and other text passes unchanged. The sums
// rely on this: they recognise a failed cell by its text after formatting. Booleans count as 1 and
// 0, and arrays and objects are returned untouched.
json format_cell_value(const json& value, std::string_view kind) {
    if (value.is_null()) return nullptr;
    if (value.is_array() || value.is_object()) return value;
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        if (s.empty() || s == kNoValue) return value;
        auto x = text_number(s);
        return x ? numeric_by_kind(*x, kind, value) : value;
    }
    if (value.is_boolean()) return numeric_by_kind(value.get<bool>() ? 1 : 0, kind, value);
    return numeric_by_kind(*json_number(value), kind, value);
}

// ------------------------------------------------------------------ the builder

namespace {

// A resolved column is either custom or has `pool` set, never both. The pointer leads into the
// pool array handed to resolve_columns, so that array must stay alive and unchanged while the
// columns are used.
struct Column {
    json spec;  // the SheetSpec column object
    std::string key, kind, expr;
    bool custom = false;
    const json* pool = nullptr;  // the pool field it came from
};

// The pool field for a key: the sheet's own source first, then the whole pool in order.
const json* pool_field(const json& pool, const std::string& key, std::string_view source) {
    // The fallback lets a sheet borrow a field of the other source: "goal" on a customer sheet
    // finds the newproduct field. "actual" on a newproduct sheet passes over the customer field
    // that comes first and takes its own.
    const json* any = nullptr;
    for (const json& f : pool) {
        if (text_or_empty(member(f, "key")) != key) continue;
        if (text_or_empty(member(f, "source")) == source) return &f;
        if (!any) any = &f;
    }
    return any;
}

// Output follows the order of the layout's "columns". A key found in the pool wins over a custom
// field of the same key, and a key found in neither is dropped without an error.
std::vector<Column> resolve_columns(const json& sheet, const json& pool, std::string_view source) {
    std::vector<Column> out;
    const json& customs = array_member(sheet, "customFields");
    for (const json& entry : array_member(sheet, "columns")) {
        std::string key = text_or_empty(entry);
        Column c;
        c.key = key;
        if (const json* f = pool_field(pool, key, source)) {
            c.spec = *f;
            c.spec["key"] = key;
            c.pool = f;
        } else {
            const json* cf = nullptr;
            for (const json& x : customs)
                if (x.is_object() && x.contains("key") && x["key"].is_string() && x["key"].get<std::string>() == key) {
                    cf = &x;
                    break;
                }
            if (!cf) continue;
            c.custom = true;
            // A custom field needs only its key: the name falls back to the key, the kind to "num"
            // and the expression to empty text.
            c.spec = {{"key", key},
                      {"name", cf->contains("name") ? (*cf)["name"] : json(key)},
                      {"kind", cf->contains("kind") && (*cf)["kind"].is_string() ? (*cf)["kind"] : json("num")},
                      {"custom", true},
                      {"expr", cf->contains("expr") ? (*cf)["expr"] : json("")}};
        }
        c.kind = text_or_empty(member(c.spec, "kind"));
        if (!c.spec["kind"].is_string()) c.kind = "num";
        c.expr = text_or_empty(member(c.spec, "expr"));
        out.push_back(std::move(c));
    }
    return out;
}

// Ratio fields of the pool show their expression's value, so the preview has them too.
bool is_pool_ratio(const Column& c) { return !c.custom && c.pool && c.kind == "pct" && !c.expr.empty(); }

// Two sorts of column evaluate their expression: custom ones and the pool's percentages. Any other
// pool column is read straight from the row by its key, so the "{actual}" that the income field
// carries plays no part here; customer_metrics_rows has already filled in income.
json cell_value(const Column& c, const json& source_row) {
    if (c.custom || is_pool_ratio(c)) return format_cell_value(eval_formula(c.expr, source_row), c.kind);
    return format_cell_value(member(source_row, c.key.c_str()), c.kind);
}

json detail_row(const std::vector<Column>& cols, const json& source_row) {
    json row = json::object();
    for (const auto& c : cols) row[c.key] = cell_value(c, source_row);
    return row;
}

// Adds the cells as they stand in the finished rows, after rounding, so a total agrees with what
// the reader can add up: two amounts of 0.004 show as 0 and total 0. The range is half-open, and
// the default end is cut off at the number of rows.
double column_sum(const json& rows, const std::string& key, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    double sum = 0;
    for (std::size_t i = from; i < rows.size() && i < to; ++i) sum += lenient_number(member(rows[i], key.c_str()));
    return sum;
}

bool is_fetch_failed(const json& cell) { return cell.is_string() && cell.get_ref<const std::string&>() == kFetchFailedText; }

// A total written as text (it carries a note) in the format of the column's cells:
// group separators and two decimals for an amount ("79,584.00"), none for a count.
std::string grouped_number(double x, const std::string& kind) {
    // Separators go in from right to left, so each insertion leaves the positions still to come
    // valid. "-1234567.50" becomes "-1234,567.50" and then "-1,234,567.50". Counting from behind
    // the sign keeps "-123.00" from getting a comma right after the minus.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, kind == "int" ? 0 : 2);
    std::string digits(buf, res.ptr);
    const std::size_t start = !digits.empty() && digits[0] == '-' ? 1 : 0;
    std::size_t end = digits.find('.');
    if (end == std::string::npos) end = digits.size();
    for (std::size_t at = end; at > start + 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// How many of rows [from, to) read "抓取失败" in the column.
std::size_t failed_count(const json& rows, const std::string& key, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::size_t n = 0;
    for (std::size_t i = from; i < rows.size() && i < to; ++i)
        if (is_fetch_failed(member(rows[i], key))) ++n;
    return n;
}

// The sum of a column over rows [from, to): "抓取失败" when every row failed, "—" when
// there are rows but none has a value, else the sum; either followed by "（缺 N 家）"
// when N rows failed.
json sum_cell(const json& rows, const std::string& key, const std::string& kind, std::size_t from = 0,
              std::size_t to = SIZE_MAX) {
    // Cells of 100, "抓取失败" and 50 in a "num" column give two numbers and one failure, hence
    // "150.00（缺 1 家）". With no failure the sum stays a JSON number; the note forces it into text.
    // An empty range has a count of 0 and gives the plain sum 0, not a dash.
    std::size_t numbers = 0, count = 0;
    for (std::size_t i = from; i < rows.size() && i < to; ++i, ++count)
        if (json_number(member(rows[i], key))) ++numbers;
    const std::size_t failures = failed_count(rows, key, from, to);
    const std::string lacking = "（缺 " + std::to_string(failures) + " 家）";
    if (numbers == 0 && count > 0) {
        if (failures == count) return kFetchFailedText;
        return failures ? json(kNoValue + lacking) : json(kNoValue);
    }
    json sum = format_cell_value(column_sum(rows, key, from, to), kind);
    if (failures == 0) return sum;
    return grouped_number(sum.is_number() ? sum.get<double>() : 0.0, kind) + lacking;
}

// Whether a column's expression refers to a field that failed in any of rows [from, to):
// its value over their sums would leave those customers out.
bool refers_to_failed(const std::string& expr, const json& rows, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    // These are the keys that customer_metrics_rows may fill with the failure text; another member
    // that gets such text must be added here. Searching with the braces keeps {totalActual} from
    // matching "actual".
    for (const char* key : {"actual", "income", "prev", "lastYear", "sales"})
        if (expr.find(std::string("{") + key + "}") != std::string::npos && failed_count(rows, key, from, to)) return true;
    return false;
}

void build_customer_sheet(json& spec, const std::vector<Column>& cols, const json& reach, double period_total) {
    // The regions are counted in a pass of their own because each dealer's row shows the count of
    // its whole region, which is not known until every dealer has been seen.
    std::map<std::string, std::int64_t> region_count;
    auto region_key = [](const json& r) {
        return core::text_or(member(r, "region"), "未分区");
    };
    for (const json& r : reach) ++region_count[region_key(r)];

    json rows = json::array();
    std::vector<json> ones;  // each dealer's metrics counted once, for the total row
    for (const json& r : reach) {
        // Ratios are worked out here from the raw metrics, before a plan of zero is turned into a
        // dash below, so an expression over {task} meets the number 0 and not text.
        json row = detail_row(cols, customer_metrics_rows(r, period_total, region_count[region_key(r)]));
        // A dealer without a plan has no task and no target ("—", as the achievement view
        // shows it), not a plan of 0.00.
        for (const auto& c : cols)
            if (!c.custom && (c.key == "task" || c.key == "target") && row[c.key].is_number() && row[c.key].get<double>() == 0)
                row[c.key] = kNoValue;
        rows.push_back(std::move(row));
        // The detail rows repeat the region's count, so three dealers of one region would add up
        // to 9 customers. With a count of 1 each, a formula using {customerCount} over the sums
        // sees 3.
        ones.push_back(customer_metrics_rows(r, period_total, 1));
    }
    // The sums of the dealers' metrics; the aggregate row carries the period total itself,
    // so a share totals to the whole.
    auto aggregate_of = [&](auto&& counted) {
        json aggregate = json::object();
        for (const json& one : ones) {
            if (!counted(one)) continue;
            for (auto it = one.begin(); it != one.end(); ++it) {
                // Each dealer's metrics carry the same period total, so adding it up would
                // multiply it by the number of dealers: three times 600 instead of 600. It is set
                // once after the loop.
                if (it.key() == "totalActual") continue;
                double prior = aggregate.contains(it.key()) ? aggregate[it.key()].get<double>() : 0.0;
                aggregate[it.key()] = prior + lenient_number(it.value());
            }
        }
        aggregate["totalActual"] = std::isfinite(period_total) ? json(period_total) : json();
        return aggregate;
    };
    const json aggregate = aggregate_of([](const json&) { return true; });
    // A change rate over the total compares like with like: the actual and the compared
    // figure of the same dealers, those that have both, not every dealer's actual against
    // the compared sum of only some.
    auto ratio_total = [&](const Column& c) {
        // Take dealer A with actual 120 and prev 100, and dealer B with actual 50 and no prev. The
        // change rate uses A alone, (120-100)/100 = 0.2, where all dealers together would give
        // (170-100)/100 = 0.7. An expression with fewer than two of these keys, like the
        // achievement rate or the share, uses every dealer, and so does a custom column.
        std::vector<const char*> compared;
        for (const char* key : {"actual", "prev", "lastYear"})
            if (c.expr.find(std::string("{") + key + "}") != std::string::npos) compared.push_back(key);
        if (!is_pool_ratio(c) || compared.size() < 2) return eval_formula(c.expr, aggregate);
        auto has_both = [&](const json& one) {
            for (const char* key : compared)
                if (!member(one, key).is_number()) return false;
            return true;
        };
        // no dealer has both figures: there is nothing to compare
        if (std::none_of(ones.begin(), ones.end(), has_both)) return json();
        return eval_formula(c.expr, aggregate_of(has_both));
    };
    // How many dealers' figures of each kind were read before a later failed read.
    auto not_current = [&](const char* key) {
        std::size_t n = 0;
        for (const json& r : reach)
            if (member(r, key).is_string()) ++n;
        return n;
    };
    // Maps a column key to the number of dealers concerned. Income and sales share the actual's
    // count because they come from the same month's reading.
    const std::map<std::string, std::size_t> stale = {{"actual", not_current("actualNotCurrent")},
                                                      {"income", not_current("actualNotCurrent")},
                                                      {"sales", not_current("actualNotCurrent")},
                                                      {"prev", not_current("prevNotCurrent")},
                                                      {"lastYear", not_current("sameNotCurrent")}};

    // The order of the cases matters. The failure test comes before the ratio is evaluated, and
    // customerCount is caught before the general sum, which would add the repeated region counts
    // of the rows.
    json total = json::object();
    for (const auto& c : cols) {
        json v;
        // A text column has no total, whatever its expression would give over the sums.
        if (c.kind == "text") v = kNoValue;
        else if ((c.custom || is_pool_ratio(c)) && refers_to_failed(c.expr, rows)) v = kNoValue;
        else if (c.custom || is_pool_ratio(c)) v = format_cell_value(ratio_total(c), c.kind);
        else if (c.pool && c.key == "customerCount") v = format_cell_value(json(reach.size()), c.kind);
        else if (c.pool && (c.pool->contains("aggr") || c.kind == "num" || c.kind == "int")) v = sum_cell(rows, c.key, c.kind);
        else v = kNoValue;
        // a sum holding figures that are not current says how many
        if (auto n = stale.find(c.key); !c.custom && n != stale.end() && n->second > 0 && v != kNoValue &&
                                        v != kFetchFailedText) {
            // A number is turned into text here to carry the note, for example "150.00（含 2
            // 家非最新数据）". A sum that is already text because of failed rows keeps its first note and
            // gets this one after it.
            std::string text;
            if (v.is_number()) text = grouped_number(v.get<double>(), c.kind);
            else text = text_or_empty(v);
            v = text + "（含 " + std::to_string(n->second) + " 家非最新数据）";
        }
        total[c.key] = v;
    }
    spec["rows"] = rows;
    spec["totalRow"] = total;
    if (rows.empty()) spec["emptyText"] = "当前期间暂无客户达成数据";
}

void build_newproduct_sheet(json& spec, const std::vector<Column>& cols, const json& groups) {
    json rows = json::array();
    json subtotals = json::array();
    for (const json& g : groups) {
        // Groups, items and customers are flattened into one list, so a group's rows lie next to
        // each other and two indexes are enough to describe them.
        const std::size_t start = rows.size();
        json group_name = member_or(g, "name", json("新品任务"));
        for (const json& item : array_member(g, "items")) {
            json material = member_or(item, "material", json(""));
            for (const json& entry : array_member(item, "customers")) {
                const json& failed = member(entry, "actualFailed");
                // The members are named after the newproduct keys, which is what both the direct
                // lookup and "{actual}/{goal}" expect; the input's "target" becomes "goal" here.
                json base = {{"groupName", group_name},
                             {"material", material},
                             {"customer", member(entry, "customer")},
                             {"goal", lenient_number(member(entry, "target"))},
                             {"actual", failed.is_string() ? json(kFetchFailedText)
                                                           : json(lenient_number(member(entry, "actual")))}};
                rows.push_back(detail_row(cols, base));
            }
        }
        const std::size_t end = rows.size();
        // A group without any customer rows gets no subtotal, so each recorded range holds at
        // least one row.
        if (end <= start) continue;
        // "__range" is half-open and indexes the sheet's "rows": groups of two and three rows get
        // [0, 2] and [2, 5].
        json sub = {{"__subtotal", true}, {"groupName", group_name}, {"__range", {start, end}}};
        for (const auto& c : cols) {
            if (c.key == "groupName") continue;
            json v = kNoValue;
            if (c.custom) v = kNoValue;
            else if (c.pool && c.pool->contains("aggr") && (*c.pool)["aggr"].is_string())
                v = sum_cell(rows, c.key, c.kind, start, end);
            else if (c.kind == "pct" && c.key == "rate" && failed_count(rows, "actual", start, end)) v = kNoValue;
            else if (c.kind == "pct" && c.key == "rate") {
                // The subtotal rate is the ratio of the sums, not the mean of the rates. Goals of
                // 100 and 300 with actuals of 100 and 150 give 250/400 = 0.625, while the mean of
                // 1 and 0.5 would be 0.75. With goals summing to 0 the dash stays.
                double goal = column_sum(rows, "goal", start, end), actual = column_sum(rows, "actual", start, end);
                if (goal != 0) v = format_cell_value(actual / goal, "pct");
            }
            sub[c.key] = v;
        }
        subtotals.push_back(std::move(sub));
    }
    spec["rows"] = rows;
    if (!subtotals.empty()) spec["subtotalRows"] = subtotals;
    if (rows.empty()) spec["emptyText"] = "当前期间暂无新品任务";
}

}  // namespace

json build_report_sheets(const json& dataset, const json& layout) {
    const json pool = report_field_pool();
    const json& reach = array_member(dataset, "reach");
    const json& groups = array_member(dataset, "groups");
    // Taken once over all dealers from the unrounded actuals and shared by the customer sheets,
    // where it is the {totalActual} that a share divides by: 150 of 600 gives 0.25.
    double period_total = 0;
    for (const json& r : reach) period_total += lenient_number(member(r, "actual"));

    json out = json::array();
    for (const json& sheet : array_member(layout, "sheets")) {
        const json src = member(sheet, "source");
        // A missing or non-text source counts as customer, and any text other than "customer"
        // builds a newproduct sheet. The spec still reports the layout's own text as its source.
        const bool customer = !src.is_string() || src.get<std::string>() == "customer";
        auto cols = resolve_columns(sheet, pool, customer ? "customer" : "newproduct");
        if (cols.empty()) continue;
        json spec = {{"id", member_or(sheet, "id", json(""))},
                     {"name", member_or(sheet, "name", json("Sheet"))},
                     {"source", src.is_string() ? src : json("customer")},
                     {"columns", json::array()}};
        for (const auto& c : cols) spec["columns"].push_back(c.spec);
        if (customer) build_customer_sheet(spec, cols, reach, period_total);
        else build_newproduct_sheet(spec, cols, groups);
        out.push_back(std::move(spec));
    }
    return out;
}

// Only "num" and "int" columns are added up; others, percentages among them, get a dash since
// their sum would mean nothing. A column without a kind counts as "num", and if `rows` is not an
// array the sums are 0.
json column_sums_total_row(const json& columns, const json& rows) {
    json total = json::object();
    if (!columns.is_array()) return total;
    for (const json& c : columns) {
        const std::string key = text_or_empty(member(c, "key"));
        const std::string kind = core::text_or(member(c, "kind"), "num");
        if (kind != "num" && kind != "int") {
            total[key] = kNoValue;
            continue;
        }
        double sum = 0;
        if (rows.is_array())
            for (const json& row : rows) {
                // Each cell is rounded before it is added, so the total matches the cells on view:
                // 1.4 and 1.4 in an "int" column give 1 + 1 = 2, not 3. Cells that remain text or
                // null are passed over.
                json cell = format_cell_value(member(row, key.c_str()), kind);
                if (cell.is_number()) sum += cell.get<double>();
            }
        // Rounding the sum again removes the residue of binary addition, so 0.1 and 0.2 total 0.3.
        total[key] = format_cell_value(json(sum), kind);
    }
    return total;
}

}  // namespace quorin::plugin_engine
